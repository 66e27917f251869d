// Masking of the passwords URLs carry in their user-info.
#include "tidyrig/core/url_passwords.hpp"

#include <array>

#include "tidyrig/core/calls.hpp"
#include "tidyrig/core/redact.hpp"

namespace tidyrig::core {
namespace {

constexpr std::size_t kNone = std::string_view::npos;
constexpr std::string_view kSchemeEnd = "://";
// Names before a ":" whose "name:someone@host" is an address, not a user
// with a password.
constexpr std::array<std::string_view, 10> kAddressSchemes{"mailto", "sip",  "sips", "xmpp", "im",
                                                           "pres",   "acct", "news", "cid",  "mid"};

// What ends a URL written in a text: a blank, a quote, an angle bracket.
bool ends_text(char c) {
    switch (c) {
        case ' ':
        case '\t':
        case '\n':
        case '\r':
        case '\v':
        case '\f':
        case '\'':
        case '"':
        case '`':
        case '<':
        case '>':
        case '\\': return true;
        default: return false;
    }
}

// What ends a URL's authority: its path, query or fragment.
bool ends_authority(char c) { return c == '/' || c == '?' || c == '#'; }

// What a word without a scheme may follow ("https_proxy=user:pw@host").
bool splits_words(char c) {
    return ends_text(c) || c == '=' || c == ',' || c == ';' || c == '(' || c == ')' || c == '[' || c == ']' ||
           c == '{' || c == '}';
}

// What ends a user name (an IPv6 host's brackets too: "[::1]:8080").
bool ends_user(char c) { return splits_words(c) || ends_authority(c) || c == ':' || c == '@'; }

bool address_scheme(std::string_view name) {
    for (std::string_view scheme : kAddressSchemes) {
        if (name.size() != scheme.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < name.size() && same; ++i) same = static_cast<char>(name[i] | 0x20) == scheme[i];
        if (same) return true;
    }
    return false;
}

bool all_digits(std::string_view text) {
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

class Scanner {
public:
    explicit Scanner(std::string_view text) : text_(text) {}

    std::string masked() {
        std::string out;
        std::size_t done = 0;  // the part of the text already in `out`
        std::size_t i = 0;
        while (i < text_.size()) {
            const bool scheme =
                i >= kSchemeEnd.size() && text_.substr(i - kSchemeEnd.size(), kSchemeEnd.size()) == kSchemeEnd;
            const bool word = !scheme && (i == 0 || splits_words(text_[i - 1]));
            std::size_t from = kNone;
            const std::size_t to = (scheme || word) ? password(i, !scheme, from) : kNone;
            if (to == kNone) {
                ++i;
                continue;
            }
            out.append(text_.substr(done, from - done));
            out.append(kMasked);
            done = i = to;
        }
        out.append(text_.substr(done));
        return out;
    }

private:
    // The password of a user-info starting at `start`: its end (the "@"),
    // `from` its start; kNone when there is none.
    std::size_t password(std::size_t start, bool bare, std::size_t& from) {
        std::size_t colon = start;
        while (colon < text_.size() && !ends_user(text_[colon])) ++colon;
        if (colon >= text_.size() || text_[colon] != ':') return kNone;
        if (bare && (colon == start || address_scheme(text_.substr(start, colon - start)))) return kNone;
        const std::size_t begin = colon + 1;
        if (bare && text_.substr(begin, 2) == "//") return kNone;  // a scheme's: read after it
        const std::size_t at = first_at(begin);
        if (at == kNone || at == begin) return kNone;
        std::size_t path = begin;
        while (path < at && !ends_authority(text_[path])) ++path;
        if (path < at && all_digits(text_.substr(begin, path - begin))) return kNone;  // a port, then a path
        // The host: up to its end; an "@" in it still belongs to the password.
        std::size_t end = at, host = at + 1;
        for (; host < text_.size() && !ends_text(text_[host]) && !ends_authority(text_[host]); ++host)
            if (text_[host] == '@') end = host;
        if (bare && host == end + 1) return kNone;  // no host
        from = begin;
        return end;
    }

    // The first "@" at or after `from` before the text's URL ends. The place
    // the last search stopped is kept: a later search from before it stops
    // there too, so a long text is read once.
    std::size_t first_at(std::size_t from) {
        if (searched_ == kNone || from < searched_ || from > stop_) {
            stop_ = from;
            while (stop_ < text_.size() && text_[stop_] != '@' && !ends_text(text_[stop_])) ++stop_;
            searched_ = from;
        }
        return stop_ < text_.size() && text_[stop_] == '@' ? stop_ : kNone;
    }

    std::string_view text_;
    std::size_t searched_ = kNone;
    std::size_t stop_ = 0;
};

}  // namespace

std::string mask_url_passwords(std::string_view text) {
    if (text.find('@') == kNone) return std::string(text);
    return Scanner(text).masked();
}

py::str mask_url_passwords(py::handle handle) {
    const auto text = py::reinterpret_borrow<py::str>(handle);
    const Py_ssize_t length = PyUnicode_GetLength(text.ptr());
    if (length < 0) throw py::error_already_set();
    const Py_ssize_t found = PyUnicode_FindChar(text.ptr(), '@', 0, length, 1);
    if (found == -2) throw py::error_already_set();
    if (found == -1) return text;
    // UTF-8 that keeps every character, a lone surrogate as its three bytes:
    // the rule reads ASCII only, and the same handler reads them back.
    const auto bytes = checked(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
    const std::string_view view(PyBytes_AS_STRING(bytes.ptr()),
                                static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
    const std::string out = Scanner(view).masked();
    if (out == view) return text;
    return py::reinterpret_borrow<py::str>(
        checked(PyUnicode_DecodeUTF8(out.data(), static_cast<Py_ssize_t>(out.size()), "surrogatepass")));
}

}  // namespace tidyrig::core
