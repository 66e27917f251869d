// Finding the run's access tokens: one scan of the command line and of the
// driver's token members, giving the argument vector to show and the texts
// to mask; the passwords of the URLs the run is given are masked as values
// too.
#include "secrets/tokens.hpp"

#include <cctype>
#include <iterator>
#include <limits>
#include <string_view>
#include <utility>

#include "names.hpp"

namespace tidyrig::tidyrig_main {
namespace {

// Each option's legacy form, then its current form.
const char* const kOptionForms[] = {"-result_postback_token", "--result-postback-token", "-watchpane_callback_token",
                                    "--watchpane-callback-token"};
struct TokenMember {
    core::Name name;
    const char* option;
};
const TokenMember kTokenMembers[] = {{core::Name{"result_postback_token"}, "-result_postback_token"},
                                     {core::Name{"watchpane_callback_token"}, "-watchpane_callback_token"}};

// The URLs the run is given, whose passwords (or token users) it masks as
// values too: an error text may quote a URL's user part without the "@"
// that lets the URL rule see it (a parser that gives up at a "\\").
const core::Name kUrlMembers[] = {core::Name{"result_postback_url"}, core::Name{"watchpane_callback_url"}};
const char* const kLogArchiveUrlSetting = "log_archive_url";
const core::Name kUrlsplit{"urlsplit"};
const core::Name kUnquote{"unquote"};
const core::Name kScheme{"scheme"};
const core::Name kUsername{"username"};
const core::Name kPassword{"password"};
// Where a URL parser may end the host part, so that an error text quotes a
// password only up to there.
const char* const kAuthorityEnds = "\\/?#";

const core::Name kDifflib{"difflib"};
const core::Name kSequenceMatcher{"SequenceMatcher"};
const core::Name kRatio{"ratio"};
// How alike (difflib's ratio) an option's name and a token option's must be
// for the option to be taken for a typo of it: the tool's other options are
// below 0.85, a letter missed, added or changed is above 0.92.
constexpr double kNearMiss = 0.9;
const core::Name kDumps{"dumps"};
const core::Keywords kEnsureAsciiKeyword{"ensure_ascii"};
const core::Keywords kYamlQuotedKeywords{"default_style", "width", "allow_unicode"};

// One word of a token option's value: argument `index` from `offset` on
// (past the "=" of the `--option=value` form, else 0).
struct ValueWord {
    std::size_t index;
    std::size_t offset;
};

// A token as found: its option (legacy form), and its text as the command
// line gives it (a byte that is not UTF-8 as its surrogate escape).
struct Token {
    std::string option;
    py::str value;
};

std::size_t chars_of(py::handle text) {
    const Py_ssize_t length = PyUnicode_GetLength(text.ptr());
    if (length < 0) throw py::error_already_set();
    return static_cast<std::size_t>(length);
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

// A negative number as the option parser reads one ("-12", "-1.5", "-.5").
bool negative_number(const std::string& word) {
    std::size_t i = 1, digits = 0;
    while (i < word.size() && std::isdigit(static_cast<unsigned char>(word[i]))) ++i, ++digits;
    if (i < word.size() && word[i] == '.') {
        std::size_t fraction = 0;
        for (++i; i < word.size() && std::isdigit(static_cast<unsigned char>(word[i])); ++i) ++fraction;
        return i == word.size() && fraction > 0;
    }
    return i == word.size() && digits > 0;
}

// Whether the option parser takes `word` as a value rather than an option:
// it does not start with "-", or it is "-" alone or a negative number (the
// tool has no option that looks like one).
bool value_word(const std::string& word) {
    return !starts_with(word, "-") || word.size() == 1 || negative_number(word);
}

// The value words of each token option on the command line, with the
// option's legacy form: the words after it that the option parser takes as
// values, up to the next option.
std::vector<std::pair<std::string, std::vector<ValueWord>>> token_options(const std::vector<std::string>& words) {
    std::vector<std::pair<std::string, std::vector<ValueWord>>> options;
    bool in_value = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (in_value && value_word(word)) {
            options.back().second.push_back({i, 0});
            continue;
        }
        in_value = false;
        for (std::size_t f = 0; f < std::size(kOptionForms); ++f) {
            const std::string form = kOptionForms[f];
            const std::string legacy = kOptionForms[f - f % 2];
            if (word == form) {
                options.push_back({legacy, {}});
                in_value = true;
                break;
            }
            if (starts_with(word, form + "=")) {
                options.push_back({legacy, {{i, form.size() + 1}}});
                in_value = true;
                break;
            }
        }
    }
    return options;
}

// Whether an option (its name: the word up to any "=") may carry a secret: its
// name looks secret, or it is a typo of a token option (no option set takes
// that, so its value is passed through as a word).
bool secret_option(std::string_view name) {
    if (core::looks_secret(name)) return true;
    py::object matcher_class = core::getattr(core::import(kDifflib), kSequenceMatcher);
    const py::str text = core::os_text(std::string(name));
    for (const char* form : kOptionForms) {
        py::object matcher = core::call(matcher_class, py::none(), text, py::str(form));
        if (core::to_double(core::call_method(matcher, kRatio)) >= kNearMiss) return true;
    }
    return false;
}

// The value words of each option that may carry a secret (the token options,
// a typo of one, any other whose name looks secret): its words up to the
// next option, and the value of its `-option=value` form.
std::vector<ValueWord> secret_option_values(const std::vector<std::string>& words) {
    std::vector<ValueWord> values;
    bool in_value = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (value_word(word)) {
            if (in_value) values.push_back({i, 0});
            continue;
        }
        const std::size_t equals = word.find('=');
        in_value = secret_option(std::string_view(word).substr(0, equals));
        if (in_value && equals != std::string::npos) values.push_back({i, equals + 1});
    }
    return values;
}

// Each token as the option parser stores it (words joined by one blank),
// from the driver's members and from the command line.
std::vector<Token> find_tokens(const core::Scope& g, py::handle self) {
    std::vector<Token> tokens;
    if (self && !self.is_none()) {
        for (const TokenMember& member : kTokenMembers) {
            py::object value = core::getattr_or(self, member.name, py::none());
            if (PyUnicode_Check(value.ptr())) tokens.push_back({member.option, py::reinterpret_borrow<py::str>(value)});
        }
    }
    // The command line too: the early-failure mail has no driver to ask, and
    // an option given twice keeps only its last value in the driver.
    const std::vector<std::string> words = argv_words(g);
    for (const auto& [option, value_words] : token_options(words)) {
        std::string joined;
        for (const ValueWord& at : value_words)
            joined += (joined.empty() ? "" : " ") + words[at.index].substr(at.offset);
        tokens.push_back({option, core::os_text(joined)});
    }
    return tokens;
}

bool long_enough(py::handle text) { return chars_of(text) >= kMinFreeTextTokenChars; }

// A quoted form without its quotes (and the line end a YAML dump adds).
py::str unquoted(py::handle quoted) {
    py::str text = core::call_method(quoted, names::kRstrip, py::str("\n"));
    return core::slice(text, 1, -1);
}

// The bytes Python writes for `value` (UTF-8, a surrogate escape as the byte
// it stands for), or a null object for a text that has none (a lone
// surrogate that escapes no byte).
py::object os_bytes_of(const py::str& value) {
    PyObject* encoded = PyUnicode_AsEncodedString(value.ptr(), "utf-8", "surrogateescape");
    if (!encoded) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
        PyErr_Clear();
        return py::object();
    }
    return py::reinterpret_steal<py::object>(encoded);
}

