// The run's tokens handed to the clean workers, which mask them in the
// records they write (a failed clean's error text may quote one).
#include "tidyrig_main.hpp"
#include "tokens.hpp"

namespace tidyrig::tidyrig_main {
namespace {

const core::Name kMaskInRecords{"mask_in_records"};

}  // namespace

void hand_tokens_to_workers(const Scope& g, py::handle self) {
    const core::SecretValues tokens = run_tokens(g, self);
    py::list texts;
    for (const std::string& value : tokens.text_values())
        texts.append(
            core::checked(PyUnicode_DecodeUTF8(value.data(), static_cast<Py_ssize_t>(value.size()), "surrogatepass")));
    core::call_method(core::import("vantu.tidyrig.worker"), kMaskInRecords, texts);
}

}  // namespace tidyrig::tidyrig_main
