// The rule for secret names: a name is cut into words, and a word says secret.
#include "tidyrig/rules/secrets/secret_names.hpp"

#include <array>

#include "tidyrig/core/calls.hpp"

namespace tidyrig::core {
namespace {

// Stems that say secret wherever they stand in a word (DBPASS, BYPASS,
// PASSCODE, clientSecret). A webhook's URL is its own secret: whoever
// holds it may post (SLACK_WEBHOOK_URL, slackWebhooks).
constexpr std::array<std::string_view, 5> kStems{"pass", "secret", "token", "credential", "webhook"};
// Words that say secret as they are: a community string is an SNMP
// password, a PSK a shared key, a signature (sig) signs a request.
constexpr std::array<std::string_view, 15> kWords{"pat",  "private", "auth",      "authorization", "authorisation",
                                                  "cred", "creds",   "key",       "keys",          "pw",
                                                  "psk",  "jwt",     "community", "sig",           "signature"};
// Word ends that say secret (apikey, accesskeys, oauth).
constexpr std::array<std::string_view, 3> kEnds{"key", "keys", "auth"};

// Words are ASCII letters and digits: any other character, a byte of a
// multi-byte one or of an escaped byte included, splits them.
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool in_word(char c) { return is_upper(c) || is_lower(c) || is_digit(c); }
char lower(char c) { return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether a new word starts at `i` inside a run of word characters.
bool word_starts(std::string_view name, std::size_t i) {
    const char before = name[i - 1], c = name[i];
    if (is_lower(before) && is_upper(c)) return true;
    if (is_upper(before) && is_upper(c) && i + 1 < name.size() && is_lower(name[i + 1])) return true;
    return is_digit(before) != is_digit(c);
}

// Comparisons of a word as the name spells it with a lower-case text.
bool same_at(std::string_view word, std::size_t at, std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i)
        if (lower(word[at + i]) != text[i]) return false;
    return true;
}
bool is(std::string_view word, std::string_view text) { return word.size() == text.size() && same_at(word, 0, text); }
bool ends_with(std::string_view word, std::string_view end) {
    return word.size() >= end.size() && same_at(word, word.size() - end.size(), end);
}
bool holds(std::string_view word, std::string_view stem) {
    for (std::size_t at = 0; at + stem.size() <= word.size(); ++at)
        if (same_at(word, at, stem)) return true;
    return false;
}

bool secret_word(std::string_view word) {
    for (std::string_view stem : kStems)
        if (holds(word, stem)) return true;
    for (std::string_view whole : kWords)
        if (is(word, whole)) return true;
    for (std::string_view end : kEnds)
        if (ends_with(word, end)) return true;
    return false;
}

}  // namespace

bool looks_secret(std::string_view name) {
    // One pass, no copy: each word is a part of the name, read without case.
    std::size_t words = 0;
    bool pwd = false;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= name.size(); ++i) {
        const bool ends = i == name.size() || !in_word(name[i]) || (i > start && word_starts(name, i));
        if (!ends) continue;
        if (i > start) {
            const std::string_view word = name.substr(start, i - start);
            if (secret_word(word)) return true;
            pwd = pwd || is(word, "pwd");
            ++words;
        }
        start = i < name.size() && in_word(name[i]) ? i : i + 1;
    }
    return pwd && words > 1;
}

bool looks_secret(py::handle key) {
    if (!PyUnicode_Check(key.ptr())) return false;
    Py_ssize_t size = 0;
    if (const char* text = PyUnicode_AsUTF8AndSize(key.ptr(), &size))
        return looks_secret(std::string_view(text, static_cast<std::size_t>(size)));
    // A key with a lone surrogate (an escaped byte of a file or the command
    // line) has no UTF-8 form; its surrogates kept as their own bytes split
    // words as any other character does.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
    PyErr_Clear();
    const auto bytes = checked(PyUnicode_AsEncodedString(key.ptr(), "utf-8", "surrogatepass"));
    return looks_secret(
        std::string_view(PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr()))));
}

}  // namespace tidyrig::core
