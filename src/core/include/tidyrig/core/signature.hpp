// Parameter lists of Python-callable C++ bodies, and the binding of a call's
// arguments to them. Plain C++: no Python objects, so the rules (and the exact
// wording of Python's argument errors) can be tested on their own.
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
    enum class Source { Default, Positional, Keyword };
    Source source = Source::Default;
    std::size_t index = 0;  // into the positional arguments or the keyword names
};

struct Binding {
    std::vector<Slot> slots;                  // one per named parameter (not *args / **kwargs)
    std::size_t first_extra_positional = 0;   // positional arguments from here on go to *args
    std::vector<std::size_t> extra_keywords;  // keyword indexes that go to **kwargs
};

// Why a call could not be bound. The two keyword faults name the keyword
// (its index among the call's keywords), so that the caller can show it as
// Python does, from the keyword's own text.
struct BindFailure {
    enum class Kind { None, UnexpectedKeyword, MultipleValues, Other };
    Kind kind = Kind::None;
    std::size_t keyword = 0;
    std::string text;  // the whole TypeError text for Other; for the keyword faults, only its start "name()"
};

// Finds the named parameter (index as in Binding::slots) that the call's
// keyword `k` names, or kNoParam.
inline constexpr std::size_t kNoParam = static_cast<std::size_t>(-1);
using KeywordMatcher = std::size_t (*)(const void* context, std::size_t k);

class Signature {
public:
    // `spec` is a Python parameter list: "self, device, *, limit=None, **kwargs";
    // "/" ends the positional-only ones, as in Python ("cls, /, **kwargs": a
    // keyword `cls` then goes to **kwargs).
    // `qualname` names the callable in error texts, as Python does ("Class.method").
    Signature(std::string qualname, const std::string& spec);

    const std::string& qualname() const { return qualname_; }
    std::string name() const;  // last component of the qualified name
    const std::vector<Param>& params() const { return params_; }
    // Index among the named parameters (as in Binding::slots) of the one a
    // keyword `name` binds to, or nullopt (positional-only ones never do).
    std::optional<std::size_t> index_of(const std::string& name) const;
    bool has_var_positional() const;
    bool has_var_keyword() const;

    // "(self, device, *, limit=None, **kwargs)": the form Python reads as a
    // callable's text signature.
    std::string text_signature() const;

    // The positional-only parameters that `keywords` name, in parameter
    // order: what Python names when such a keyword finds no **kwargs.
    std::vector<std::string> positional_only_keywords(const std::vector<std::string>& keywords) const;

    // Binds `npos` positional arguments and the given keyword names. On a bad
    // call returns Python's TypeError text in `error` instead.
    std::optional<Binding> bind(std::size_t npos, const std::vector<std::string>& keywords, std::string& error) const;

    // The same without allocation on success: `slots` has one entry per named
    // parameter; keywords are found through `match`, and those that name no
    // parameter go to **kwargs (the caller finds them again as the ones
    // `match` does not place). Returns false with `failure` set on a bad call.
    bool bind(std::size_t npos, std::size_t nkeywords, KeywordMatcher match, const void* context, Slot* slots,
              BindFailure& failure) const;
    std::size_t named_count() const { return named_.size(); }
    std::size_t positional_count() const { return argcount_; }
    // The first named parameters, which only a position gives a value.
    std::size_t positional_only_count() const { return posonly_; }

private:
    std::string qualname_;
    std::vector<Param> params_;       // in declaration order, *args/**kwargs included
    std::vector<std::size_t> named_;  // indexes into params_ of the named parameters
    std::size_t argcount_ = 0;        // positional parameters (positional-only ones included)
    std::size_t posonly_ = 0;         // ... of which are positional-only
    std::size_t defcount_ = 0;        // ... of which have defaults
    bool var_positional_ = false;
    bool var_keyword_ = false;
};

}  // namespace tidyrig::core
