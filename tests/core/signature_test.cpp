// Argument binding must give Python's own TypeError texts, word for word,
// since plug-in authors see them exactly as they would for a Python function.
#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>

#include "tidyrig/core/signature.hpp"

using tidyrig::core::Binding;
using tidyrig::core::Signature;
using tidyrig::core::Slot;

namespace {

// Binds `npos` positionals plus the keywords named, expects the binding to fail, and hands back
// the text bind wrote into `error`; if bind succeeds, the check here fails and the caller's
// comparison shows whatever text was left.
std::string bind_error(const Signature& sig, std::size_t npos, const std::vector<std::string>& kws) {
    std::string error;
    const auto b = sig.bind(npos, kws, error);
    EXPECT_FALSE(b.has_value());
    return error;
}

}  // namespace

// The text signature is the parameter list as given, in parentheses: defaults, `*`, `/`, *args and
// **kwargs keep their places and spelling, and an empty list gives "()".
TEST(Signature, TextSignature) {
    EXPECT_EQ(Signature("f", "").text_signature(), "()");
    EXPECT_EQ(Signature("f", "etype, value, tb, limit=None, chain=True, skip_pred=None").text_signature(),
              "(etype, value, tb, limit=None, chain=True, skip_pred=None)");
    EXPECT_EQ(Signature("C.m", "self, *args, file_=None, line=None, **kwargs").text_signature(),
              "(self, *args, file_=None, line=None, **kwargs)");
    EXPECT_EQ(Signature("C.m", "self, *, topology_name=None, **kwargs").text_signature(),
              "(self, *, topology_name=None, **kwargs)");
    EXPECT_EQ(Signature("f", "*, testbed=None").text_signature(), "(*, testbed=None)");
    EXPECT_EQ(Signature("C.m", "cls, /, *args, **kwargs").text_signature(), "(cls, /, *args, **kwargs)");
    EXPECT_EQ(Signature("f", "a, b=1, /").text_signature(), "(a, b=1, /)");
}

// Each string puts `/` where Python refuses it: first, twice, after a bare `*`, after *args and
// after **kwargs; every one must be rejected with invalid_argument, and the streamed string names
// any that was not.
TEST(Signature, SlashOnlyAfterPositionalParameters) {
    for (const char* bad : {"/, a", "a, /, /", "*, a, /", "*args, /", "a, **kwargs, /"})
        EXPECT_THROW(Signature("f", bad), std::invalid_argument) << bad;
}

// self is positional-only, so a keyword spelled "self" does not clash with it: self binds from
// position 0, `a` from keyword 1, and keyword 0 goes to **kwargs, as the list {0} shows. index_of
// finds only names a keyword can reach, so it has nothing for self and gives 1 for `a`.
TEST(Signature, KeywordNamedAsAPositionalOnlyParameterGoesToKwargs) {
    Signature sig("f", "self, /, a=None, **kwargs");
    std::string error;
    const auto b = sig.bind(1, {"self", "a"}, error);
    ASSERT_TRUE(b.has_value()) << error;
    EXPECT_EQ(b->slots[0].source, Slot::Source::Positional);
    EXPECT_EQ(b->slots[1].source, Slot::Source::Keyword);
    EXPECT_EQ(b->extra_keywords, (std::vector<std::size_t>{0}));
    EXPECT_FALSE(sig.index_of("self").has_value());
    EXPECT_EQ(sig.index_of("a"), 1u);
}

// A keyword slot's index is the keyword's place in the call's list, not in the signature: "d" is
// keyword 0 and fills slot 3, "b" is keyword 1 and fills slot 1. The one positional fills `a`, and
// `c`, named by nobody, takes its default.
TEST(Signature, BindsPositionalKeywordAndDefaults) {
    Signature sig("f", "a, b, c=1, *, d=2");
    std::string error;
    const auto b = sig.bind(1, {"d", "b"}, error);
    ASSERT_TRUE(b.has_value()) << error;
    EXPECT_EQ(b->slots[0].source, Slot::Source::Positional);
    EXPECT_EQ(b->slots[1].source, Slot::Source::Keyword);
    EXPECT_EQ(b->slots[1].index, 1u);
    EXPECT_EQ(b->slots[2].source, Slot::Source::Default);
    EXPECT_EQ(b->slots[3].source, Slot::Source::Keyword);
    EXPECT_EQ(b->slots[3].index, 0u);
}

