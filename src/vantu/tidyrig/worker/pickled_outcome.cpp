// A clean outcome already pickled, for the queue: pickling it again is a copy
// of its bytes, and the reader's unpickling gives the outcome itself.
#include "worker.hpp"

namespace tidyrig::worker {
namespace {

const char* const kDoc =
    "A clean outcome pickled once, as the bytes the queue's pickler made; it\n"
    "pickles as the call that reads them back, so the engine gets the outcome.";

const core::Name kData{"data"};
const core::Name kForkingPickler{"ForkingPickler"};
const core::Name kLoads{"loads"};

}  // namespace

py::object make_pickled_outcome(const Scope& g) {
    const std::string mod = g.name();
    py::dict ns;
    ns["__doc__"] = kDoc;
    ns["__slots__"] = py::make_tuple("data");
    ns["__init__"] = core::method({mod, "_PickledOutcome.__init__", "self, data"},
                                  [](py::handle self, py::handle data) { core::setattr(self, kData, data); });
    ns["__reduce__"] = core::method({mod, "_PickledOutcome.__reduce__", "self"}, [g](py::handle self) {
        return py::make_tuple(core::getattr(g(kForkingPickler), kLoads), py::make_tuple(core::getattr(self, kData)));
    });
    return core::make_class(mod, "_PickledOutcome", py::make_tuple(core::object_type()), ns);
}

}  // namespace tidyrig::worker
