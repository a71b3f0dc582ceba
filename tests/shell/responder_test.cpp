#include "shell/invoke.h"

#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

using namespace zephrin::shell;

namespace {

class TextSink final : public ResponseSink {
public:
    void settle(uint64_t, bool ok, JsonText value) override
    {
        answers.push_back({ ok, value.base64, std::move(value.text), value.held ? value.held->base64 : "-" });
    }
    struct Answer {
        bool ok;
        bool base64;
        std::string text;
        // The held reads' Base64, or "-" for none.
        std::string held = "-";
        bool operator==(Answer const&) const = default;
    };
    std::vector<Answer> answers;
};

} // namespace

// A value of bytes reaches a page in the form its call asked for: Base64 as it is for a
// bridge that decodes it, the numbers for every other page.
TEST(Responder, a_value_of_bytes_reaches_the_sink_in_the_form_the_call_asked_for)
{
    auto sink = std::make_shared<TextSink>();
    Responder(sink, 1, BytesForm::Base64).resolve({ "AAEC/w==", {}, true });
    Responder(sink, 2, BytesForm::Numbers).resolve({ "AAEC/w==", {}, true });
    Responder(sink, 3).resolve({ "", {}, true });
    Responder(sink, 4).resolve({ "[1]" });
    std::vector<TextSink::Answer> const expected = {
        { true, true, "AAEC/w==" },
        { true, false, "[0,1,2,255]" },
        { true, false, "[]" },
        { true, false, "[1]" },
    };
    EXPECT_EQ(sink->answers, expected);
}

// Reads of a body sent ahead with an answer reach only a sink whose page keeps them: any
// other would write the answer alone, and the page would never see those bytes.
TEST(Responder, held_reads_reach_only_a_sink_whose_page_keeps_them)
{
    auto sink = std::make_shared<TextSink>();
    auto with_held = [] {
        JsonText value { "{\"rid\":2}" };
        value.held = JsonText::HeldReads { 2, "aGk=", true, std::nullopt };
        return value;
    };
    Responder(sink, 1, BytesForm::Base64, true).resolve(with_held());
    Responder(sink, 2, BytesForm::Base64).resolve(with_held());
    Responder(sink, 3, BytesForm::Numbers).resolve(with_held());
    std::vector<TextSink::Answer> const expected = {
        { true, false, "{\"rid\":2}", "aGk=" },
        { true, false, "{\"rid\":2}", "-" },
        { true, false, "{\"rid\":2}", "-" },
    };
    EXPECT_EQ(sink->answers, expected);
}
