// The run's tokens and the secrets of URLs kept out of the clean's report
// files: the run reporter writes every text of them through this mask (a
// clean's error or detail may quote a token or a URL, and the YAML dump
// folds a long text where the later byte masking of the archive cannot find
// it).
#include "secrets/secrets.hpp"
#include "secrets/tokens.hpp"
#include "tidyrig_main.hpp"

namespace tidyrig::tidyrig_main {
namespace {

const char* const kDoc =
    "`text` as the clean's report files may hold it: the run's tokens and the secrets of URLs masked.\n";

const core::Name kMask{"mask"};

}  // namespace

void mask_secrets_in_reports(const Scope& g, py::handle self) {
    py::object mask = core::function(
        {g.name(), "mask_secrets_in_report_text", "text", kDoc},
        [tokens = run_tokens(g, self)](py::handle text) -> py::object { return core::masked_line(text, tokens); });
    core::setattr(core::getattr(self, kReporter), kMask, mask);
}

}  // namespace tidyrig::tidyrig_main
