/*
 * Finds tool calls that a model wrote as markup in its reply text, hides them while the reply
 * streams and turns them into structured calls at its end. While pieces arrive, the filter lets
 * text through until the marker search hits, then collects the remainder of the reply. The parser
 * works on the complete text: it cuts everything from the first marker into blocks, gives each
 * block to the JSON or the function reader, and both look the name up among the offered tools and
 * produce arguments as JSON text. Filter and parser share no state, only the marker search, so
 * both place the start of the markup at the same byte.
 */
#include "agent/provider/text_tool_calls.h"

#include "agent/text/text.h"
#include "base/error.h"
#include "base/json/json_text.h"
#include "base/json/strict_json.h"
#include "base/text/unicode.h"
#include "base/text/uuid.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <utility>

namespace zephrin::agent {

namespace {

    // Markers are matched byte for byte and case matters. FUNCTION_OPEN stops at the equals sign
    // because the name follows it; the filter's tail check depends on the lengths of both opening
    // markers.
    constexpr std::string_view TOOL_CALL_OPEN = "<tool_call>";
    constexpr std::string_view TOOL_CALL_CLOSE = "</tool_call>";
    constexpr std::string_view FUNCTION_OPEN = "<function=";
    constexpr std::string_view FUNCTION_CLOSE = "</function>";
    constexpr std::string_view PARAMETER_CLOSE = "</parameter>";

    // RE2's \s is ASCII only; the markup's names end at any Unicode White_Space.
#define WHITE_SPACE R"(\t\n\x{0B}\f\r \x{85}\x{A0}\x{1680}\x{2000}-\x{200A}\x{2028}\x{2029}\x{202F}\x{205F}\x{3000})"

    // RE2 would log a pattern that fails to compile; here the VERIFY after each construction
    // reports it instead.
    RE2::Options quiet()
    {
        RE2::Options options;
        options.set_log_errors(false);
        return options;
    }

    // Compiled on the first call and kept; initialization of a local static is thread-safe, so
    // streams can share it. The group captures the name, and ">" must follow it directly:
    // "<function=read>" gives "read", while "<function=read >" does not match.
    RE2 const& opening_pattern()
    {
        static RE2 const re("^<function=([^>" WHITE_SPACE "]+)>", quiet());
        VERIFY(re.ok());
        return re;
    }

    // Here "$" means the end of the whole input, not of a line, so a "</function>" with more text
    // after it, such as one quoted inside a parameter value, is not taken for the closing tag.
    RE2 const& closing_pattern()
    {
        static RE2 const re("</function>[" WHITE_SPACE "]*$", quiet());
        VERIFY(re.ok());
        return re;
    }

    RE2 const& parameter_pattern()
    {
        static RE2 const re("<parameter=([^>" WHITE_SPACE "]+)>", quiet());
        VERIFY(re.ok());
        return re;
    }

#undef WHITE_SPACE

    // The result points into the same bytes as the piece, so it is valid only while the matched
    // text is.
    std::string_view view(re2::StringPiece piece) { return { piece.data(), piece.size() }; }

    constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

    // Only the blank at the front is looked at, so a text with many blocks and a long
    // blank end is still walked once.
    std::string_view trim_start(std::string_view text)
    {
        // Walks whole UTF-8 characters, since white space may take several bytes. The byte-order
        // mark is compared separately because it is not Unicode white space.
        while (!text.empty()) {
            size_t length = unicode::utf8_step(text).length;
            auto character = text.substr(0, length);
            if (character != BYTE_ORDER_MARK && !unicode::trim_white_space(character).empty())
                break;
            text.remove_prefix(length);
        }
        return text;
    }

    // Names must match exactly, and the first of two tools with the same name wins. The pointer
    // refers into the caller's span.
    ToolSchema const* find_tool(std::span<ToolSchema const> tools, std::string_view name)
    {
        for (auto const& tool : tools) {
            if (tool.name == name)
                return &tool;
        }
        return nullptr;
    }

