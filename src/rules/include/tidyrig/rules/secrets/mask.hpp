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

// The values to mask, longest first, without empty or repeated ones. Each
// value is held in two forms. In Python texts it is found as Python holds it
// (a byte of the command line that is not UTF-8 stays its surrogate escape);
// in byte streams (files, archives) as Python writes it to the operating
// system (`os.fsencode`: UTF-8, a surrogate escape as the byte it stands for).
class SecretValues {
public:
    SecretValues() = default;
    // Adds UTF-8 text, the same in both forms.
    void add(std::string value);
    // Adds the text of a Python value; none and non-text values add nothing.
    void add(py::handle value);
    bool empty() const { return bytes_.empty(); }
    // The byte-stream forms, longest first.
    const std::vector<std::string>& values() const { return bytes_; }
    std::size_t longest() const { return bytes_.empty() ? 0 : bytes_.front().size(); }
    // The Python-text forms (UTF-8, a lone surrogate as its three bytes),
    // longest first.
    const std::vector<std::string>& text_values() const { return texts_; }

private:
    std::vector<std::string> bytes_;
    std::vector<std::string> texts_;
};

// The bytes `text` with every occurrence of each value (in its byte-stream
// form) replaced by the mask.
std::string mask_values(std::string_view text, const SecretValues& secrets);
// The same for Python text, any character included (a lone surrogate too);
// anything else is turned into its text form first. `text` itself when
// nothing is masked.
py::str mask_values(py::handle text, const SecretValues& secrets);

// Masks a byte stream fed in pieces: a value split between two pieces is
// still found. Each call appends what is final so far to `out`.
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
