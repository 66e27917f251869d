// Masking of known secret values in texts and streams.
#include "tidyrig/core/mask.hpp"

#include <algorithm>
#include <cstring>

#include "tidyrig/core/redact.hpp"

namespace tidyrig::core {
namespace {

constexpr std::size_t kUnknown = std::string_view::npos - 1;

// Finds, for a text, the next occurrence of any value. Each value's next
// occurrence is remembered until the scan passes it, so a text with many
// matches is still read once per value.
class Matcher {
public:
    Matcher(std::string_view text, const SecretValues& secrets)
        : text_(text), secrets_(secrets), next_(secrets.values().size(), kUnknown) {}

    // Earliest occurrence at or after `from`, npos when none; on a tie the
    // longest value wins (values are kept longest first).
    std::size_t next(std::size_t from, std::size_t& length) {
        std::size_t best = std::string_view::npos;
        for (std::size_t i = 0; i < next_.size(); ++i) {
            if (next_[i] == kUnknown || (next_[i] != std::string_view::npos && next_[i] < from))
                next_[i] = find(secrets_.values()[i], from);
            if (next_[i] < best) {
                best = next_[i];
                length = secrets_.values()[i].size();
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
    const SecretValues& secrets_;
    std::vector<std::size_t> next_;
};

}  // namespace

void SecretValues::add(std::string value) {
    if (value.empty() || std::find(values_.begin(), values_.end(), value) != values_.end()) return;
    values_.push_back(std::move(value));
    std::stable_sort(values_.begin(), values_.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

void SecretValues::add(py::handle value) {
    if (!PyUnicode_Check(value.ptr())) return;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (!text) throw py::error_already_set();
    add(std::string(text, static_cast<std::size_t>(size)));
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
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(str.ptr(), &size);
    if (!data) throw py::error_already_set();
    const std::string masked = mask_values(std::string_view(data, static_cast<std::size_t>(size)), secrets);
    return py::str(masked);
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
    Matcher matcher(text, secrets_);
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
