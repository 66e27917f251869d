// Access tokens given on the command line never appear in clear in what the
// run writes: the command-line record, `cli`, logs and the environment record.
#include <algorithm>

#include "tidyrig_main.hpp"

namespace tidyrig::tidyrig_main {
namespace {

// Values shorter than this are too common to be masked inside free text
// without garbling it; they are still masked where they stand as words.
constexpr std::size_t kMinMaskedInText = 4;

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

std::vector<std::string> argv_words(const Scope& g) {
    std::vector<std::string> words;
    for (py::handle word : g("sys").attr("argv")) words.push_back(py::str(word));
    return words;
}

// Walks the command line; `on_value(index, position)` is called for each
// token value: the whole word (position npos) or the part after "=".
template <typename F>
void for_each_token_value(const std::vector<std::string>& words, F on_value) {
    const auto& forms = token_option_strings();
    bool in_value = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (in_value && !starts_with(word, "-")) {
            on_value(i, std::string::npos);
            continue;
        }
        in_value = false;
        for (const std::string& form : forms) {
            if (word == form) {
                in_value = true;
                break;
            }
            if (starts_with(word, form + "=")) {
                on_value(i, form.size() + 1);
                break;
            }
        }
    }
}

void add_secret(std::vector<std::string>& secrets, const std::string& value) {
    if (!value.empty()) secrets.push_back(value);
}

}  // namespace

const std::vector<std::string>& token_option_strings() {
    static const std::vector<std::string> forms{"-result_postback_token", "--result-postback-token",
                                                "-watchpane_callback_token", "--watchpane-callback-token"};
    return forms;
}

std::vector<std::string> masked_argv(const Scope& g) {
    std::vector<std::string> words = argv_words(g);
    for_each_token_value(words, [&words](std::size_t i, std::size_t position) {
        if (position == std::string::npos)
            words[i] = core::kMasked;
        else
            words[i] = words[i].substr(0, position) + core::kMasked;
    });
    return words;
}

std::vector<std::string> token_values(const Scope& g, py::handle self) {
    std::vector<std::string> secrets;
    const std::vector<std::string> words = argv_words(g);
    for_each_token_value(words, [&](std::size_t i, std::size_t position) {
        const std::string value = position == std::string::npos ? words[i] : words[i].substr(position);
        add_secret(secrets, value);
    });
    if (!self.is_none()) {
        for (const char* member : {"result_postback_token", "watchpane_callback_token"}) {
            py::object value = core::getattr_or(self, member, py::none());
            if (py::isinstance<py::str>(value)) {
                add_secret(secrets, py::str(value));
                for (py::handle word : value.attr("split")()) add_secret(secrets, py::str(word));
            }
        }
    }
    return secrets;
}

std::string mask_secrets_in(std::string text, const std::vector<std::string>& secrets) {
    // Longest first, so a joined token is masked whole before its words.
    std::vector<std::string> ordered = secrets;
    std::sort(ordered.begin(), ordered.end(),
              [](const std::string& x, const std::string& y) { return x.size() > y.size(); });
    const std::string mask = core::kMasked;
    for (const std::string& secret : ordered) {
        if (secret.size() < kMinMaskedInText) continue;
        for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + mask.size()))
            text.replace(at, secret.size(), mask);
    }
    return text;
}

}  // namespace tidyrig::tidyrig_main
