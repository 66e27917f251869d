// The run's access tokens, so that no report, mail, log line or archive of
// the run shows them in clear.
#include <cctype>
#include <string>

#include "publishing_parts.hpp"
#include "tidyrig_main.hpp"

namespace tidyrig::tidyrig_main::publishing {
namespace {

// The members that hold tokens.
const char* const kTokenMembers[] = {"result_postback_token", "watchpane_callback_token"};

// A token's words are secret on their own when they are long enough to be
// one; short words ("Bearer") are masked only as part of the whole value.
constexpr std::size_t kMinSecretWord = 8;

void add_with_words(core::SecretValues& tokens, const std::string& value) {
    tokens.add(value);
    std::string unquoted;
    for (char c : value)
        if (c != '"') unquoted.push_back(c);
    tokens.add(unquoted);  // as the Authorization header carries it
    // Words split at blanks and quotes: an error text may quote the value in
    // a form of its own (escaped line breaks).
    std::string word;
    for (std::size_t i = 0; i <= value.size(); ++i) {
        const bool split = i == value.size() || std::isspace(static_cast<unsigned char>(value[i])) || value[i] == '"' ||
                           value[i] == '\'';
        if (!split) {
            word.push_back(value[i]);
            continue;
        }
        if (word.size() >= kMinSecretWord) tokens.add(word);
        word.clear();
    }
}

std::string text_of(py::handle value) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (!data) throw py::error_already_set();
    return std::string(data, static_cast<std::size_t>(size));
}

bool is_token_option(const std::string& arg, std::string& inline_value) {
    for (const std::string& name : token_option_strings()) {
        if (arg == name) return true;
        if (arg.size() > name.size() && arg.compare(0, name.size(), name) == 0 && arg[name.size()] == '=') {
            inline_value = arg.substr(name.size() + 1);
            return true;
        }
    }
    return false;
}

}  // namespace

core::SecretValues run_tokens(const Scope& g, py::handle self) {
    core::SecretValues tokens;
    if (self) {
        for (const char* member : kTokenMembers) {
            py::object value = core::getattr_or(self, member, py::none());
            if (PyUnicode_Check(value.ptr())) add_with_words(tokens, text_of(value));
        }
    }
    // The command line too: the early-failure mail has no driver to ask.
    py::object argv = core::getattr_or(g("sys"), "argv", py::none());
    if (!PyList_Check(argv.ptr())) return tokens;
    py::list args = argv;
    std::string value;
    bool in_token = false;
    for (py::handle arg : args) {
        if (!PyUnicode_Check(arg.ptr())) continue;
        const std::string text = text_of(arg);
        std::string inline_value;
        if (is_token_option(text, inline_value)) {
            if (in_token) add_with_words(tokens, value);
            in_token = true;
            value = inline_value;
            continue;
        }
        if (in_token && !text.empty() && text[0] == '-') {
            add_with_words(tokens, value);
            in_token = false;
        }
        if (in_token) value += (value.empty() ? "" : " ") + text;
    }
    if (in_token) add_with_words(tokens, value);
    return tokens;
}

py::str masked(py::handle text, const core::SecretValues& tokens) { return core::mask_values(text, tokens); }

}  // namespace tidyrig::tidyrig_main::publishing
