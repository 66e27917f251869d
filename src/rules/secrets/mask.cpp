// Masking of known secret values in texts and streams.
#include "tidyrig/rules/secrets/mask.hpp"

#include <algorithm>
#include <cstring>

#include "tidyrig/rules/secrets/redact.hpp"

namespace tidyrig::core {
namespace {

constexpr std::size_t kUnknown = std::string_view::npos - 1;

// Finds, for a text, the next occurrence of any value. Each value's next
// occurrence is remembered until the scan passes it, so a text with many
// matches is still read once per value.
class Matcher {
public:
    Matcher(std::string_view text, const std::vector<std::string>& values)
        : text_(text), values_(values), next_(values.size(), kUnknown) {}

    // Earliest occurrence at or after `from`, npos when none; on a tie the
    // longest value wins (values are kept longest first).
    std::size_t next(std::size_t from, std::size_t& length) {
        std::size_t best = std::string_view::npos;
        for (std::size_t i = 0; i < next_.size(); ++i) {
            if (next_[i] == kUnknown || (next_[i] != std::string_view::npos && next_[i] < from))
                next_[i] = find(values_[i], from);
            if (next_[i] < best) {
                best = next_[i];
                length = values_[i].size();
            }
        }
        return best;
    }

private:
    std::size_t find(const std::string& value, std::size_t from) const {
        if (from >= text_.size()) return std::string_view::npos;
        const void* hit = memmem(text_.data() + from, text_.size() - from, value.data(), value.size());
        if (!hit) return std::string_view::npos;
        return static_cast<std::size_t>(static_cast<const char*>(hit) - text_.data());
    }
    std::string_view text_;
    const std::vector<std::string>& values_;
    std::vector<std::size_t> next_;
};

// Adds `value` to `values`, longest first, unless it is empty or there.
void add_to(std::vector<std::string>& values, std::string value) {
    if (value.empty() || std::find(values.begin(), values.end(), value) != values.end()) return;
    values.push_back(std::move(value));
    std::stable_sort(values.begin(), values.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

// `text` encoded by Python's UTF-8 codec with the given error handler;
// false when the handler cannot encode it (its error is cleared then).
bool encoded(py::handle text, const char* errors, std::string& out) {
    const auto bytes = py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(text.ptr(), "utf-8", errors));
    if (!bytes) {
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    out.assign(PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
    return true;
}

// The Python-text form: UTF-8 that keeps every character, a lone surrogate as
// its three bytes ("surrogatepass" reads them back as they were).
std::string text_bytes(py::handle text) {
    const auto bytes =
        py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogatepass"));
    if (!bytes) throw py::error_already_set();
    return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

// Every occurrence of each of `values` in `text` masked.
std::string masked(std::string_view text, const std::vector<std::string>& values) {
    std::string out;
    Matcher matcher(text, values);
    std::size_t pos = 0;
    while (true) {
        std::size_t length = 0;
        const std::size_t hit = matcher.next(pos, length);
        if (hit == std::string_view::npos) break;
        out.append(text.substr(pos, hit - pos));
        out.append(kMasked);
        pos = hit + length;
    }
    out.append(text.substr(pos));
    return out;
}

}  // namespace

void SecretValues::add(std::string value) {
    add_to(texts_, value);
    add_to(bytes_, std::move(value));
}

void SecretValues::add(py::handle value) {
    if (!PyUnicode_Check(value.ptr())) return;
    std::string text = text_bytes(value);
    // A lone surrogate that escapes no byte (never one of the command line)
    // has no byte-stream form but its text form.
    std::string bytes;
    if (!encoded(value, "surrogateescape", bytes)) bytes = text;
    add_to(texts_, std::move(text));
    add_to(bytes_, std::move(bytes));
}

std::string mask_values(std::string_view text, const SecretValues& secrets) {
    std::string out;
    StreamMasker masker(secrets);
    masker.feed(text, out);
    masker.finish(out);
    return out;
}

py::str mask_values(py::handle text, const SecretValues& secrets) {
    py::str str = py::str(text);
    if (secrets.empty()) return str;
    // Python's own UTF-8 form of the text when it has one (most do, and it is
    // kept with the text); the text form of the values is the same then.
    Py_ssize_t size = 0;
    if (const char* data = PyUnicode_AsUTF8AndSize(str.ptr(), &size)) {
        const std::string_view view(data, static_cast<std::size_t>(size));
        std::string out = masked(view, secrets.text_values());
        if (out == view) return str;
        return py::str(out);
    }
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
    PyErr_Clear();
    const std::string bytes = text_bytes(str);
    const std::string out = masked(bytes, secrets.text_values());
    if (out == bytes) return str;
    PyObject* decoded = PyUnicode_DecodeUTF8(out.data(), static_cast<Py_ssize_t>(out.size()), "surrogatepass");
    if (!decoded) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(decoded);
}

void StreamMasker::feed(std::string_view piece, std::string& out) {
    if (secrets_.empty()) {
        out.append(piece);
        return;
    }
    pending_.append(piece);
    scan(false, out);
}

void StreamMasker::finish(std::string& out) {
    if (!secrets_.empty()) scan(true, out);
    pending_.clear();
}

void StreamMasker::scan(bool final, std::string& out) {
    const std::string_view text(pending_);
    // A match must start before `limit`; later bytes may begin a value whose
    // end has not arrived yet, so they wait for the next piece.
    const std::size_t keep = final ? 0 : secrets_.longest() - 1;
    const std::size_t limit = text.size() > keep ? text.size() - keep : 0;
    Matcher matcher(text, secrets_.values());
    std::size_t pos = 0;
    while (true) {
        std::size_t length = 0;
        const std::size_t hit = matcher.next(pos, length);
        if (hit == std::string_view::npos || hit >= limit) break;
        out.append(text.substr(pos, hit - pos));
        out.append(kMasked);
        pos = hit + length;
    }
    if (pos < limit) {
        out.append(text.substr(pos, limit - pos));
        pos = limit;
    }
    pending_.erase(0, pos);
}

}  // namespace tidyrig::core
