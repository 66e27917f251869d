// Masking of the environment record on its content: secret-looking variables
// and the run's tokens, through a temporary file renamed over the record.
#include "env_masking.hpp"

#include <cctype>
#include <string>
#include <string_view>

#include "names.hpp"

namespace tidyrig::tidyrig_main {
namespace {

const core::Name kTempfile{"tempfile"};
const core::Name kMkstemp{"mkstemp"};
const core::Name kFdopen{"fdopen"};
const core::Name kCopymode{"copymode"};
const core::Keywords kTempNameKeywords{"dir", "prefix", "suffix"};

std::string lowered(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Whether "auth" stands in the name other than as the start of "author"
// (GIT_AUTHOR_NAME, XAUTHORITY); "authorization" counts.
bool holds_auth(const std::string& lower) {
    for (std::size_t at = lower.find("auth"); at != std::string::npos; at = lower.find("auth", at + 1)) {
        const std::string_view rest = std::string_view(lower).substr(at);
        const bool author = rest.substr(0, 6) == "author";
        if (!author || rest.substr(0, 8) == "authoriz" || rest.substr(0, 8) == "authoris") return true;
    }
    return false;
}

// Whether one of the name's words (split at what is not a letter or a
// digit) is "pwd", "pat" or "private".
bool holds_secret_word(const std::string& lower) {
    std::size_t start = 0;
    while (start <= lower.size()) {
        std::size_t end = start;
        while (end < lower.size() && std::isalnum(static_cast<unsigned char>(lower[end]))) ++end;
        const std::string_view word = std::string_view(lower).substr(start, end - start);
        if (word == "pwd" || word == "pat" || word == "private") return true;
        start = end + 1;
    }
    return false;
}

// Whether a variable's name says its value is secret: the names the core
// takes for secret, those that hold "pass" or "auth", and those with a word
// "pwd", "pat" or "private" (MYSQL_PWD, GITHUB_PAT); the working
// directories PWD and OLDPWD are not.
bool secret_variable(const std::string& name) {
    if (core::looks_secret(name)) return true;
    const std::string lower = lowered(name);
    if (lower == "pwd") return false;
    return lower.find("pass") != std::string::npos || holds_auth(lower) || holds_secret_word(lower);
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// "NAME=value" and "name = value" lines keep their name and lose a value
// whose name looks secret ("name==version", a package's pin, shows no
// secret); then the tokens and the passwords of URLs go wherever they stand.
std::string masked_record(const std::string& text, const core::SecretValues& tokens) {
    std::string out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        const bool has_newline = end != std::string::npos;
        if (!has_newline) end = text.size();
        std::string line = text.substr(start, end - start);
        const std::size_t eq = line.find('=');
        const bool pin = eq != std::string::npos && line.compare(eq, 2, "==") == 0;
        if (eq != std::string::npos && !pin && secret_variable(trimmed(line.substr(0, eq)))) {
            const std::size_t value_at = line.find_first_not_of(' ', eq + 1);
            std::string kept = line.substr(0, value_at == std::string::npos ? line.size() : value_at);
            // A line written with "\r\n" keeps its "\r".
            const bool carriage_return = !line.empty() && line.back() == '\r';
            line = kept + core::kMasked + (carriage_return ? "\r" : "");
        }
        out += line;
        if (has_newline) out += '\n';
        start = end + 1;
    }
    return core::mask_url_passwords(core::mask_values(out, tokens));
}

std::string read_bytes(const core::Scope& g, py::handle path) {
    py::object file = core::call(g(names::kOpen), path, py::str("rb"));
    auto closing = core::on_scope_exit([&] { core::call_method(file, names::kClose); });
    return std::string(py::bytes(core::call_method(file, names::kRead)));
}

}  // namespace

void mask_env_record(const core::Scope& g, py::handle path, const core::SecretValues& tokens) {
    py::object os = g(names::kOs);
    // Whatever fails from here on, the record goes, so that none is left with
    // a secret in clear; a failure to remove it (any ordinary error) is
    // dropped, an interrupt passes.
    auto dropping_record = core::on_scope_exit(
        [&] { core::remove_quietly(g(names::kOs), names::kRemove, path, core::Dropped::ordinary_error); });
    const std::string content = read_bytes(g, path);
    const std::string masked = masked_record(content, tokens);
    if (masked != content) {
        py::object folder = core::call_method(core::getattr(os, names::kPath), names::kDirname, path);
        auto made = core::unpack<2>(core::call_method(core::import(kTempfile), kMkstemp, kTempNameKeywords, folder,
                                                      py::str(".env.txt."), py::str(".part")));
        const py::object& temporary = made[1];
        auto dropping_temporary = core::on_scope_exit(
            [&] { core::remove_quietly(g(names::kOs), names::kRemove, temporary, core::Dropped::ordinary_error); });
        {
            py::object file = core::call_method(os, kFdopen, made[0], py::str("wb"));
            auto closing = core::on_scope_exit([&] { core::call_method(file, names::kClose); });
            core::call_method(file, names::kWrite, py::bytes(masked));
        }
        core::call_method(g(names::kShutil), kCopymode, path, temporary);
        core::call_method(os, names::kReplace, temporary, path);
        dropping_temporary.dismiss();
    }
    dropping_record.dismiss();
}

}  // namespace tidyrig::tidyrig_main
