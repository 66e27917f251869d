// Masking of known secret values (tokens given on the command line) wherever
// they stand in a text or a byte stream meant for logs, reports, mails or
// archives.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <pybind11/pybind11.h>

namespace tidyrig::core {
namespace py = pybind11;

// The values to mask, longest first, without empty or repeated ones.
class SecretValues {
public:
    SecretValues() = default;
    void add(std::string value);
    // Adds the text of a host value; none and non-text values add nothing.
    void add(py::handle value);
    bool empty() const { return values_.empty(); }
    const std::vector<std::string>& values() const { return values_; }
    std::size_t longest() const { return values_.empty() ? 0 : values_.front().size(); }

private:
    std::vector<std::string> values_;
};

// `text` with every occurrence of each value replaced by the mask.
std::string mask_values(std::string_view text, const SecretValues& secrets);
// The same for host text; anything else is turned into its text form first.
py::str mask_values(py::handle text, const SecretValues& secrets);

// Masks a stream fed in pieces: a value split between two pieces is still
// found. Each call appends what is final so far to `out`.
class StreamMasker {
public:
    explicit StreamMasker(const SecretValues& secrets) : secrets_(secrets) {}
    void feed(std::string_view piece, std::string& out);
    void finish(std::string& out);

private:
    void scan(bool final, std::string& out);
    const SecretValues& secrets_;
    std::string pending_;
};

}  // namespace tidyrig::core