    // Takes arguments that are already finished JSON text; nothing here checks or quotes them.
    records::ToolCall make_call(std::string_view name, std::string arguments)
    {
        return records::ToolCall {
            .id = "call_" + random_uuid_v4(), .name = std::string(name), .arguments = std::move(arguments)
        };
    }

    // {"name": ..., "arguments"|"parameters": object or text holding one}
    std::optional<records::ToolCall> json_block_call(std::string_view block, std::span<ToolSchema const> tools)
    {
        auto parsed = json::parse_text(block);
        if (!parsed || !parsed->is_object())
            return std::nullopt;
        auto name = parsed->find("name");
        if (name == parsed->end() || !name->is_string())
            return std::nullopt;
        auto const* tool = find_tool(tools, name->get_ref<std::string const&>());
        if (!tool)
            return std::nullopt;

        // A null member counts as absent, so {"name":"read","arguments":null,"parameters":{...}}
        // falls through to "parameters". The pointer refers into `parsed` and must not outlive it.
        auto member = [&](char const* key) -> Json const* {
            auto it = parsed->find(key);
            if (it == parsed->end() || it->is_null())
                return nullptr;
            return &*it;
        };
        Json const* arguments = member("arguments");
        if (!arguments)
            arguments = member("parameters");
        // A call that names a tool but gives no arguments is still a call, with an empty object.
        if (!arguments)
            return make_call(tool->name, "{}");
        if (arguments->is_object())
            return make_call(tool->name, json::to_text(*arguments));
        if (!arguments->is_string())
            return std::nullopt;
        // Arguments may be JSON encoded a second time, as in "arguments":"{\"path\":\"src\"}". The
        // inner text must itself be an object; a list or a bare number refuses the block.
        auto inner = json::parse_text(arguments->get_ref<std::string const&>());
        if (!inner || !inner->is_object())
            return std::nullopt;
        return make_call(tool->name, json::to_text(*inner));
    }

    // The "type" text the schema declares for a parameter, if any.
    std::optional<std::string_view> declared_type(Json const& schema, std::string_view parameter)
    {
        // Each missing or oddly shaped level gives nothing, and convert_value then treats the
        // parameter as text. That includes a "type" written as a list, such as ["integer","null"].
        if (!schema.is_object())
            return std::nullopt;
        auto properties = schema.find("properties");
        if (properties == schema.end() || !properties->is_object())
            return std::nullopt;
        auto entry = properties->find(std::string(parameter));
        if (entry == properties->end() || !entry->is_object())
            return std::nullopt;
        auto type = entry->find("type");
        if (type == entry->end() || !type->is_string())
            return std::nullopt;
        // A view into the schema's own string, so the schema must stay alive and unchanged while
        // the type is in use.
        return std::string_view(type->get_ref<std::string const&>());
    }

    // A decimal number: optional sign, digits with an optional fraction (at least one
    // digit in all), optional exponent. Nothing when the text is not one or its value
    // is not finite.
    std::optional<double> parse_decimal(std::string_view text)
    {
        size_t at = 0;
        // Moves `at` past a run of digits and returns how many there were, so zero tells the
        // caller that none stood there.
        auto digits = [&] {
            size_t start = at;
            while (at < text.size() && text[at] >= '0' && text[at] <= '9')
                ++at;
            return at - start;
        };
        bool negative = false;
        if (at < text.size() && (text[at] == '+' || text[at] == '-'))
            negative = text[at++] == '-';
        size_t mantissa_start = at;
        size_t whole_digits = digits();
        size_t fraction_digits = 0;
        if (at < text.size() && text[at] == '.') {
            ++at;
            fraction_digits = digits();
        }
        // ".5" and "5." pass, while ".", "-" and an empty text are refused. The digit required
        // here also guarantees that text[0] exists further down.
        if (whole_digits + fraction_digits == 0)
            return std::nullopt;
        std::string_view mantissa = text.substr(mantissa_start, at - mantissa_start);
        std::string_view exponent_digits;
        bool negative_exponent = false;
        if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
            ++at;
            if (at < text.size() && (text[at] == '+' || text[at] == '-'))
                negative_exponent = text[at++] == '-';
            size_t start = at;
            // An exponent mark needs digits after it: "1e" and "1e+" are refused.
            if (digits() == 0)
                return std::nullopt;
            exponent_digits = text.substr(start, at - start);
        }
        // Everything must be used up, which refuses "12px" as well as "inf" and "nan", words that
        // from_chars would accept.
        if (at != text.size())
            return std::nullopt;

