// The environment record "env.txt" of the run-info directory. The writers
// write into one open file that lives in memory alone (a memory file where
// the system gives one, else a buffer of the interpreter's), in their order; once
// it is closed, its content is masked (values of names that look secret, the
// writers' sections telling variables from package pins; the run's access
// tokens; the passwords of URLs) and only then written to the folder, so that
// no moment of the run and no kill leaves a secret there in clear.

#include "run_files/run_files.hpp"
#include "secrets/env_masking.hpp"
#include "secrets/tokens.hpp"
#include "tidyrig_main.hpp"

namespace tidyrig::tidyrig_main {
namespace {

const char* const kDoc =
    "Checks the framework version and, outside help mode, records the run's\n"
    "environment in \"env.txt\" of the run-info directory.\n";

const core::Name kCheckVantuVersion{"check_vantu_version"};
// the module `copy` and its function `copy`: one name
const core::Name kCopy{"copy"};
const core::Name kWriteRuntimeValues{"write_runtime_values"};
const core::Name kWriteEnvVariables{"write_env_variables"};
const core::Name kWritePipPkgs{"write_pip_pkgs"};
const core::Name kWriteTclPkgs{"write_tcl_pkgs"};
const core::Name kTell{"tell"};
const core::Name kSeek{"seek"};
const core::Name kMemfdCreate{"memfd_create"};
const core::Name kFdopen{"fdopen"};
const core::Name kIo{"io"};
const core::Name kBytesIo{"BytesIO"};
const core::Name kTextIoWrapper{"TextIOWrapper"};
const core::Name kGetvalue{"getvalue"};
const core::Name kFlush{"flush"};
const core::Keywords kFhKeyword{"fh"};
const core::Keywords kClosefdKeyword{"closefd"};
const core::Keywords kRuntimeEnvFhKeywords{"runtime_env", "fh"};

// The run-time values for the record: the driver's own, or, when its
// argument list holds a token option, a copy whose list has the option
// values masked, so that no quoting the writer applies can show them.
py::object runtime_values(py::handle self) {
    py::object runtime_env = core::getattr(self, kRuntimeEnv);
    const py::str key("argv");
    if (!PyDict_Check(runtime_env.ptr()) || !py::reinterpret_borrow<py::dict>(runtime_env).contains(key))
        return runtime_env;
    py::object argv = runtime_env[key];
    if (!py::isinstance<py::list>(argv) && !py::isinstance<py::tuple>(argv)) return runtime_env;
    std::vector<std::string> words;
    for (py::handle word : argv) words.push_back(core::os_bytes(py::str(word)));
    const std::vector<std::string> masked = masked_words(words);
    if (masked == words) return runtime_env;
    py::object copy = core::call_method(core::import(kCopy), kCopy, runtime_env);
    py::list masked_list;
    for (const std::string& word : masked) masked_list.append(core::os_text(word));
    copy[key] = masked_list;
    return copy;
}

// Where the next writer starts, as a byte offset (a text file open for
// writing alone tells it so, once flushed).
std::size_t position(py::handle file) {
    return static_cast<std::size_t>(core::to_ssize(core::call_method(file, kTell)));
}

// All that the writers left in the memory file `fd`.
std::string recorded(const Scope& g, py::handle fd) {
    py::object file = core::call(core::getattr(g(kOs), kFdopen), kClosefdKeyword, fd, py::str("rb"), py::bool_(false));
    auto closing = core::on_scope_exit([&] { core::call_method(file, kClose); });
    core::call_method(file, kSeek, py::int_(0));
    return std::string(py::bytes(core::call_method(file, kRead)));
}

// The open text file the writers write into, in memory alone: a memory file
// (`fd`), which a writer may also hand to a child process as its output, or,
// where the system has none or refuses it (old kernels and C libraries,
// container seccomp profiles), a buffer of the interpreter's (`buffer`).
struct MemoryRecord {
    py::object fd = py::none();
    py::object buffer = py::none();
    py::object file;
};

MemoryRecord open_memory_record(const Scope& g) {
    MemoryRecord memory;
    py::object os = g(kOs);
    if (core::has_attr(os, kMemfdCreate)) {
        try {
            memory.fd = core::call_method(os, kMemfdCreate, py::str("env.txt"));
        } catch (py::error_already_set& error) {
            if (!error.matches(PyExc_OSError)) throw;
        }
    }
    if (!memory.fd.is_none()) {
        memory.file =
            core::call(core::getattr(os, kFdopen), kClosefdKeyword, memory.fd, py::str("w"), py::bool_(false));
        return memory;
    }
    memory.buffer = core::call_method(core::import(kIo), kBytesIo);
    memory.file = core::call_method(core::import(kIo), kTextIoWrapper, memory.buffer);
    return memory;
}

// Closes the record's file and gives all that the writers left in it.
std::string close_memory_record(const Scope& g, const MemoryRecord& memory) {
    if (!memory.fd.is_none()) {
        core::call_method(memory.file, kClose);
        return recorded(g, memory.fd);
    }
    // the buffer's content goes with the text layer's close
    core::call_method(memory.file, kFlush);
    std::string text = py::bytes(core::call_method(memory.buffer, kGetvalue));
    core::call_method(memory.file, kClose);
    return text;
}

}  // namespace

void add_env_record(const Scope& g, py::dict& ns) {
    ns["write_env_file"] = core::method({g.name(), "TidyrigMain.write_env_file", "self", kDoc}, [g](py::handle self) {
        core::call(g(kCheckVantuVersion));
        if (core::truthy(core::getattr(self, kHelpRequested))) return none();
        const core::SecretValues tokens = run_tokens(g, self);
        py::object join = core::getattr(core::getattr(g(kOs), kPath), kJoin);
        py::object path = core::call(join, core::getattr(self, kRuninfoDir), py::str("env.txt"));
        // The run-info directory sees only the masked record.
        const MemoryRecord memory = open_memory_record(g);
        auto releasing = core::on_scope_exit([&] {
            if (!memory.fd.is_none()) core::call_method(g(kOs), kClose, memory.fd);
        });
        py::handle file = memory.file;
        // Closed, then masked and written, on every way out (what a failing
        // writer wrote before it failed too); the first error is the one raised.
        EnvRecordLayout layout;
        auto recording = core::on_scope_exit(
            [&] { write_masked_env_record(g, path, close_memory_record(g, memory), tokens, layout); });
        core::call(g(kWriteRuntimeValues), kRuntimeEnvFhKeywords, runtime_values(self), file);
        layout.variables_from = position(file);
        core::call(g(kWriteEnvVariables), kFhKeyword, file);
        layout.packages_from = position(file);
        core::call(g(kWritePipPkgs), kFhKeyword, file);
        core::call(g(kWriteTclPkgs), kFhKeyword, file);
        return none();
    });
}

}  // namespace tidyrig::tidyrig_main