// Of three positionals, self takes position 0, so *args begins at 1; of keywords x, file_ and y,
// file_ binds its own parameter while x and y, at indexes 0 and 2, go to **kwargs.
TEST(Signature, ExtrasGoToStarArgsAndKwargs) {
    Signature sig("f", "self, *args, file_=None, **kwargs");
    std::string error;
    const auto b = sig.bind(3, {"x", "file_", "y"}, error);
    ASSERT_TRUE(b.has_value()) << error;
    EXPECT_EQ(b->first_extra_positional, 1u);
    EXPECT_EQ(b->extra_keywords, (std::vector<std::size_t>{0, 2}));
}

// A row of the error table: a parameter list, a call of `npos` positionals with the keywords
// named, and the exact message bind must produce.
struct ErrorCase {
    const char* name;  // the case's name in test listings
    const char* params;
    std::size_t npos;
    std::vector<std::string> keywords;
    const char* message;
};

// Shown instead of the case's bytes wherever GoogleTest prints a parameter.
void PrintTo(const ErrorCase& c, std::ostream* out) { *out << c.name; }

class SignatureErrors : public ::testing::TestWithParam<ErrorCase> {};

// Every case binds against a signature named format_exception, which is why each expected message
// begins with that name.
TEST_P(SignatureErrors, MatchPythonText) {
    const auto& c = GetParam();
    EXPECT_EQ(bind_error(Signature("format_exception", c.params), c.npos, c.keywords), c.message);
}

// Wording rules the cases pin down: three missing names read 'a', 'b', and 'd', two read 'value'
// and 'tb', and positional-only names passed by keyword share one pair of quotes, 'a, b'. The last
// lambda names each generated test after its case's name field.
INSTANTIATE_TEST_SUITE_P(
    PythonTexts, SignatureErrors,
    ::testing::Values(
        ErrorCase{"missing_one",
                  "etype, value, tb, limit=None, chain=True, skip_pred=None",
                  2,
                  {},
                  "format_exception() missing 1 required positional argument: 'tb'"},
        ErrorCase{"missing_two",
                  "etype, value, tb, limit=None",
                  1,
                  {},
                  "format_exception() missing 2 required positional arguments: 'value' and 'tb'"},
        ErrorCase{"missing_three",
                  "a, b, c, d",
                  0,
                  {"c"},
                  "format_exception() missing 3 required positional arguments: 'a', 'b', and 'd'"},
        ErrorCase{"too_many_of_range",
                  "etype, value, tb, limit=None, chain=True, skip_pred=None",
                  7,
                  {},
                  "format_exception() takes from 3 to 6 positional arguments but 7 were given"},
        ErrorCase{"too_many_for_one", "self", 2, {}, "format_exception() takes 1 positional argument but 2 were given"},
        ErrorCase{"too_many_for_none", "", 1, {}, "format_exception() takes 0 positional arguments but 1 was given"},
        ErrorCase{"too_many_with_keyword_only",
                  "a, *, k",
                  2,
                  {"k"},
                  "format_exception() takes 1 positional argument but 2 positional arguments (and 1 keyword-only "
                  "argument) were given"},
        ErrorCase{"unexpected_keyword", "a, b", 1, {"x"}, "format_exception() got an unexpected keyword argument 'x'"},
        ErrorCase{"multiple_values",
                  "etype, value",
                  1,
                  {"etype"},
                  "format_exception() got multiple values for argument 'etype'"},
        ErrorCase{"missing_keyword_only",
                  "a, *, k, m=1, n",
                  1,
                  {},
                  "format_exception() missing 2 required keyword-only arguments: 'k' and 'n'"},
        ErrorCase{"positional_only_by_keyword",
                  "a, b, /, c",
                  0,
                  {"c", "b", "x", "a"},
                  "format_exception() got some positional-only arguments passed as keyword arguments: 'a, b'"},
        ErrorCase{"positional_only_missing",
                  "a, /, b",
                  0,
                  {"b"},
                  "format_exception() missing 1 required positional argument: 'a'"},
        // Python reports keyword trouble before a wrong positional count.
        ErrorCase{
            "keyword_before_count", "a", 3, {"zz"}, "format_exception() got an unexpected keyword argument 'zz'"}),
    [](const ::testing::TestParamInfo<ErrorCase>& param_info) { return std::string(param_info.param.name); });