        // from_chars takes no leading "+".
        std::string_view number = text.substr(text[0] == '+' ? 1 : 0);
        double value = 0;
        auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
        if (error == std::errc::result_out_of_range) {
            // Too large gives infinity (refused), too small gives zero; which one follows
            // from the decimal magnitude, far from zero either way.
            int64_t magnitude = 0;
            // The magnitude is the position of the first non-zero digit relative to the decimal
            // point, plus the exponent. "1e400" gives 1 + 400 = 401, too large; "0.001e-400" gives
            // -3 - 400 = -403, which becomes zero.
            size_t first = mantissa.find_first_of("123456789");
            size_t point = mantissa.find('.');
            if (point == std::string_view::npos)
                point = mantissa.size();
            magnitude = first < point ? static_cast<int64_t>(point - first) : -static_cast<int64_t>(first - point);
            int64_t exponent = 0;
            for (char digit : exponent_digits) {
                // The cap is applied after every digit, so an exponent of any length cannot
                // overflow: ten times 2^40 plus nine still fits easily in 64 bits.
                exponent = std::min<int64_t>(exponent * 10 + (digit - '0'), int64_t { 1 } << 40);
            }
            magnitude += negative_exponent ? -exponent : exponent;
            if (magnitude > 0)
                return std::nullopt;
            return negative ? -0.0 : 0.0;
        }
        if (error != std::errc() || end != number.data() + number.size() || !std::isfinite(value))
            return std::nullopt;
        return value;
    }

    // The JSON text of a raw parameter value, by the type the tool's schema declares.
    std::string convert_value(std::string_view raw, std::optional<std::string_view> type)
    {
        // Text that does not fit its declared type is not an error: the branches below fall
        // through to the quoted form at the end.
        std::string out;
        if (type == "integer" || type == "number") {
            if (auto value = parse_decimal(trim(raw))) {
                // Below 2^53 a double holds every whole number exactly and the cast is in range,
                // so "3.0" and "3e0" are both written as 3. Other values, such as 2.5, keep their
                // floating-point form.
                if (std::fabs(*value) < 9007199254740992.0 && *value == std::trunc(*value))
                    return std::to_string(static_cast<int64_t>(*value));
                return json::format_double(*value);
            }
        } else if (type == "boolean") {
            // Lower-casing turns "True" into true, which is already a JSON literal and needs no
            // quotes.
            auto word = unicode::to_lower(trim(raw));
            if (word == "true" || word == "false")
                return word;
        } else if (type == "object" || type == "array") {
            if (auto value = json::parse_text(raw))
                return json::to_text(*value);
        }
        // Quotes the raw text, not a trimmed one, so white space inside a text parameter survives.
        json::append_quoted(out, raw);
        return out;
    }

    // The text of a parameter region when "</parameter>" closes it: the value may stand
    // on a line of its own, so one line break on either side belongs to the markup.
    std::string_view strip_one_line_break(std::string_view value)
    {
        // Just one break goes from each side: "\n\nfoo\n" becomes "\nfoo". At the end CR LF has to
        // be tested before LF, or the carriage return would stay behind in the value.
        if (value.starts_with("\r\n"))
            value.remove_prefix(2);
        else if (value.starts_with("\n"))
            value.remove_prefix(1);
        if (value.ends_with("\r\n"))
            value.remove_suffix(2);
        else if (value.ends_with("\n"))
            value.remove_suffix(1);
        return value;
    }

