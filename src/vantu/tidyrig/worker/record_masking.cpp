// The texts a worker masks in what it writes into its device's record: the
// run's tokens, which the tool hands over before the clean. The record is
// dumped as YAML, whose folding can split a token over two lines, so the
// texts are masked before they reach the reporter.
#include "worker.hpp"

namespace tidyrig::worker {
namespace {

const char* const kDoc =
    "Makes every clean worker of this process (and the workers forked from it)\n"
    "mask each of `texts` in the texts it writes into its device's record.\n"
    "The tool calls it before the clean with the run's tokens, in the forms\n"
    "its writers give them; an empty sequence masks nothing.\n";

const core::Name kRecordSecrets{"_record_secrets"};

}  // namespace

py::object make_mask_in_records(const Scope& g) {
    return core::function({g.name(), "mask_in_records", "texts", kDoc}, [g](py::handle texts) {
        // held as a tuple: what is not text in it masks nothing
        g.set(kRecordSecrets, core::checked(PySequence_Tuple(texts.ptr())));
        return core::none();
    });
}

py::str masked_for_record(const Scope& g, py::handle text) {
    core::SecretValues secrets;
    for (py::handle secret : g(kRecordSecrets)) secrets.add(secret);
    return core::mask_values(text, secrets);
}

void no_record_secrets(const Scope& g) { g.set(kRecordSecrets, py::tuple()); }

}  // namespace tidyrig::worker
