// Masking of the environment record on its content: values of secret-looking
// names, the run's tokens and the passwords of URLs; the masked record goes to
// a new file renamed over the record.
#include "secrets/env_masking.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>

#include "names.hpp"
#include "run_files/temporary_file.hpp"

namespace tidyrig::tidyrig_main {
namespace {

const core::Name kEnviron{"environ"};

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// A variable of the process environment: the first line of its value, how
// many more it has, and whether it holds a private key (on any line).
struct EnvironmentValue {
    std::string first_line;
    std::size_t more_lines;
    bool private_key;
};
using Environment = std::unordered_map<std::string, EnvironmentValue>;

// The process environment by the names the record writes.
Environment process_environment(const core::Scope& g) {
    Environment variables;
    py::object environ = core::getattr(g(names::kOs), kEnviron);
    for (py::handle item : py::list(core::call_method(environ, names::kItems))) {
        auto [name, value] = core::unpack<2>(item);
        const std::string text = core::os_bytes(py::str(value));
        variables[core::os_bytes(py::str(name))] = {
            text.substr(0, text.find('\n')), static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')),
            core::holds_private_key(text)};
    }
    return variables;
}

// "NAME=value" and "name = value" lines keep their name and lose a value
// whose name looks secret, or that holds a private key (in the package
// lists, "name==version" is a pin, no variable). Among the environment
// variables such a value loses every line it has: the lines of the
// environment's value when the record shows its first line as it is (a
// writer may have masked or escaped it), and any further line that starts
// no variable of the environment. Then the tokens and the secrets of URLs
// go wherever they stand.
std::string masked_record(const std::string& text, const core::SecretValues& tokens, const EnvRecordLayout& layout,
                          const Environment& environment) {
    std::string out;
    bool in_secret = false;       // within a secret variable's value
    std::size_t value_lines = 0;  // lines of it still to come
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        const bool has_newline = end != std::string::npos;
        if (!has_newline) end = text.size();
        std::string line = text.substr(start, end - start);
        const bool variables = start >= layout.variables_from && start < layout.packages_from;
        const bool packages = start >= layout.packages_from;
        start = end + 1;
        if (variables && value_lines > 0) {
            --value_lines;
            continue;
        }
        const std::size_t eq = line.find('=');
        const std::string name = eq == std::string::npos ? std::string() : trimmed(line.substr(0, eq));
        const bool pin = packages && eq != std::string::npos && line.compare(eq, 2, "==") == 0;
        const auto known = variables ? environment.find(name) : environment.end();
        if (eq != std::string::npos && !pin &&
            (core::looks_secret(name) || core::holds_private_key(std::string_view(line).substr(eq + 1)) ||
             (known != environment.end() && known->second.private_key))) {
            value_lines = known != environment.end() && line.substr(eq + 1) == known->second.first_line
                              ? known->second.more_lines
                              : 0;
            in_secret = variables;
            const std::size_t value_at = line.find_first_not_of(' ', eq + 1);
            std::string kept = line.substr(0, value_at == std::string::npos ? line.size() : value_at);
            // A line written with "\r\n" keeps its "\r".
            const bool carriage_return = !line.empty() && line.back() == '\r';
            line = kept + core::kMasked + (carriage_return ? "\r" : "");
        } else if (in_secret && variables && (eq == std::string::npos || !environment.count(name))) {
            continue;
        } else {
            in_secret = false;
        }
        out += line;
        if (has_newline) out += '\n';
    }
    return core::mask_url_passwords(core::mask_values(out, tokens));
}

}  // namespace

void write_masked_env_record(const core::Scope& g, py::handle path, const std::string& content,
                             const core::SecretValues& tokens, const EnvRecordLayout& layout) {
    py::object os = g(names::kOs);
    const std::string masked = masked_record(content, tokens, layout, process_environment(g));
    py::object folder = core::call_method(core::getattr(os, names::kPath), names::kDirname, path);
    TemporaryFile file = create_temporary_file(g, folder, ".env.txt.", ".part");
    // A record not put in place goes: a removal that fails (any ordinary
    // error) is dropped, an interrupt passes.
    auto dropping = core::on_scope_exit(
        [&] { core::remove_quietly(os, names::kRemove, file.path, core::Dropped::ordinary_error); });
    {
        auto closing = core::on_scope_exit([&] { core::call_method(os, names::kClose, file.fd); });
        write_all(g, file.fd, masked);
    }
    core::call_method(os, names::kReplace, file.path, path);
    dropping.dismiss();
}

}  // namespace tidyrig::tidyrig_main
