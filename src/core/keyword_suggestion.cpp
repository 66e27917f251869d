// The parameter a misspelt keyword probably meant, as Python suggests it
// from 3.13 on ("... got an unexpected keyword argument 'x'. Did you mean
// 'y'?"): the same weighted edit distance on the UTF-8 texts, the same
// limits, the first of the closest names.
#include <algorithm>
#include <cstdint>
#include <string_view>
#include <vector>

#include "function_record.hpp"

namespace tidyrig::core {
namespace {

constexpr std::size_t kMaxCandidates = 750;
constexpr std::size_t kMaxTextSize = 40;
constexpr std::size_t kMoveCost = 2;
constexpr std::size_t kCaseCost = 1;

char lower(char c) { return 'A' <= c && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

std::size_t substitution_cost(char a, char b) {
    if ((a & 31) != (b & 31)) return kMoveCost;
    if (a == b) return 0;
    return lower(a) == lower(b) ? kCaseCost : kMoveCost;
}

// More than `max_cost` when the two are further apart than that.
std::size_t distance(std::string_view a, std::string_view b, std::size_t max_cost) {
    while (!a.empty() && !b.empty() && a.front() == b.front()) {
        a.remove_prefix(1);
        b.remove_prefix(1);
    }
    while (!a.empty() && !b.empty() && a.back() == b.back()) {
        a.remove_suffix(1);
        b.remove_suffix(1);
    }
    if (a.empty() || b.empty()) return (a.size() + b.size()) * kMoveCost;
    if (a.size() > kMaxTextSize || b.size() > kMaxTextSize) return max_cost + 1;
    if (b.size() < a.size()) std::swap(a, b);
    if ((b.size() - a.size()) * kMoveCost > max_cost) return max_cost + 1;
    std::vector<std::size_t> row(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) row[i] = (i + 1) * kMoveCost;
    std::size_t result = 0;
    for (std::size_t j = 0; j < b.size(); ++j) {
        std::size_t diagonal = result = j * kMoveCost;
        std::size_t minimum = SIZE_MAX;
        for (std::size_t i = 0; i < a.size(); ++i) {
            const std::size_t substitute = diagonal + substitution_cost(b[j], a[i]);
            diagonal = row[i];
            result = std::min(std::min(result, diagonal) + kMoveCost, substitute);
            row[i] = result;
            minimum = std::min(minimum, result);
        }
        if (minimum > max_cost) return max_cost + 1;
    }
    return result;
}

std::string_view utf8(PyObject* text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_Check(text) ? PyUnicode_AsUTF8AndSize(text, &size) : nullptr;
    if (!data) {
        if (PyErr_Occurred()) {
            // no UTF-8 form (a lone surrogate): nothing to compare
            if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
            PyErr_Clear();
        }
        return {};
    }
    return {data, static_cast<std::size_t>(size)};
}

}  // namespace

PyObject* keyword_suggestion(const FunctionRecord& rec, PyObject* key) {
    if (rec.names.size() >= kMaxCandidates) return nullptr;
    const std::string_view wanted = utf8(key);
    if (wanted.data() == nullptr) return nullptr;
    PyObject* best = nullptr;
    std::size_t best_distance = SIZE_MAX;
    // a positional-only parameter takes no keyword: Python leaves it out
    for (std::size_t i = rec.sig.positional_only_count(); i < rec.names.size(); ++i) {
        const py::object& name = rec.names[i];
        const std::string_view candidate = utf8(name.ptr());
        if (candidate.data() == nullptr || candidate == wanted) continue;
        // No more than a third of the characters involved may change.
        std::size_t max_distance = (wanted.size() + candidate.size() + 3) * kMoveCost / 6;
        if (best) max_distance = std::min(max_distance, best_distance - 1);
        const std::size_t d = distance(wanted, candidate, max_distance);
        if (d > max_distance) continue;
        if (!best || d < best_distance) {
            best = name.ptr();
            best_distance = d;
        }
    }
    return best;
}

}  // namespace tidyrig::core