    // <function=NAME><parameter=P>value</parameter>...</function>
    std::optional<records::ToolCall> function_block_call(std::string_view block, std::span<ToolSchema const> tools)
    {
        re2::StringPiece input(block.data(), block.size());
        re2::StringPiece name;
        // Consume moves `input` past the opening tag, so what remains starts right after its ">".
        if (!RE2::Consume(&input, opening_pattern(), &name))
            return std::nullopt;
        auto const* tool = find_tool(tools, view(name));
        if (!tool)
            return std::nullopt;

        std::string_view body = view(input);
        re2::StringPiece closing;
        // The closing tag is optional, so a block whose end never arrived can still be read. Both
        // pointers lie in the same text, and their difference is the body's length.
        if (closing_pattern().Match(input, 0, input.size(), RE2::UNANCHORED, &closing, 1))
            body = body.substr(0, static_cast<size_t>(closing.data() - input.data()));

        struct Tag {
            size_t start;
            size_t end;
            std::string_view name;
        };
        std::vector<Tag> tags;
        re2::StringPiece body_piece(body.data(), body.size());
        size_t position = 0;
        while (position < body.size()) {
            re2::StringPiece groups[2];
            // The search resumes at `position` within the same piece instead of on a shortened
            // one, which keeps all offsets relative to the body.
            if (!parameter_pattern().Match(body_piece, position, body.size(), RE2::UNANCHORED, groups, 2))
                break;
            size_t start = static_cast<size_t>(groups[0].data() - body.data());
            position = start + groups[0].size();
            tags.push_back({ start, position, view(groups[1]) });
        }
        // A function without parameters is valid only if its body is blank; loose text there
        // refuses the block.
        if (tags.empty()) {
            if (!trim(body).empty())
                return std::nullopt;
            return make_call(tool->name, "{}");
        }

        // A parameter given twice keeps its first place and takes its later value.
        std::vector<std::pair<std::string_view, std::string>> values;
        // Maps a name to its slot in `values`. The keys are views into the block, so no name is
        // copied for the lookup.
        std::unordered_map<std::string_view, size_t> index;
        for (size_t i = 0; i < tags.size(); ++i) {
            size_t region_end = i + 1 < tags.size() ? tags[i + 1].start : body.size();
            std::string_view region = body.substr(tags[i].end, region_end - tags[i].end);
            auto close = region.find(PARAMETER_CLOSE);
            // Without a closing tag the layout before the next tag cannot be told from the value,
            // so all surrounding white space goes.
            std::string_view raw
                = close == std::string_view::npos ? trim(region) : strip_one_line_break(region.substr(0, close));
            std::string value = convert_value(raw, declared_type(tool->parameters, tags[i].name));
            // For integers a=1, b=2, a=3 the third round finds slot 0 already taken and overwrites
            // it, giving {"a":3,"b":2}.
            auto [slot, inserted] = index.try_emplace(tags[i].name, values.size());
            if (inserted)
                values.emplace_back(tags[i].name, std::move(value));
            else
                values[slot->second].second = std::move(value);
        }

        std::string arguments = "{";
        for (size_t i = 0; i < values.size(); ++i) {
            if (i > 0)
                arguments += ',';
            // Only the name is quoted here; the value is JSON text from convert_value, and quoting
            // it again would turn numbers and objects into strings.
            json::append_quoted(arguments, values[i].first);
            arguments += ':';
            arguments += values[i].second;
        }
        arguments += '}';
        return make_call(tool->name, std::move(arguments));
    }

} // namespace

std::optional<size_t> find_text_tool_call_start(std::string_view text)
{
    size_t tool_call = text.find(TOOL_CALL_OPEN);
    size_t function = text.find(FUNCTION_OPEN);
    // npos is the largest size_t, so the minimum picks the marker that exists and is npos only
    // when both are missing.
    size_t first = std::min(tool_call, function);
    if (first == std::string_view::npos)
        return std::nullopt;
    return first;
}

