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
        answers.push_back({ ok, value.base64, std::move(value.text) });
    }
    struct Answer {
        bool ok;
        bool base64;
        std::string text;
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
