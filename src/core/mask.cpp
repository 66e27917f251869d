// Masking of known secret values in texts and streams.
#include "tidyrig/core/mask.hpp"

#include <algorithm>
#include <cstring>

#include "tidyrig/core/redact.hpp"

namespace tidyrig::core {
namespace {

// Earliest occurrence at or after `from` of any value; npos when none. On a
// tie the longest value wins (values are kept longest first).
std::size_t next_match(std::string_view text, std::size_t from, const SecretValues& secrets, std::size_t& length) {
    std::size_t best = std::string_view::npos;
    for (const std::string& value : secrets.values()) {
        if (from >= text.size()) break;
        const void* hit = memmem(text.data() + from, text.size() - from, value.data(), value.size());
        if (!hit) continue;
        const auto pos = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
        if (pos < best) {
            best = pos;
            length = value.size();
        }
    }
    return best;
}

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
    std::size_t pos = 0;
    while (true) {
        std::size_t length = 0;
        const std::size_t hit = next_match(text, pos, secrets_, length);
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
