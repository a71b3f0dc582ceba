#include "base/text/url.h"

#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace zephrin;

namespace {

nlohmann::json load_cases()
{
    std::ifstream in(ZEPHRIN_SOURCE_DIR "/tests/base/text/url_oracle/cases.json");
    return nlohmann::json::parse(in).at("cases");
}

// The fields node's URL shows, from our parse.
nlohmann::json describe(Url const& url)
{
    return {
        { "href", url.serialize() },
        { "protocol", url.scheme() + ":" },
        { "username", url.username() },
        { "password", url.password() },
        { "hostname", url.host_text() },
        { "port", url.port() ? std::to_string(*url.port()) : std::string() },
        { "pathname", url.pathname() },
        { "search", url.search() },
        { "hash", url.hash() },
    };
}

// Inputs where node 20 departs from the standard and we follow the standard.
struct Divergence {
    char const* input;
    char const* href; // empty when the standard makes the input fail
    char const* reason;
};

constexpr Divergence DIVERGENCES[] = {
    // "Shorten the path, then append an empty segment unless c is a slash": node
    // drops the segment when there was nothing to shorten.
    { "foo://h/..", "foo://h/", "a trailing \"..\" leaves an empty segment" },
    { "foo:/..", "foo:/", "a trailing \"..\" leaves an empty segment" },
    // UTS 46 checks the Bidi rule for every label of a domain with right-to-left
    // text; a label of European digits alone fails it. Node's IDNA skips the rule.
    { "http://\u0661\u0662.\u06f1/", "", "Bidi rule of a right-to-left domain" },
};

Divergence const* divergence_for(std::string const& input)
{
    for (auto const& divergence : DIVERGENCES) {
        if (input == divergence.input)
            return &divergence;
    }
    return nullptr;
}

} // namespace

TEST(UrlOracle, known_divergences_from_node_follow_the_standard)
{
    for (auto const& divergence : DIVERGENCES) {
        auto parsed = Url::parse(divergence.input);
        if (*divergence.href == '\0') {
            EXPECT_FALSE(parsed) << divergence.input << ": " << divergence.reason;
        } else {
            ASSERT_TRUE(parsed) << divergence.input;
            EXPECT_EQ(parsed->serialize(), divergence.href) << divergence.reason;
        }
    }
}

// Every input of the table, generated from node's `new URL()`, parses to the same
// parts, and fails exactly where node throws.
TEST(UrlOracle, every_case_matches_node)
{
    auto cases = load_cases();
    ASSERT_GT(cases.size(), 300u);
    int mismatches = 0;
    for (auto const& entry : cases) {
        auto input = entry.at("input").get<std::string>();
        if (divergence_for(input))
            continue;
        auto parsed = Url::parse(input);
        if (entry.value("failure", false)) {
            if (parsed) {
                ++mismatches;
                ADD_FAILURE() << "input " << nlohmann::json(input) << " should fail, parsed as " << parsed->serialize();
            }
            continue;
        }
        if (!parsed) {
            ++mismatches;
            ADD_FAILURE() << "input " << nlohmann::json(input) << " failed with " << parsed.error().message
                          << ", node gives " << entry.at("href");
            continue;
        }
        auto expected = entry;
        expected.erase("input");
        auto actual = describe(*parsed);
        if (actual != expected) {
            ++mismatches;
            ADD_FAILURE() << "input " << nlohmann::json(input) << "\n  ours: " << actual.dump()
                          << "\n  node: " << expected.dump();
        }
    }
    EXPECT_EQ(mismatches, 0);
}
