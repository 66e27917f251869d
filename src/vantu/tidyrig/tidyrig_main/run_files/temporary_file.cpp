// Temporary files of the run, made exclusively and not through a link, and
// written in full.
#include "run_files/temporary_file.hpp"

#include <fcntl.h>

#include "names.hpp"
#include "tidyrig/rules/run_files/new_files.hpp"

namespace tidyrig::tidyrig_main {
namespace {

const core::Name kUrandom{"urandom"};
const core::Name kHex{"hex"};
const core::Name kFsencode{"fsencode"};

// How many names are tried before the folder is taken to refuse new files
// (as many as the standard library's temporary files try).
constexpr int kNameAttempts = 10000;

}  // namespace

TemporaryFile create_temporary_file(const core::Scope& g, py::handle folder, const char* prefix, const char* suffix) {
    py::object os = g(names::kOs);
    py::object join = core::getattr(core::getattr(os, names::kPath), names::kJoin);
    for (int attempt = 1;; ++attempt) {
        py::object random = core::call_method(core::call_method(os, kUrandom, py::int_(8)), kHex);
        py::object path = core::call(join, folder, py::str(prefix) + random + py::str(suffix));
        try {
            // the core's rule for every file the run makes
            const std::string bytes = py::bytes(core::call_method(os, kFsencode, path));
            return {py::int_(core::open_new_file(bytes, O_WRONLY)), path};
        } catch (py::error_already_set& e) {
            if (attempt == kNameAttempts || !e.matches(PyExc_FileExistsError)) throw;
        }
    }
}

void write_all(const core::Scope& g, py::handle fd, const std::string& data) {
    py::object os = g(names::kOs);
    std::size_t written = 0;
    while (written < data.size()) {
        py::bytes rest(data.data() + written, data.size() - written);
        written += static_cast<std::size_t>(core::to_ssize(core::call_method(os, names::kWrite, fd, rest)));
    }
}

}  // namespace tidyrig::tidyrig_main
