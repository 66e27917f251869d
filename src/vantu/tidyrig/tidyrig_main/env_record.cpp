// The environment record "env.txt" of the run-info directory. What the
// writers produce is masked before it reaches the file: values of variables
// whose names look secret, and the access tokens of the command line.
#include "tidyrig_main.hpp"
#include "tokens.hpp"

namespace tidyrig::tidyrig_main {
namespace {

const char* const kDoc =
    "Checks the framework version and, outside help mode, records the run's\n"
    "environment in \"env.txt\" of the run-info directory.\n";

const core::Name kCheckVantuVersion{"check_vantu_version"};
const core::Name kIo{"io"};
const core::Name kStringIO{"StringIO"};
const core::Name kGetvalue{"getvalue"};
const core::Name kWriteRuntimeValues{"write_runtime_values"};
const core::Name kWriteEnvVariables{"write_env_variables"};
const core::Name kWritePipPkgs{"write_pip_pkgs"};
const core::Name kWriteTclPkgs{"write_tcl_pkgs"};
const core::Keywords kFhKeyword{"fh"};
const core::Keywords kRuntimeEnvFhKeywords{"runtime_env", "fh"};

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// "NAME=value" and "name = value" lines keep their name and lose a value
// whose name looks secret.
std::string masked_record(const std::string& text, const core::SecretValues& tokens) {
    std::string out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        const bool has_newline = end != std::string::npos;
        if (!has_newline) end = text.size();
        std::string line = text.substr(start, end - start);
        const std::size_t eq = line.find('=');
        if (eq != std::string::npos && core::looks_secret(trimmed(line.substr(0, eq)))) {
            const std::size_t value_at = line.find_first_not_of(' ', eq + 1);
            line = line.substr(0, value_at == std::string::npos ? line.size() : value_at) + core::kMasked;
        }
        out += line;
        if (has_newline) out += '\n';
        start = end + 1;
    }
    return core::mask_values(out, tokens);
}

}  // namespace

void add_env_record(const Scope& g, py::dict& ns) {
    ns["write_env_file"] = core::method({g.name(), "TidyrigMain.write_env_file", "self", kDoc}, [g](py::handle self) {
        core::call(g(kCheckVantuVersion));
        if (core::truthy(core::getattr(self, kHelpRequested))) return none();
        const core::SecretValues tokens = run_tokens(g, self);
        py::object join = core::getattr(core::getattr(g(kOs), kPath), kJoin);
        py::object path = core::call(join, core::getattr(self, kRuninfoDir), py::str("env.txt"));
        py::object file = core::call(g(kOpen), path, py::str("w"));
        auto write_record = [&](py::handle buffer) {
            py::str text = core::call_method(buffer, kGetvalue);
            core::call_method(file, kWrite, py::str(masked_record(text, tokens)));
        };
        // Each writer writes into a buffer; what it wrote, masked, reaches
        // the file also when it fails. `runtime_env` is the first
        // writer's only setting besides the buffer.
        auto write_section = [&](py::handle writer, py::handle runtime_env) {
            py::object buffer = core::call(core::getattr(import_module(kIo), kStringIO));
            try {
                if (runtime_env)
                    core::call(writer, kRuntimeEnvFhKeywords, runtime_env, buffer);
                else
                    core::call(writer, kFhKeyword, buffer);
            } catch (py::error_already_set&) {
                write_record(buffer);
                throw;
            }
            write_record(buffer);
        };
        try {
            py::object runtime_env = core::getattr(self, kRuntimeEnv);
            write_section(g(kWriteRuntimeValues), runtime_env);
            write_section(g(kWriteEnvVariables), py::handle());
            write_section(g(kWritePipPkgs), py::handle());
            write_section(g(kWriteTclPkgs), py::handle());
        } catch (py::error_already_set&) {
            core::call_method(file, kClose);
            throw;
        }
        core::call_method(file, kClose);
        return none();
    });
}

}  // namespace tidyrig::tidyrig_main
