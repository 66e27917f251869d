// The options the results upload needs besides its token: an attempt
// without one of them fails naming it, not the member it would have read.
#include <string>
#include <vector>

#include "publishing/parts.hpp"

namespace tidyrig::tidyrig_main::publishing {
namespace {

struct NeededOption {
    core::Name member;
    const char* option;
};

const NeededOption kNeeded[] = {{core::Name{"result_postback_url"}, "-result_postback_url"},
                                {core::Name{"related_id"}, "-related_id"}};

}  // namespace

void require_upload_options(py::handle self) {
    std::vector<const char*> missing;
    for (const NeededOption& needed : kNeeded)
        if (core::getattr_or(self, needed.member, py::none()).is_none()) missing.push_back(needed.option);
    if (missing.empty()) return;
    const std::string text = core::listed(missing) + (missing.size() == 1 ? " was not given" : " were not given");
    core::raise(core::call(PyExc_ValueError, py::str(text)));
}

}  // namespace tidyrig::tidyrig_main::publishing
