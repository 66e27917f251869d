// Masking of the passwords URLs carry in their user-info.
#include "tidyrig/core/url_passwords.hpp"

#include "tidyrig/core/redact.hpp"

namespace tidyrig::core {
namespace {

constexpr std::string_view kSchemeEnd = "://";

// Where a URL's authority ends: at its path, query or fragment, and at what
// ends a URL written in a text (a blank, a quote, an angle bracket).
bool ends_authority(char c) {
    switch (c) {
        case '/':
        case '?':
        case '#':
        case ' ':
        case '\t':
        case '\n':
        case '\r':
        case '\v':
        case '\f':
        case '\'':
        case '"':
        case '<':
        case '>':
        case '\\': return true;
        default: return false;
    }
}

}  // namespace

std::string mask_url_passwords(std::string_view text) {
    std::string out;
    std::size_t done = 0;  // the part of `text` already in `out`
    std::size_t from = 0;
    while (true) {
        const std::size_t scheme_end = text.find(kSchemeEnd, from);
        if (scheme_end == std::string_view::npos) break;
        const std::size_t start = scheme_end + kSchemeEnd.size();
        std::size_t end = start;
        while (end < text.size() && !ends_authority(text[end])) ++end;
        from = end;
        // user-info: up to the authority's last "@" (a password may hold one)
        const std::size_t at = text.substr(start, end - start).rfind('@');
        if (at == std::string_view::npos) continue;
        const std::size_t colon = text.substr(start, at).find(':');
        if (colon == std::string_view::npos || colon + 1 == at) continue;
        out.append(text.substr(done, start + colon + 1 - done));
        out.append(kMasked);
        done = start + at;
    }
    out.append(text.substr(done));
    return out;
}

}  // namespace tidyrig::core
