#include "agent/provider/stream_accumulator.h"

#include "agent/text/text.h"

#include <fmt/format.h>
#include <utility>

namespace zephrin::agent {

namespace {

    constexpr std::string_view OPEN_TAG = "<think>";
    constexpr std::string_view CLOSE_TAG = "</think>";

    // The text without white space and byte-order marks at its start.
    std::string_view trim_start(std::string_view text)
    {
        auto trimmed = trim(text);
        if (trimmed.empty())
            return trimmed;
        return text.substr(static_cast<size_t>(trimmed.data() - text.data()));
    }

    // The longest end of the text that is a proper beginning of the tag.
    size_t partial_tag_at_end(std::string_view text, std::string_view tag)
    {
        for (size_t length = std::min(text.size(), tag.size() - 1); length > 0; --length) {
            if (text.ends_with(tag.substr(0, length)))
                return length;
        }
        return 0;
    }

} // namespace

SplitParts think_splitter_push(ThinkSplitter& think, std::string chunk)
{
    SplitParts parts;
    if (think.decided && !think.in_think && think.buffer.empty()) {
        parts.text = std::move(chunk);
        return parts;
    }
    if (think.buffer.empty())
        think.buffer = std::move(chunk);
    else
        think.buffer += chunk;
    while (true) {
        if (!think.decided) {
            auto start = trim_start(think.buffer);
            if (start.empty())
                return parts; // a reply that begins with white space waits for more
            // The tag is judged on at most its own length in UTF-16 units.
            auto head = truncate_utf16(start, OPEN_TAG.size());
            if (head == OPEN_TAG) {
                think.in_think = true;
                think.decided = true;
                think.buffer = std::string(start.substr(OPEN_TAG.size()));
                continue;
            }
            if (head.size() == start.size() && head.size() < OPEN_TAG.size() && OPEN_TAG.starts_with(head))
                return parts; // "<thi": nothing is handed on until more arrives
            think.decided = true;
            continue;
        }
        if (think.in_think) {
            auto close = think.buffer.find(CLOSE_TAG);
            if (close != std::string::npos) {
                parts.reasoning.append(think.buffer, 0, close);
                think.buffer.erase(0, close + CLOSE_TAG.size());
                think.in_think = false;
                continue;
            }
            size_t keep = partial_tag_at_end(think.buffer, CLOSE_TAG);
            parts.reasoning.append(think.buffer, 0, think.buffer.size() - keep);
            // The held start of a tag goes into a buffer of its own size: a long piece's
            // buffer is not kept for the rest of the reply.
            think.buffer = think.buffer.substr(think.buffer.size() - keep);
            return parts;
        }
        // The buffer itself becomes the text, and the splitter keeps none of its size.
        parts.text = std::exchange(think.buffer, {});
        return parts;
    }
}

void stream_emit_split(StreamAccumulator& stream, SplitParts const& parts)
{
    if (!parts.reasoning.empty())
        stream_add_reasoning(stream, parts.reasoning);
    if (!parts.text.empty()) {
        stream.content_text += parts.text;
        auto visible = text_tool_call_filter_push(stream.filter, parts.text);
        if (!visible.empty() && stream.callbacks.on_text_delta)
            stream.callbacks.on_text_delta(visible);
        stream_check_repetition(stream, parts.text, false);
    }
}

void stream_add_reasoning(StreamAccumulator& stream, std::string_view text)
{
    if (text.empty())
        return;
    stream.reasoning_text += text;
    if (stream.callbacks.on_reasoning_delta)
        stream.callbacks.on_reasoning_delta(text);
    stream_check_repetition(stream, text, true);
}

void stream_check_repetition(StreamAccumulator& stream, std::string_view text, bool is_reasoning)
{
    auto hit = repetition_detector_push(is_reasoning ? stream.reasoning_detector : stream.text_detector, text);
    if (!hit || stream.repetition_stopped)
        return;
    stream.repetition_stopped = true;
    std::string_view label = is_reasoning ? "reasoning" : "text";
    stream.repetition_message = hit->detail.empty()
        ? fmt::format("Model {} stopped after a repetition loop was detected.", label)
        : fmt::format("Model {} stopped after a repetition loop was detected: {}", label, hit->detail);
    if (stream.callbacks.on_repetition)
        stream.callbacks.on_repetition(*hit, is_reasoning);
}

void stream_flush_think(StreamAccumulator& stream)
{
    auto held = std::exchange(stream.think.buffer, {});
    if (held.empty())
        return;
    if (stream.think.in_think)
        stream_emit_split(stream, { .reasoning = std::move(held), .text = {} });
    else
        stream_emit_split(stream, { .reasoning = {}, .text = std::move(held) });
}

void stream_flush_filter(StreamAccumulator& stream)
{
    auto rest = std::exchange(stream.filter.pending, {}) + std::exchange(stream.filter.captured, {});
    if (!rest.empty() && stream.callbacks.on_text_delta)
        stream.callbacks.on_text_delta(rest);
}

std::string stream_take_trimmed(std::string& text)
{
    auto taken = std::exchange(text, {});
    auto kept = trim(taken);
    if (kept.empty()) {
        taken.clear();
        return taken;
    }
    auto const start = static_cast<size_t>(kept.data() - taken.data());
    taken.resize(start + kept.size());
    taken.erase(0, start);
    return taken;
}

} // namespace zephrin::agent
