// The rule for secret names: a name is cut into words, and a word says secret.
#include "tidyrig/core/secret_names.hpp"

#include <array>
#include <string>
#include <vector>

#include "tidyrig/core/calls.hpp"

namespace tidyrig::core {
namespace {

// Stems that say secret wherever they stand in a word.
constexpr std::array<std::string_view, 4> kStems{"passw", "secret", "token", "credential"};
// Words that say secret as they are.
constexpr std::array<std::string_view, 11> kWords{
    "pass", "pat", "private", "auth", "authorization", "authorisation", "passphrase", "cred", "creds", "key", "keys"};
// Word ends that say secret (apikey, accesskeys, oauth); "pass" is none
// (bypass, compass).
constexpr std::array<std::string_view, 3> kEnds{"key", "keys", "auth"};

// Words are ASCII letters and digits: any other character, a byte of a
// multi-byte one or of an escaped byte included, splits them.
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool in_word(char c) { return is_upper(c) || is_lower(c) || is_digit(c); }

// Whether a new word starts at `i` inside a run of word characters.
bool word_starts(std::string_view name, std::size_t i) {
    const char before = name[i - 1], c = name[i];
    if (is_lower(before) && is_upper(c)) return true;
    if (is_upper(before) && is_upper(c) && i + 1 < name.size() && is_lower(name[i + 1])) return true;
    return is_digit(before) != is_digit(c);
}

std::vector<std::string> words_of(std::string_view name) {
    std::vector<std::string> words;
    std::string word;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (!in_word(c)) {
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
            continue;
        }
        if (!word.empty() && word_starts(name, i)) {
            words.push_back(std::move(word));
            word.clear();
        }
        word += is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c;
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

bool ends_with(std::string_view word, std::string_view end) {
    return word.size() >= end.size() && word.substr(word.size() - end.size()) == end;
}

bool secret_word(std::string_view word, bool alone) {
    for (std::string_view stem : kStems)
        if (word.find(stem) != std::string_view::npos) return true;
    for (std::string_view whole : kWords)
        if (word == whole) return true;
    for (std::string_view end : kEnds)
        if (ends_with(word, end)) return true;
    return word == "pwd" && !alone;
}

}  // namespace

bool looks_secret(std::string_view name) {
    const std::vector<std::string> words = words_of(name);
    for (const std::string& word : words)
        if (secret_word(word, words.size() == 1)) return true;
    return false;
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
