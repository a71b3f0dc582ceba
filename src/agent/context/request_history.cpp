/*
 * Rewrites lists of chat messages before they go to the model or back into an agent. A request's
 * history first loses the reasoning of earlier turns, then goes through a pass that pairs each
 * tool result with its call by id and replaces outdated file reads with short markers. That pass
 * compares files by the path key taken from the call's arguments, and walks from newest to oldest,
 * so what it has collected at any message describes what happened later. Loading a saved history
 * and making up a result for an unanswered call are separate entry points.
 */
#include "agent/context/request_history.h"

#include "agent/paths/agent_paths.h"
#include "agent/safety/secret_redaction.h"
#include "agent/text/text.h"
#include "base/json/strict_json.h"
#include "base/text/ascii.h"

#include <charconv>
#include <re2/re2.h>
#include <unordered_map>
#include <unordered_set>

namespace zephrin::agent {

namespace {

    using records::ChatMessage;
    using records::MessageRole;

    // The leading tag matters: is_failed_result recognises it, so a made-up result for a
    // write_file call does not make earlier reads count as outdated.
    constexpr std::string_view INTERRUPTED_TEXT
        = "[interrupted] No confirmed result was recorded. Check the current state before retrying any action.";

    bool is_failed_result(std::string const& content)
    {
        // Without multi-line mode "^" matches only the start of the whole text, so a file that
        // merely contains "[error]" further down is not taken for a failure.
        static RE2 const pattern(R"(^\[(error|denied|blocked|interrupted)\])");
        return RE2::PartialMatch(content, pattern);
    }

    // The numbers of a read's numbered lines, in order of appearance.
    std::vector<uint64_t> line_numbers(std::string const& content)
    {
        static RE2 const pattern(R"(^\s*(\d+)\t)");
        std::vector<uint64_t> numbers;
        for (auto line : ascii::split(content, '\n')) {
            std::string digits;
            uint64_t number = 0;
            if (RE2::PartialMatch(line, pattern, &digits)) {
                auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
                // A number too large for 64 bits gives an error here and its line is left out,
                // instead of entering the list as 0.
                if (error == std::errc() && end == digits.data() + digits.size())
                    numbers.push_back(number);
            }
        }
        return numbers;
    }

