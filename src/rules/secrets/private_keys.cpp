// Private-key blocks found in values by their first line.
#include "tidyrig/rules/secrets/private_keys.hpp"

#include "tidyrig/core/ascii_text.hpp"
#include "tidyrig/core/calls.hpp"

namespace tidyrig::core {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kPrivateKey = "PRIVATE KEY";
constexpr std::string_view kDashes = "-----";

bool in_label(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' '; }

}  // namespace

bool holds_private_key(std::string_view text) {
    for (std::size_t begin = text.find(kBegin); begin != std::string_view::npos; begin = text.find(kBegin, begin + 1)) {
        const std::size_t label = begin + kBegin.size();
        std::size_t end = label;
        while (end < text.size() && in_label(text[end])) ++end;
        if (text.substr(end, kDashes.size()) != kDashes) continue;
        if (text.substr(label, end - label).find(kPrivateKey) != std::string_view::npos) return true;
    }
    return false;
}

bool holds_private_key(py::handle value) {
    PyObject* v = value.ptr();
    if (PyBytes_Check(v))
        return holds_private_key(std::string_view(PyBytes_AS_STRING(v), static_cast<std::size_t>(PyBytes_GET_SIZE(v))));
    if (!PyUnicode_Check(v)) return false;
    std::string_view text;
    if (ascii_chars(v, text)) return holds_private_key(text);
    // Any other text as UTF-8 that keeps every character (a lone surrogate as
    // its own bytes): the block's first line is ASCII.
    const auto bytes = checked(PyUnicode_AsEncodedString(v, "utf-8", "surrogatepass"));
    return holds_private_key(
        std::string_view(PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr()))));
}

}  // namespace tidyrig::core
