// Masking of the secrets URLs and connection strings carry: a URL's password
// (and the user of an http(s) URL standing alone: a token), query parameters
// and "Name=value;" pairs whose names say secret.
#include "tidyrig/rules/secrets/url_passwords.hpp"

#include <algorithm>
#include <array>

#include "tidyrig/core/ascii_text.hpp"
#include "tidyrig/core/calls.hpp"
#include "tidyrig/rules/secrets/redact.hpp"
#include "tidyrig/rules/secrets/secret_names.hpp"

namespace tidyrig::core {
namespace {

constexpr std::size_t kNone = std::string_view::npos;
constexpr std::string_view kSchemeEnd = "://";
// The same with JSON's escaped slashes.
constexpr std::string_view kEscapedSchemeEnd = ":\\/\\/";
// Names before a ":" whose "name:someone@host" is an address, not a user
// with a password.
constexpr std::array<std::string_view, 10> kAddressSchemes{"mailto", "sip",  "sips", "xmpp", "im",
                                                           "pres",   "acct", "news", "cid",  "mid"};

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool quote(char c) { return c == '\'' || c == '"' || c == '`'; }
bool letter_or_digit(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// What ends a URL written in a text: a blank, a quote, an angle bracket, a
// backslash (an escape: JSON's "\/" and "\"").
bool ends_text(char c) { return blank(c) || quote(c) || c == '<' || c == '>' || c == '\\'; }

// What ends a URL's authority: its path, query or fragment.
bool ends_authority(char c) { return c == '/' || c == '?' || c == '#'; }

// What a word without a scheme may follow ("https_proxy=user:pw@host").
bool splits_words(char c) {
    return ends_text(c) || c == '=' || c == ',' || c == ';' || c == '(' || c == ')' || c == '[' || c == ']' ||
           c == '{' || c == '}';
}

// What ends a user name (an IPv6 host's brackets too: "[::1]:8080").
bool ends_user(char c) { return splits_words(c) || ends_authority(c) || c == ':' || c == '@'; }

bool scheme_char(char c) { return letter_or_digit(c) || c == '+' || c == '-' || c == '.'; }

// A query parameter's name ends at its "=", its value at the next
// parameter, the fragment, or where the URL's text ends (a comma or a
// closing bracket after it: no token holds one).
bool ends_query_name(char c) {
    return ends_text(c) || c == '=' || c == '&' || c == '#' || c == ';' || c == '?' || c == '/';
}
bool ends_query_value(char c) {
    return ends_text(c) || c == '&' || c == '#' || c == ';' || c == ',' || c == ')' || c == ']' || c == '}';
}

// A connection string's pair: its name of letters, digits, "_", "-" and
// ".", its value up to the next ";" or the line's end (blanks included:
// "Password=two words;"), or a quote or escape that ends the text around it.
bool in_pair_name(char c) { return letter_or_digit(c) || c == '_' || c == '-' || c == '.'; }
bool ends_pair_value(char c) {
    return c == ';' || c == '\n' || c == '\r' || quote(c) || c == '<' || c == '>' || c == '\\';
}

bool same_letters(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (static_cast<char>(text[i] | 0x20) != lower[i]) return false;
    return true;
}

bool address_scheme(std::string_view name) {
    for (std::string_view scheme : kAddressSchemes)
        if (same_letters(name, scheme)) return true;
    return false;
}

// http, https, and their forms in a tool's scheme ("git+https").
bool http_scheme(std::string_view name) {
    const std::size_t plus = name.rfind('+');
    if (plus != kNone) name = name.substr(plus + 1);
    return same_letters(name, "http") || same_letters(name, "https");
}

bool all_digits(std::string_view text) {
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// What a secret runs over in the text, [from, to); none when `to` is kNone.
struct Span {
    std::size_t from = 0;
    std::size_t to = kNone;
    explicit operator bool() const { return to != kNone; }
};

// The quote a URL stands in, which alone ends its password: the
// character before it, when a quote. One that is escaped itself (JSON
// inside JSON) ends it at any of its kind.
struct Quote {
    char mark = 0;
    bool escaped = false;
};

// One of the eight kinds of `Quote` (none, ', ", `; each escaped or not).
std::size_t kind_of(Quote around) {
    const std::size_t mark = around.mark == '\'' ? 1 : around.mark == '"' ? 2 : around.mark == '`' ? 3 : 0;
    return mark * 2 + (around.escaped ? 1 : 0);
}

bool in_name(char c) { return letter_or_digit(c) || c == '+' || c == '.' || c == '_' || c == '-'; }
bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A digest after an "@" ("sha256:<hex>" of "name:tag@sha256:<hex>"): an
// algorithm's name, a ":" and at least 32 hex digits, up to the end or a
// mark that ends a word ("...<hex>;" in a sentence). No host has a port of
// that many digits.
bool is_digest(std::string_view text) {
    std::size_t colon = 0;
    while (colon < text.size() && in_name(text[colon])) ++colon;
    if (colon == 0 || colon >= text.size() || text[colon] != ':') return false;
    std::size_t end = colon + 1;
    while (end < text.size() && hex_digit(text[end])) ++end;
    return end - colon - 1 >= 32 && (end == text.size() || !(in_name(text[end]) || text[end] == ':'));
}

// Where a search forward through the text last stopped: any search from
// [from, stop] stops at `stop` too, so searches from places that only grow
// read each character once.
struct Search {
    std::size_t from = kNone;
    std::size_t stop = 0;
    bool answers(std::size_t at) const { return from != kNone && at >= from && at <= stop; }
};

// The searches of the password for one kind of quote: for its "@", and
// for the end of the host after that "@" (with the last "@" on the way).
struct AtSearch {
    Search at;
    Search host;
    std::size_t last_at = kNone;  // the last "@" in [host.from, host.stop)
    std::size_t prev_at = kNone;  // the one before it
    // the host [digest_of, digest_end) last read for a digest, and whether
    // it was one
    std::size_t digest_of = kNone;
    std::size_t digest_end = 0;
    bool digest = false;
};

// Where the host after an "@" ends, and the password's own end: the last
// "@" before the host.
struct Host {
    std::size_t end = 0;
    std::size_t stop = 0;
    bool digest = false;
};

class Scanner {
public:
    explicit Scanner(std::string_view text) : text_(text) {}

    std::string masked() {
        std::string out;
        std::size_t done = 0;  // the part of the text already in `out`
        std::size_t i = 0;
        while (i < text_.size()) {
            const Span secret = secret_at(i);
            if (!secret) {
                ++i;
                continue;
            }
            out.append(text_.substr(done, secret.from - done));
            out.append(kMasked);
            done = i = secret.to;
            changed_ = true;
        }
        out.append(text_.substr(done));
        return out;
    }

    bool changed() const { return changed_; }

private:
    // The secret that starts at `i`, if any.
    Span secret_at(std::size_t i) {
        if (const std::size_t colon = scheme_colon(i); colon != kNone) {
            std::size_t scheme = colon;
            while (scheme > 0 && scheme_char(text_[scheme - 1])) --scheme;
            Span found = password(i, false, quote_before(scheme));
            if (!found && http_scheme(text_.substr(scheme, colon - scheme))) found = lone_user(i);
            return found;
        }
        if (i == 0 || splits_words(text_[i - 1])) {
            if (const Span found = password(i, true, quote_before(i))) return found;
            if (const Span found = pair_value(i)) return found;
        }
        if (i > 0 && (text_[i - 1] == '?' || text_[i - 1] == '&')) return query_value(i);
        return {};
    }

    // The ":" of a "://" (or ":\/\/") that ends at `i`, else kNone.
    std::size_t scheme_colon(std::size_t i) const {
        if (i == 0 || text_[i - 1] != '/') return kNone;
        for (std::string_view end : {kSchemeEnd, kEscapedSchemeEnd})
            if (i >= end.size() && text_.substr(i - end.size(), end.size()) == end) return i - end.size();
        return kNone;
    }

    Quote quote_before(std::size_t at) const {
        if (at == 0 || !quote(text_[at - 1])) return {};
        return {text_[at - 1], at >= 2 && text_[at - 2] == '\\'};
    }

    // The password of a user-info starting at `start`: from after its ":" up
    // to its "@"; none when there is none.
    Span password(std::size_t start, bool bare, Quote around) {
        std::size_t colon = start;
        while (colon < text_.size() && !ends_user(text_[colon])) ++colon;
        if (colon >= text_.size() || text_[colon] != ':') return {};
        if (bare && (colon == start || address_scheme(text_.substr(start, colon - start)))) return {};
        const std::size_t begin = colon + 1;
        // a scheme's: read after it
        if (bare && (text_.substr(begin, 2) == "//" || text_.substr(begin, 4) == "\\/\\/")) return {};
        const std::size_t at = first_at(begin, around);
        if (at == kNone || at == begin) return {};
        std::size_t path = std::min(authority_end(begin), at);
        std::size_t port_end = path;  // "8080\/" in JSON
        if (port_end > begin && text_[port_end - 1] == '\\') --port_end;
        if (path < at && all_digits(text_.substr(begin, port_end - begin))) return {};  // a port, then a path
        const Host host = host_after(at, around);
        if (bare && host.stop == host.end + 1) return {};  // no host
        if (host.digest) return {};                        // "name:tag@sha256:<hex>" names an image
        return {begin, host.end};
    }

    // The first of "/", "?" and "#" at or after `from`, kept as `first_at`
    // keeps its search.
    std::size_t authority_end(std::size_t from) {
        if (!path_search_.answers(from)) {
            path_search_.stop = from;
            while (path_search_.stop < text_.size() && !ends_authority(text_[path_search_.stop])) ++path_search_.stop;
        }
        path_search_.from = from;
        return path_search_.stop;
    }

    // The host after the "@" at `at`: up to its end; an "@" in it still
    // belongs to the password. The search is kept as `first_at` keeps its
    // own, and a digest is read once for each host.
    Host host_after(std::size_t at, Quote around) {
        AtSearch& searches = at_searches_[kind_of(around)];
        Search& search = searches.host;
        const std::size_t from = at + 1;
        if (!search.answers(from)) {
            searches.last_at = searches.prev_at = kNone;
            for (search.stop = from;
                 search.stop < text_.size() && !ends_text(text_[search.stop]) && !ends_authority(text_[search.stop]);
                 ++search.stop) {
                if (text_[search.stop] == '@') {
                    searches.prev_at = searches.last_at;
                    searches.last_at = search.stop;
                }
            }
            search.from = from;
        }
        const auto after_from = [from](std::size_t found) { return found != kNone && found >= from; };
        Host host;
        host.stop = search.stop;
        host.end = after_from(searches.last_at) ? searches.last_at : at;
        if (searches.digest_of != host.end + 1 || searches.digest_end != host.stop) {
            searches.digest_of = host.end + 1;
            searches.digest_end = host.stop;
            searches.digest = is_digest(text_.substr(host.end + 1, host.stop - host.end - 1));
        }
        // The "@" of an image's digest ("img:tag@sha256:<hex>" after a
        // proxy's address in a list) ends no password: the "@" before it
        // does, if any.
        if (searches.digest && host.end != at) {
            host.end = after_from(searches.prev_at) ? searches.prev_at : at;
            return host;
        }
        host.digest = searches.digest;
        return host;
    }

    // The user of an http(s) URL with no password after it (a token, as CI
    // jobs clone with): up to the last "@" before the authority's end.
    Span lone_user(std::size_t start) const {
        std::size_t at = kNone;
        for (std::size_t end = start; end < text_.size() && !ends_text(text_[end]) && !ends_authority(text_[end]);
             ++end) {
            if (text_[end] == '@') at = end;
        }
        if (at == kNone || at == start) return {};
        if (text_.substr(start, at - start).find(':') != kNone) return {};  // a user-info with an empty password
        return {start, at};
    }

    // The value of a query parameter starting at `start` whose name looks
    // secret ("?access_token=...", "&sig=...").
    Span query_value(std::size_t start) const {
        std::size_t equals = start;
        while (equals < text_.size() && !ends_query_name(text_[equals])) ++equals;
        if (equals == start || equals >= text_.size() || text_[equals] != '=') return {};
        if (!looks_secret(text_.substr(start, equals - start))) return {};
        std::size_t end = equals + 1;
        while (end < text_.size() && !ends_query_value(text_[end])) ++end;
        // A full stop or colon that ends a sentence after the URL is none of
        // the value (no token ends in one).
        if (end > equals + 2 && (text_[end - 1] == '.' || text_[end - 1] == ':')) --end;
        if (end == equals + 1) return {};
        return {equals + 1, end};
    }

    // The value of a connection string's "Name=value" pair starting at
    // `start` whose name looks secret ("AccountKey=", "Password=", and the
    // "PWD=" of ODBC: beside the other pairs no working folder): a pair
    // after a ";", or followed by one. A quoted value may hold ";".
    Span pair_value(std::size_t start) {
        std::size_t equals = start;
        while (equals < text_.size() && in_pair_name(text_[equals])) ++equals;
        if (equals == start || equals >= text_.size() || text_[equals] != '=') return {};
        const std::string_view name = text_.substr(start, equals - start);
        if (!looks_secret(name) && !same_letters(name, "pwd")) return {};
        std::size_t from = equals + 1, end = 0, after = 0;
        const bool quoted = from < text_.size() && (text_[from] == '"' || text_[from] == '\'');
        if (quoted) {
            const char mark = text_[from++];
            end = from;
            while (end < text_.size() && text_[end] != mark && text_[end] != '\n' && text_[end] != '\r') ++end;
            after = end < text_.size() && text_[end] == mark ? end + 1 : end;
        } else {
            end = after = pair_end(from);
        }
        const bool listed = after_semicolon(start) || (after < text_.size() && text_[after] == ';');
        if (!listed) return {};
        if (!quoted) {
            // A blank ends the value where another pair follows before its
            // end ("PWD=x and Driver=y;"): a value holds no "=" after a blank.
            std::size_t blank_at = from;
            while (blank_at < end && text_[blank_at] != ' ' && text_[blank_at] != '\t') ++blank_at;
            if (blank_at < end && pair_last_equals_ != kNone && pair_last_equals_ > blank_at) end = blank_at;
        }
        if (end == from) return {};
        return {from, end};
    }

    bool after_semicolon(std::size_t start) const {
        while (start > 0 && (text_[start - 1] == ' ' || text_[start - 1] == '\t')) --start;
        return start > 0 && text_[start - 1] == ';';
    }

    // Where a pair's value from `from` ends, and the last "=" before that
    // (`pair_last_equals_`). The place the last search stopped is kept: a
    // later search from before it stops there too, so a long text is read
    // once.
    std::size_t pair_end(std::size_t from) {
        if (pair_searched_ == kNone || from < pair_searched_ || from > pair_stop_) {
            pair_last_equals_ = kNone;
            for (pair_stop_ = from; pair_stop_ < text_.size() && !ends_pair_value(text_[pair_stop_]); ++pair_stop_)
                if (text_[pair_stop_] == '=') pair_last_equals_ = pair_stop_;
            pair_searched_ = from;
        }
        return pair_stop_;
    }

    // Whether the character at `at` ends a password: a blank, ">", or the
    // quote the URL stands in unless escaped ("\"", or "\'" in a Python
    // text); a password may hold any other ("\", "'", "`", "<").
    bool ends_password(std::size_t at, Quote around) const {
        const char c = text_[at];
        if (blank(c) || c == '>') return true;
        if (c != around.mark || around.escaped) return c == around.mark;
        std::size_t backslashes = 0;
        while (backslashes < at && text_[at - 1 - backslashes] == '\\') ++backslashes;
        return backslashes % 2 == 0;
    }

    // The first "@" at or after `from` before the password's end (`around`:
    // the quote the URL stands in). The place the last search stopped is
    // kept for each kind of quote, as for `pair_end`: URLs in different
    // quotes side by side keep each other's searches.
    std::size_t first_at(std::size_t from, Quote around) {
        Search& search = at_searches_[kind_of(around)].at;
        if (!search.answers(from)) {
            std::size_t& stop = search.stop;
            stop = from;
            while (stop < text_.size() && text_[stop] != '@') {
                // YAML's single-quoted scalar doubles its quote
                if (around.mark == '\'' && !around.escaped && text_[stop] == '\'' && stop + 1 < text_.size() &&
                    text_[stop + 1] == '\'') {
                    stop += 2;
                    continue;
                }
                if (ends_password(stop, around)) break;
                ++stop;
            }
            search.from = from;
        }
        return search.stop < text_.size() && text_[search.stop] == '@' ? search.stop : kNone;
    }

    std::string_view text_;
    bool changed_ = false;
    std::array<AtSearch, 8> at_searches_;
    Search path_search_;
    std::size_t pair_searched_ = kNone;
    std::size_t pair_stop_ = 0;
    std::size_t pair_last_equals_ = kNone;
};

// A quick test: a password needs an "@", a parameter or a pair an "=".
bool may_hold_secret(std::string_view text) { return text.find('@') != kNone || text.find('=') != kNone; }

}  // namespace

std::string mask_url_passwords(std::string_view text) {
    if (!may_hold_secret(text)) return std::string(text);
    return Scanner(text).masked();
}

py::str mask_url_passwords(py::handle handle) {
    const auto text = py::reinterpret_borrow<py::str>(handle);
    std::string_view ascii;
    if (ascii_chars(text.ptr(), ascii)) {
        // Read in place: most lines are ASCII.
        if (!may_hold_secret(ascii)) return text;
        Scanner scanner(ascii);
        const std::string out = scanner.masked();
        if (!scanner.changed()) return text;
        return py::reinterpret_borrow<py::str>(ascii_concat(std::string_view(out)));
    }
    const Py_ssize_t length = PyUnicode_GetLength(text.ptr());
    if (length < 0) throw py::error_already_set();
    bool candidate = false;
    for (Py_UCS4 mark : {Py_UCS4{'@'}, Py_UCS4{'='}}) {
        const Py_ssize_t found = PyUnicode_FindChar(text.ptr(), mark, 0, length, 1);
        if (found == -2) throw py::error_already_set();
        candidate = candidate || found >= 0;
    }
    if (!candidate) return text;
    // UTF-8 that keeps every character, a lone surrogate as its three bytes:
    // the rule reads ASCII only, and the same handler reads them back.
    const auto bytes = checked(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
    const std::string_view view(PyBytes_AS_STRING(bytes.ptr()),
                                static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
    Scanner scanner(view);
    const std::string out = scanner.masked();
    if (!scanner.changed()) return text;
    return py::reinterpret_borrow<py::str>(
        checked(PyUnicode_DecodeUTF8(out.data(), static_cast<Py_ssize_t>(out.size()), "surrogatepass")));
}

}  // namespace tidyrig::core