std::string text_tool_call_filter_push(TextToolCallFilter& filter, std::string_view chunk)
{
    // There is no way back from capturing within a reply: text after a closed block is withheld
    // too, until the flush.
    if (filter.capturing) {
        filter.captured.append(chunk);
        return {};
    }
    // Only the held tail (shorter than a marker) is looked at again.
    std::string combined = std::move(filter.pending);
    // A moved-from string has an unspecified value, so it is cleared before it is used again.
    filter.pending.clear();
    combined.append(chunk);
    if (auto start = find_text_tool_call_start(combined)) {
        filter.capturing = true;
        // The markup must be copied out before the resize cuts it off. "Hi <tool_call>{" has its
        // marker at 3: "<tool_call>{" is captured and "Hi " is returned.
        filter.captured.assign(combined, *start);
        combined.resize(*start);
        return combined;
    }
    size_t held = 0;
    // Tries the longest tail first, because a shorter match would release the beginning of a
    // marker. "see <fun" holds back "<fun" and returns "see "; if the next piece is "ny", the text
    // "<funny" is released whole.
    for (size_t length = std::min<size_t>(combined.size(), TOOL_CALL_OPEN.size() - 1); length > 0; --length) {
        std::string_view tail = std::string_view(combined).substr(combined.size() - length);
        if (TOOL_CALL_OPEN.starts_with(tail) || (length < FUNCTION_OPEN.size() && FUNCTION_OPEN.starts_with(tail))) {
            held = length;
            break;
        }
    }
    filter.pending.assign(combined, combined.size() - held);
    combined.resize(combined.size() - held);
    return combined;
}

std::string text_tool_call_filter_flush(TextToolCallFilter& filter)
{
    // At most one of the two holds text after a push, since capturing starts by emptying
    // `pending`. The `capturing` flag is left as it is, so a filter serves a single reply.
    std::string text = std::move(filter.pending);
    text += filter.captured;
    filter.pending.clear();
    filter.captured.clear();
    return text;
}

std::optional<TextToolCalls> parse_text_tool_calls(std::string_view text, std::span<ToolSchema const> tools)
{
    // Without offered tools no block could name a valid one, so the text is not even searched.
    if (tools.empty())
        return std::nullopt;
    auto start = find_text_tool_call_start(text);
    if (!start)
        return std::nullopt;

    // Each step consumes the blank before a block and the block itself, so the text is
    // walked once however many blocks it holds.
    std::vector<std::string_view> blocks;
    std::string_view rest = text.substr(*start);
    while (true) {
        std::string_view block_start = trim_start(rest);
        // `rest` begins at a marker, so the end can be reached only after at least one block was
        // added; this is what keeps `calls` from being empty.
        if (block_start.empty())
            break;
        if (block_start.starts_with(TOOL_CALL_OPEN)) {
            std::string_view inside = block_start.substr(TOOL_CALL_OPEN.size());
            size_t close = inside.find(TOOL_CALL_CLOSE);
            // An unclosed block takes all the remaining text, and the block reader decides whether
            // it is complete enough to be a call.
            if (close == std::string_view::npos) {
                blocks.push_back(trim(inside));
                rest = {};
            } else {
                blocks.push_back(trim(inside.substr(0, close)));
                rest = inside.substr(close + TOOL_CALL_CLOSE.size());
            }
        } else if (block_start.starts_with(FUNCTION_OPEN)) {
            size_t close = block_start.find(FUNCTION_CLOSE);
            if (close == std::string_view::npos) {
                blocks.push_back(trim(block_start));
                rest = {};
            } else {
                // The closing tag stays in the block, because function_block_call removes it
                // itself through closing_pattern.
                blocks.push_back(trim(block_start.substr(0, close + FUNCTION_CLOSE.size())));
                rest = block_start.substr(close + FUNCTION_CLOSE.size());
            }
        } else {
            return std::nullopt;
        }
    }

    TextToolCalls result;
    result.content = std::string(text.substr(0, *start));
    result.calls.reserve(blocks.size());
    for (auto block : blocks) {
        // The blocks are trimmed, so the first character decides: "{" means JSON, and anything
        // else must open with "<function=", whether or not it was wrapped in <tool_call>.
        auto call = block.starts_with('{') ? json_block_call(block, tools) : function_block_call(block, tools);
        // One refused block discards the calls already built, so the caller never runs only part
        // of what the model asked for.
        if (!call)
            return std::nullopt;
        result.calls.push_back(std::move(*call));
    }
    return result;
}

} // namespace zephrin::agent