py::object decoded(const py::object& bytes, const char* errors) {
    return core::checked(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(bytes.ptr()), PyBytes_GET_SIZE(bytes.ptr()), errors));
}

// `value` and the escaped forms the tool's writers give it: Python's repr and
// ascii (log lines, argument lists, error texts), JSON, and YAML's quoted
// scalars (dumped files). Its bytes too: as Python shows bytes (str, repr
// and ascii alike: log lines, reports), and decoded as the reports, the mails
// and env.txt show a byte that is not UTF-8 (\xNN), and as the left-over
// process warning and a mail of bytes do (U+FFFD). A YAML dump of bytes
// (base64) and JSON (none) give no form: the tool's writers dump no bytes.
// Forms shorter than the minimum are left out.
void add_forms(core::SecretValues& secrets, const py::str& value) {
    auto add = [&secrets](py::handle form) {
        if (long_enough(form)) secrets.add(form);
    };
    add(value);
    add(unquoted(core::checked(PyObject_Repr(value.ptr()))));
    add(unquoted(core::checked(PyObject_ASCII(value.ptr()))));
    if (const py::object bytes = os_bytes_of(value)) {
        const py::object shown = core::checked(PyObject_Repr(bytes.ptr()));
        add(core::slice(shown, 2, -1));  // b'...' or b"..."
        add(decoded(bytes, "backslashreplace"));
        add(decoded(bytes, "replace"));
    }
    py::object json = core::import(names::kJson);
    for (PyObject* ascii_only : {Py_True, Py_False})
        add(unquoted(core::call_method(json, kDumps, kEnsureAsciiKeyword, value, ascii_only)));
    py::object yaml = core::import(names::kYaml);
    const py::float_ unlimited(std::numeric_limits<double>::infinity());
    for (PyObject* allow_unicode : {Py_False, Py_True})
        add(unquoted(core::call_method(yaml, names::kDump, kYamlQuotedKeywords, value, py::str("\""), unlimited,
                                       allow_unicode)));
    add(core::replace(value, py::str("'"), py::str("''")));  // YAML's single-quoted scalar
}

// Whether the character splits a token into words: a blank or a quote.
bool splits_words(Py_UCS4 c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == '"' || c == '\'';
}

