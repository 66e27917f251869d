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
    ns["write_env_file"] =
        core::method({g.name(), "TidyrigMain.write_env_file", "self", kDoc}, [g](const core::Args& a) {
            py::object self = a["self"];
            g("check_vantu_version")();
            if (core::truthy(self.attr("help_requested"))) return none();
            const core::SecretValues tokens = run_tokens(g, self);
            py::object path = g("os").attr("path").attr("join")(self.attr("runinfo_dir"), "env.txt");
            py::object file = g("open")(path, "w");
            // Each writer writes into a buffer; what it wrote, masked, reaches
            // the file also when it fails.
            auto write_section = [&](py::object writer, py::dict kwargs) {
                py::object buffer = core::import("io").attr("StringIO")();
                kwargs["fh"] = buffer;
                try {
                    writer(**kwargs);
                } catch (py::error_already_set&) {
                    file.attr("write")(masked_record(py::str(buffer.attr("getvalue")()), tokens));
                    throw;
                }
                file.attr("write")(masked_record(py::str(buffer.attr("getvalue")()), tokens));
            };
            try {
                py::dict runtime;
                runtime["runtime_env"] = self.attr("runtime_env");
                write_section(g("write_runtime_values"), runtime);
                write_section(g("write_env_variables"), py::dict());
                write_section(g("write_pip_pkgs"), py::dict());
                write_section(g("write_tcl_pkgs"), py::dict());
            } catch (py::error_already_set&) {
                file.attr("close")();
                throw;
            }
            file.attr("close")();
            return none();
        });
}

}  // namespace tidyrig::tidyrig_main
