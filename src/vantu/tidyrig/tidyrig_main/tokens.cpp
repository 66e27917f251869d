// Finding the run's access tokens: one scan of the command line and of the
// driver's token members, giving the argument vector to show and the values
// to mask.
#include "tokens.hpp"

#include <string_view>

#include "names.hpp"

namespace tidyrig::tidyrig_main {
namespace {

const char* const kOptionForms[] = {"-result_postback_token", "--result-postback-token", "-watchpane_callback_token",
                                    "--watchpane-callback-token"};
const core::Name kTokenMembers[] = {core::Name{"result_postback_token"}, core::Name{"watchpane_callback_token"}};

// Words shorter than this are too common to be masked inside free text
// without garbling it; they are still masked as a whole value or argument.
constexpr std::size_t kMinMaskedWord = 4;
// Words split also at quotes are masked on their own only when long enough
// to be a secret: an error text may quote a value in a form of its own
// (escaped line breaks), while short ones ("Bearer") would garble it.
constexpr std::size_t kMinQuotedWord = 8;

// One word of a token option's value: argument `index` from `offset` on
// (past the "=" of the `--option=value` form, else 0).
struct ValueWord {
    std::size_t index;
    std::size_t offset;
};

std::string text_of(py::handle value) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (!data) throw py::error_already_set();
    return std::string(data, static_cast<std::size_t>(size));
}

std::vector<std::string> argv_words(const core::Scope& g) {
    std::vector<std::string> words;
    py::object argv = core::getattr_or(g(names::kSys), names::kArgv, py::none());
    if (argv.is_none()) return words;
    // A word may hold bytes that are not UTF-8 (a file name): kept as they are.
    for (py::handle word : argv) words.push_back(core::os_bytes(py::str(word)));
    return words;
}

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The value words of each token option on the command line, one list per
// option: the words after it up to the next one starting with "-".
std::vector<std::vector<ValueWord>> token_options(const std::vector<std::string>& words) {
    std::vector<std::vector<ValueWord>> options;
    bool in_value = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (in_value && !starts_with(word, "-")) {
            options.back().push_back({i, 0});
            continue;
        }
        in_value = false;
        for (const std::string form : kOptionForms) {
            if (word == form) {
                options.emplace_back();
                in_value = true;
                break;
            }
            if (starts_with(word, form + "=")) {
                options.push_back({{i, form.size() + 1}});
                in_value = true;
                break;
            }
        }
    }
    return options;
}

// The value's words split at blanks and quotes.
void add_quoted_words(core::SecretValues& tokens, const std::string& value) {
    const std::string_view splits = " \t\n\v\f\r\"'";
    std::string word;
    for (std::size_t i = 0; i <= value.size(); ++i) {
        const bool split = i == value.size() || splits.find(value[i]) != std::string_view::npos;
        if (!split) {
            word.push_back(value[i]);
            continue;
        }
        if (word.size() >= kMinQuotedWord) tokens.add(word);
        word.clear();
    }
}

// A token value with the forms a text may show of it.
void add_value(core::SecretValues& tokens, const std::string& value) {
    tokens.add(value);
    std::string unquoted;
    for (char c : value)
        if (c != '"') unquoted.push_back(c);
    tokens.add(unquoted);  // as the Authorization header carries it
    // Blank-separated words as the host splits them, whatever the blanks.
    py::str text(value);
    const auto words = py::reinterpret_steal<py::list>(PyUnicode_Split(text.ptr(), nullptr, -1));
    if (!words) throw py::error_already_set();
    for (py::handle word : words) {
        std::string part = text_of(word);
        if (part.size() >= kMinMaskedWord) tokens.add(std::move(part));
    }
    add_quoted_words(tokens, value);
}

}  // namespace

std::vector<std::string> masked_argv(const core::Scope& g) {
    std::vector<std::string> words = argv_words(g);
    for (const auto& option : token_options(words))
        for (const ValueWord& at : option) words[at.index] = words[at.index].substr(0, at.offset) + core::kMasked;
    return words;
}

core::SecretValues run_tokens(const core::Scope& g, py::handle self) {
    core::SecretValues tokens;
    if (self && !self.is_none()) {
        for (const core::Name& member : kTokenMembers) {
            py::object value = core::getattr_or(self, member, py::none());
            if (PyUnicode_Check(value.ptr())) add_value(tokens, text_of(value));
        }
    }
    // The command line too: the early-failure mail has no driver to ask, and
    // a value given in words may be shown word by word or joined.
    const std::vector<std::string> words = argv_words(g);
    for (const auto& option : token_options(words)) {
        std::string joined;
        for (const ValueWord& at : option) {
            const std::string word = words[at.index].substr(at.offset);
            if (word.size() >= kMinMaskedWord) tokens.add(word);
            joined += (joined.empty() ? "" : " ") + word;
        }
        add_value(tokens, joined);
    }
    return tokens;
}

}  // namespace tidyrig::tidyrig_main