    // Relative paths normalise lexically with "/" between pieces: "." and empty pieces
    // go, ".." takes the previous piece unless there is none (or it is "..").
    std::string normalise_relative(std::string_view text)
    {
        std::vector<std::string_view> kept;
        for (auto piece : ascii::split_non_empty(text, '/')) {
            if (piece == ".")
                continue;
            // "a/./b/../c" becomes "a/c", while "../../x" stays as it is, since a leading ".." has
            // nothing to take back.
            if (piece == ".." && !kept.empty() && kept.back() != "..") {
                kept.pop_back();
                continue;
            }
            kept.push_back(piece);
        }
        std::string joined;
        for (auto piece : kept)
            joined += (joined.empty() ? "" : "/") + std::string(piece);
        if (joined.empty())
            return ".";
        // The trailing slash is kept, so "src/" and "src" are different keys; "a/.." has already
        // returned as "." above.
        if (text.ends_with('/'))
            joined += '/';
        return joined;
    }

} // namespace

std::optional<std::string> tool_call_path_key(std::string const& arguments)
{
    // Only "path" is read into a value; the other members are checked and passed over, so
    // a write_file call's content of megabytes is not built again for every request.
    json::TextSource source(arguments);
    std::optional<Json> path;
    if (source.peek() != json::Shape::Object)
        return std::nullopt;
    bool const read = source.for_each_member([&](std::string_view key) {
        if (key != "path")
            return source.skip();
        return source.read_any(path.emplace());
    });
    if (!read || !source.finish() || !path || !path->is_string())
        return std::nullopt;
    auto trimmed = trim(path->get_ref<std::string const&>());
    if (trimmed.empty())
        return std::nullopt;
    // No working folder is known here, so a relative path stays relative instead of being resolved
    // against one.
    if (trimmed.starts_with('/'))
        return path_resolve_dir(trimmed);
    return normalise_relative(trimmed);
}

std::vector<ChatMessage> prepare_request_history(std::vector<ChatMessage> messages)
{
    std::optional<size_t> last_user;
    for (size_t i = messages.size(); i-- > 0;) {
        if (messages[i].role == MessageRole::User) {
            last_user = i;
            break;
        }
    }
    for (size_t i = 0; i < messages.size(); ++i) {
        // Reasoning after the last user message belongs to the running turn and is kept. With a
        // user message at 0 and 2 and replies at 1 and 3, only message 3 keeps its reasoning;
        // without any user message every one loses it.
        if (!last_user || i <= *last_user)
            messages[i].reasoning.reset();
    }
    return mark_superseded_reads(std::move(messages));
}

std::vector<ChatMessage> mark_superseded_reads(std::vector<ChatMessage> messages)
{
    struct CallInfo {
        std::string name;
        std::optional<std::string> path;
    };
    std::unordered_map<std::string, CallInfo> calls;
    for (auto const& message : messages) {
        if (!message.tool_calls)
            continue;
        for (auto const& call : *message.tool_calls) {
            bool const file_call = call.name == "read_file" || call.name == "write_file";
            // Only these two tools get a path, and the result loop passes over calls without one.
            // If an id occurs twice, the later call's entry holds.
            calls[call.id] = { call.name, file_call ? tool_call_path_key(call.arguments) : std::nullopt };
        }
    }

    std::unordered_set<std::string> rewritten;
    std::unordered_map<std::string, std::vector<std::pair<uint64_t, uint64_t>>> read_ranges;
    std::vector<std::pair<size_t, std::string>> replaced;
    // Going backwards is what gives the two collections their meaning: a path in rewritten, or a
    // range in read_ranges, comes from a result after this one.
    for (size_t i = messages.size(); i-- > 0;) {
        auto const& message = messages[i];
        if (message.role != MessageRole::Tool || !message.tool_call_id || is_failed_result(message.content))
            continue;
        auto found = calls.find(*message.tool_call_id);
        if (found == calls.end() || !found->second.path)
            continue;
        auto const& [name, path] = found->second;
        if (name == "write_file") {
            rewritten.insert(*path);
            continue;
        }
        if (name != "read_file")
            continue;
        auto numbers = line_numbers(message.content);
        // Nothing can be compared without numbered lines, as in a marker left by an earlier pass,
        // so such a result stays.
        if (numbers.empty())
            continue;
        uint64_t first = numbers.front();
        uint64_t last = numbers.back();
        auto& ranges = read_ranges[*path];
        // A later write outweighs any range: the old lines may no longer exist, whatever was read
        // since.
        if (rewritten.contains(*path)) {
            replaced.emplace_back(i,
                "[superseded] " + *path
                    + " was rewritten later in this conversation; read it again for its current content.");
        } else {
            for (auto [s, e] : ranges) {
                // One later read must cover the whole range. After a later read of 1-100, an
                // earlier 20-40 is replaced but 90-120 stays; later reads of 1-50 and 51-100 do
                // not together replace 40-60.
                if (s <= first && last <= e) {
                    replaced.emplace_back(i,
                        "[superseded] Lines " + std::to_string(first) + "-" + std::to_string(last) + " of " + *path
                            + " were read again later in this conversation; the later read is the current content.");
                    break;
                }
            }
        }
        // Recording a replaced read as well changes nothing for older ones: whatever its range
        // covers, the later range that replaced it covers too, and a rewritten path is caught
        // before ranges are looked at.
        ranges.emplace_back(first, last);
    }
    // Only the content changes. Messages keep their place, role and call id, so each call still
    // has its result and the collected indexes stay valid.
    for (auto& [index, text] : replaced)
        messages[index].content = std::move(text);
    return messages;
}

std::vector<ChatMessage> filter_loaded_history(std::vector<ChatMessage> messages)
{
    std::erase_if(messages, [](ChatMessage const& message) { return message.role == MessageRole::System; });
    for (auto& message : messages) {
        if (message.role == MessageRole::Tool)
            message.content = redact_secrets(message.content);
    }
    return messages;
}

ChatMessage interrupted_tool_result(records::ToolCall const& call)
{
    // The call's id ties this result to it.
    ChatMessage message;
    message.role = MessageRole::Tool;
    message.tool_call_id = call.id;
    message.tool_name = call.name;
    message.content = INTERRUPTED_TEXT;
    return message;
}

} // namespace zephrin::agent