// A long token with its forms, the form the Authorization header carries
// (double quotes dropped), and its words (split at blanks and quotes) that
// are long enough on their own.
void add_token(core::SecretValues& secrets, const py::str& value) {
    if (!long_enough(value)) return;
    add_forms(secrets, value);
    add_forms(secrets, core::replace(value, py::str("\""), py::str("")));
    const Py_ssize_t length = PyUnicode_GET_LENGTH(value.ptr());
    Py_ssize_t start = 0;
    for (Py_ssize_t i = 0; i <= length; ++i) {
        if (i < length && !splits_words(PyUnicode_ReadChar(value.ptr(), i))) continue;
        if (i > start && i - start < length) add_forms(secrets, core::slice(value, start, i));
        start = i + 1;
    }
}

// Where the value of a word that holds a private key starts: past the "="
// of an `-option=value` word, else at its start (the block's own dashes
// make no option).
std::size_t private_key_value(const std::string& word) {
    const std::size_t equals = word.find('=');
    const bool option = starts_with(word, "-") && !starts_with(word, "-----") && equals < word.find("-----");
    return option ? equals + 1 : 0;
}

// The URLs the run is given: the driver's URL members and the log-archive
// setting (one that cannot be read is quoted by no upload).
std::vector<py::object> run_urls(py::handle self) {
    std::vector<py::object> urls;
    if (self && !self.is_none())
        for (const core::Name& member : kUrlMembers) urls.push_back(core::getattr_or(self, member, py::none()));
    try {
        urls.push_back(core::import_from("vantu.settings", "get_setting")(py::str(kLogArchiveUrlSetting)));
    } catch (py::error_already_set& e) {
        if (!core::is_ordinary(e)) throw;
    }
    return urls;
}

// The secret of a URL's user part: its password, else the user of an
// http(s) URL (a token); none when it has neither or does not parse.
py::object url_secret(const py::object& url) {
    if (!PyUnicode_Check(url.ptr())) return py::none();
    try {
        py::object parts = core::call(core::getattr(core::import("urllib.parse"), kUrlsplit), url);
        py::object password = core::getattr(parts, kPassword);
        if (!password.is_none()) return password;
        const py::str scheme = core::getattr(parts, kScheme);
        if (scheme.equal(py::str("http")) || scheme.equal(py::str("https"))) return core::getattr(parts, kUsername);
    } catch (py::error_already_set& e) {
        if (!core::is_ordinary(e)) throw;
    }
    return py::none();
}

// A URL's secret as a token, decoded too, and its pieces between the
// characters where a parser may end the host part.
void add_url_secret(core::SecretValues& secrets, const py::str& secret) {
    add_token(secrets, secret);
    add_token(secrets, core::call(core::getattr(core::import("urllib.parse"), kUnquote), secret));
    const Py_ssize_t length = PyUnicode_GET_LENGTH(secret.ptr());
    const std::string_view ends(kAuthorityEnds);
    Py_ssize_t start = 0;
    for (Py_ssize_t i = 0; i <= length; ++i) {
        const Py_UCS4 c = i < length ? PyUnicode_ReadChar(secret.ptr(), i) : 0;
        if (i < length && (c > 0x7f || ends.find(static_cast<char>(c)) == std::string_view::npos)) continue;
        if (i > start && i - start < length) add_token(secrets, core::slice(secret, start, i));
        start = i + 1;
    }
}

}  // namespace

std::vector<std::string> masked_words(std::vector<std::string> words) {
    for (const ValueWord& at : secret_option_values(words))
        words[at.index] = words[at.index].substr(0, at.offset) + core::kMasked;
    for (std::string& word : words) {
        if (core::holds_private_key(word))
            word = word.substr(0, private_key_value(word)) + core::kMasked;
        else
            word = core::mask_url_passwords(word);
    }
    return words;
}

std::vector<std::string> masked_argv(const core::Scope& g) { return masked_words(argv_words(g)); }

core::SecretValues run_tokens(const core::Scope& g, py::handle self) {
    core::SecretValues secrets;
    for (const Token& token : find_tokens(g, self)) add_token(secrets, token.value);
    for (const py::object& url : run_urls(self)) {
        py::object secret = url_secret(url);
        if (PyUnicode_Check(secret.ptr())) add_url_secret(secrets, py::reinterpret_borrow<py::str>(secret));
    }
    return secrets;
}

std::vector<std::string> short_token_options(const core::Scope& g, py::handle self) {
    std::vector<std::string> options;
    for (const Token& token : find_tokens(g, self)) {
        if (PyUnicode_GET_LENGTH(token.value.ptr()) == 0 || long_enough(token.value)) continue;
        bool seen = false;
        for (const std::string& option : options) seen = seen || option == token.option;
        if (!seen) options.push_back(token.option);
    }
    return options;
}

}  // namespace tidyrig::tidyrig_main
