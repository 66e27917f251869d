// The URL rule reads a text once: for every shape of text its time grows
// with the length, not with its square. Each shape is a short item repeated
// (the forms that made a rule re-read the rest of the text from each place a
// password could start); eight times the text may take a few times eight
// times as long, never the sixty-four times a second read per item costs. The
// bound is relative, so it holds in any build.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "tidyrig/rules/secrets/url_passwords.hpp"

namespace core = tidyrig::core;

namespace {

constexpr std::size_t kSmall = 8 * 1024;
constexpr std::size_t kLarge = 8 * kSmall;

struct Shape {
    const char* name;
    const char* item;  // repeated to the length
    const char* last;  // after it
};

void PrintTo(const Shape& shape, std::ostream* out) { *out << shape.name; }

std::string text_of(const Shape& shape, std::size_t length) {
    const std::string item(shape.item);
    std::string text;
    text.reserve(length + item.size());
    while (text.size() < length) text += item;
    return text + shape.last;
}

// Seconds the rule takes over the text (best of three: a busy machine only
// ever makes a round slower).
double seconds(const std::string& text) {
    double best = 1e9;
    for (int round = 0; round < 3; ++round) {
        const auto start = std::chrono::steady_clock::now();
        const std::string masked = core::mask_url_passwords(text);
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        EXPECT_FALSE(masked.empty());
        best = std::min(best, took.count());
    }
    return best;
}

class UrlRuleGrowth : public ::testing::TestWithParam<Shape> {};

TEST_P(UrlRuleGrowth, IsLinearInTheLength) {
    const double small = seconds(text_of(GetParam(), kSmall));
    const double large = seconds(text_of(GetParam(), kLarge));
    // 8 times the text: 24 times the time at most, and 20 ms for the timer
    EXPECT_LT(large, 24 * small + 0.02) << "small: " << small << " s, large: " << large << " s";
}

const char* const kDigest = "@sha256:0f3a9c0f3a9c0f3a9c0f3a9c0f3a9c0f3a9c0f3a9c0f3a9c0f3a9c0f3a9cb7e1";

INSTANTIATE_TEST_SUITE_P(Shapes, UrlRuleGrowth,
                         ::testing::Values(Shape{"word_pairs_then_an_at_without_host", "a:b,", "@"},
                                           Shape{"word_pairs_in_two_kinds_of_quote", ",a:b'c:d", "@"},
                                           Shape{"word_pairs_beside_quoted_words", ",a:b'x", "@"},
                                           Shape{"word_pairs_in_json_quotes", "\\\"a:b,'a:b", "@"},
                                           Shape{"ports_then_a_path_far_on", "a:1,", "/@"},
                                           Shape{"user_infos_without_hosts", ";a:b@", ""},
                                           Shape{"assignments_without_hosts", "=a:b@", ""},
                                           Shape{"word_pairs_then_a_digest", "a:b,", kDigest},
                                           Shape{"plain_words", "state=up count=3 ", ""},
                                           Shape{"passwords_with_hosts", "u:pw@proxy:3128 ", ""}),
                         [](const ::testing::TestParamInfo<Shape>& row) { return std::string(row.param.name); });

// A long text whose user-info comes last is still read to its end.
TEST(UrlRule, MasksAPasswordAfterALongText) {
    std::string text;
    while (text.size() < kLarge) text += "a:b,c:d'e:f ";
    EXPECT_EQ(core::mask_url_passwords(text + "build:Kq7-pw@proxy.lab:3128"), text + "build:******@proxy.lab:3128");
    EXPECT_EQ(core::mask_url_passwords(text + "https://svc:Kq7-pw@h.test/x"), text + "https://svc:******@h.test/x");
}

}  // namespace
