// Parameter lists of Python-callable C++ bodies, and the binding of a call's
// arguments to them. Plain C++: no Python objects, so the rules (and the exact
// wording of the host's argument errors) can be tested on their own.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tidyrig::core {

struct Param {
    enum class Kind { PositionalOrKeyword, VarPositional, KeywordOnly, VarKeyword };
    std::string name;
    Kind kind = Kind::PositionalOrKeyword;
    std::optional<std::string> default_text;  // Python literal text, when the parameter has a default
};

// Where one parameter's value comes from after binding.
struct Slot {
    enum class Source { Positional, Keyword, Default };
    Source source = Source::Default;
    std::size_t index = 0;  // into the positional arguments or the keyword names
};

struct Binding {
    std::vector<Slot> slots;                  // one per named parameter (not *args / **kwargs)
    std::size_t first_extra_positional = 0;   // positional arguments from here on go to *args
    std::vector<std::size_t> extra_keywords;  // keyword indexes that go to **kwargs
};

class Signature {
public:
    // `spec` is a Python parameter list: "self, device, *, limit=None, **kwargs".
    // `qualname` names the callable in error texts, as the host does ("Class.method").
    Signature(std::string qualname, const std::string& spec);

    const std::string& qualname() const { return qualname_; }
    std::string name() const;  // last component of the qualified name
    const std::vector<Param>& params() const { return params_; }
    // Index among the named parameters (as in Binding::slots), or nullopt.
    std::optional<std::size_t> index_of(const std::string& name) const;
    bool has_var_positional() const;
    bool has_var_keyword() const;

    // "(self, device, *, limit=None, **kwargs)": the form the host reads as a
    // callable's text signature.
    std::string text_signature() const;

    // Binds `npos` positional arguments and the given keyword names. On a bad
    // call returns the host's TypeError text in `error` instead.
    std::optional<Binding> bind(std::size_t npos, const std::vector<std::string>& keywords, std::string& error) const;

private:
    std::string qualname_;
    std::vector<Param> params_;       // in declaration order, *args/**kwargs included
    std::vector<std::size_t> named_;  // indexes into params_ of the named parameters
};

}  // namespace tidyrig::core
