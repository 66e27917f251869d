// Names stamped with a run's time, taken exclusively: on a clash the next
// microsecond's name.
#include "run_files/stamped_names.hpp"

namespace tidyrig::tidyrig_main {
namespace {

using namespace names;  // NOLINT: the module's own shared names

// Names tried in all before giving up: far more runs than start in one
// microsecond.
constexpr int kStampedNames = 1000;

const core::Name kStrftime{"strftime"};
const core::Name kDatetime{"datetime"};
const core::Name kTimedelta{"timedelta"};
const core::Keywords kMicrosecondsKeyword{"microseconds"};

}  // namespace

py::object stamped_name(const core::Scope& g, py::handle folder, py::handle time, const char* suffix) {
    py::object join = core::getattr(core::getattr(g(kOs), kPath), kJoin);
    py::object name = core::call_method(time, kStrftime, g(kDefaultDirFormat));
    return core::call(join, folder, core::format("%S%s", name.ptr(), suffix));
}

py::object take_stamped_name(const core::Scope& g, py::handle folder, py::handle time, const char* suffix,
                             const char* what, const std::function<void(py::handle)>& take) {
    py::object first = stamped_name(g, folder, time, suffix);
    py::object timedelta = core::getattr(core::import(kDatetime), kTimedelta);
    py::object path = first;
    for (int taken = 0; taken < kStampedNames; ++taken) {
        if (taken)
            path = stamped_name(g, folder, time + core::call(timedelta, kMicrosecondsKeyword, py::int_(taken)), suffix);
        try {
            take(path);
        } catch (py::error_already_set& e) {
            // another run's (or anything else of that name)
            if (!e.matches(PyExc_FileExistsError)) throw;
            continue;
        }
        return path;
    }
    core::raise(py::handle(PyExc_FileExistsError)(
        core::format("No free %s: %S and the %d names after it exist", what, first.ptr(), kStampedNames - 1)));
}

}  // namespace tidyrig::tidyrig_main
