#include "agent/tools/grep_tool.h"

#include "agent/text/text.h"
#include "agent/tools/file_access.h"
#include "agent/tools/glob_tool.h"
#include "agent/tools/literal_prefilter.h"
#include "agent/tools/search_walk.h"
#include "agent/tools/workspace_guard.h"
#include "base/text/unicode.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zephrin::agent {

using unicode::append_utf8;
using unicode::decode_utf8_lossy;
using unicode::is_valid_utf8;

namespace {

    // The searcher's first line buffer; a NUL byte in a block ends the file's search.
    constexpr size_t BLOCK_BYTES = 65536;
    constexpr int64_t PROGRAM_MEMORY_LIMIT = 104857600;
    constexpr int NESTING_LIMIT = 250;

    bool is_hex_line_feed(std::string_view digits)
    {
        while (digits.size() > 1 && digits.front() == '0')
            digits.remove_prefix(1);
        return digits == "a" || digits == "A";
    }

    // Hits are lines, so a pattern that names a line feed could never match; it is refused
    // instead of silently finding nothing. Also bounds the nesting of groups.
    ErrorOr<void> pattern_refusal(std::string_view pattern)
    {
        int depth = 0;
        bool in_class = false;
        for (size_t i = 0; i < pattern.size(); ++i) {
            char c = pattern[i];
            if (c == '\n')
                return make_error("the literal \"\\n\" is not allowed in a regex", ErrorKind::InvalidInput);
            if (c == '\\' && i + 1 < pattern.size()) {
                char next = pattern[++i];
                if (next == 'n')
                    return make_error("the literal \"\\n\" is not allowed in a regex", ErrorKind::InvalidInput);
                if (next == 'x') {
                    std::string_view rest = pattern.substr(i + 1);
                    if (rest.starts_with('{')) {
                        auto close = rest.find('}');
                        if (close != std::string_view::npos && is_hex_line_feed(rest.substr(1, close - 1)))
                            return make_error("the literal \"\\n\" is not allowed in a regex", ErrorKind::InvalidInput);
                    } else if (rest.size() >= 2 && is_hex_line_feed(rest.substr(0, 2))) {
                        return make_error("the literal \"\\n\" is not allowed in a regex", ErrorKind::InvalidInput);
                    }
                }
                continue;
            }
            if (in_class) {
                if (c == ']')
                    in_class = false;
                continue;
            }
            if (c == '[') {
                in_class = true;
                if (i + 1 < pattern.size() && pattern[i + 1] == '^')
                    ++i;
                if (i + 1 < pattern.size() && pattern[i + 1] == ']')
                    ++i;
            } else if (c == '(') {
                if (++depth > NESTING_LIMIT)
                    return make_error("nest limit exceeded", ErrorKind::InvalidInput);
            } else if (c == ')') {
                --depth;
            }
        }
        return {};
    }

    std::string lossy(std::string_view bytes)
    {
        return is_valid_utf8(bytes) ? std::string(bytes) : decode_utf8_lossy(bytes);
    }

    // UTF-16 with a byte-order mark, as UTF-8; lone surrogates and an odd last byte become U+FFFD.
    std::string utf16_to_utf8(std::string_view bytes, bool little_endian)
    {
        std::string out;
        out.reserve(bytes.size());
        auto unit_at = [&](size_t i) -> char16_t {
            auto a = static_cast<unsigned char>(bytes[i]);
            auto b = static_cast<unsigned char>(bytes[i + 1]);
            return static_cast<char16_t>(little_endian ? (a | (b << 8)) : ((a << 8) | b));
        };
        size_t i = 0;
        for (; i + 1 < bytes.size(); i += 2) {
            char16_t unit = unit_at(i);
            if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < bytes.size()) {
                char16_t low = unit_at(i + 2);
                if (low >= 0xDC00 && low <= 0xDFFF) {
                    append_utf8(out, 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(low) - 0xDC00));
                    i += 2;
                    continue;
                }
            }
            append_utf8(out, unit);
        }
        if (i < bytes.size())
            append_utf8(out, 0xFFFD);
        return out;
    }

    // Whether a piece of a file is its end.
    enum class Last {
        No,
        Yes,
    };

    // One search: the matcher, the reused line buffer and the collected text. Lives on one
    // blocking-pool thread.
    class Searcher {
    public:
        Searcher(RE2 const& matcher, LiteralPrefilter* prefilter, bool line_by_line)
            : m_matcher(matcher)
            , m_prefilter(prefilter)
            , m_line_by_line(line_by_line)
        {
            m_buffer.resize(BLOCK_BYTES);
        }

        std::string& text() { return m_text; }

        // Searches one opened file of the given size; errors end the file quietly, keeping its
        // earlier hits. Reading stops at the size, so a small file takes one read.
        void search_file(int fd, uint64_t size, std::string_view path)
        {
            // Files of the kernel's pseudo file systems report no size; they are read to the end.
            m_bytes_left = size > 0 ? size : UINT64_MAX;
            // Most files have no hit: their path is made printable at the first.
            m_raw_path = path;
            m_path.clear();
            m_hits = 0;
            m_line = 1;
            m_source_fd = fd;
            m_memory = {};
            m_memory_text.clear();
            size_t held = 0;
            bool first = true;
            while (true) {
                if (held == m_buffer.size())
                    m_buffer.resize(m_buffer.size() * 2);
                ssize_t got = read_more(m_buffer.data() + held, m_buffer.size() - held);
                if (got < 0)
                    return;
                if (got == 0) {
                    if (held > 0)
                        search_lines(std::string_view(m_buffer.data(), held), Last::Yes);
                    return;
                }
                char* fresh = m_buffer.data() + held;
                size_t fresh_size = static_cast<size_t>(got);
                if (first) {
                    first = false;
                    if (sniff_byte_order_mark(fresh, fresh_size)) {
                        held = 0;
                        continue;
                    }
                }
                if (std::memchr(fresh, 0, fresh_size))
                    return;
                size_t total = held + fresh_size;
                if (at_end()) {
                    std::string_view rest(m_buffer.data(), total);
                    if (rest.ends_with('\n'))
                        rest.remove_suffix(1);
                    if (total > 0)
                        search_lines(rest, Last::Yes);
                    return;
                }
                auto* last_line_feed = static_cast<char*>(::memrchr(m_buffer.data(), '\n', total));
                if (!last_line_feed) {
                    held = total;
                    continue;
                }
                size_t complete = static_cast<size_t>(last_line_feed - m_buffer.data());
                if (!search_lines(std::string_view(m_buffer.data(), complete), Last::No))
                    return;
                m_line += 1;
                held = total - complete - 1;
                std::memmove(m_buffer.data(), last_line_feed + 1, held);
            }
        }

    private:
        bool at_end() const { return m_source_fd < 0 ? m_memory.empty() : m_bytes_left == 0; }

        ssize_t read_more(char* destination, size_t capacity)
        {
            if (m_source_fd < 0) {
                size_t count = std::min(capacity, m_memory.size());
                std::memcpy(destination, m_memory.data(), count);
                m_memory.remove_prefix(count);
                return static_cast<ssize_t>(count);
            }
            while (true) {
                ssize_t got = ::read(m_source_fd, destination, capacity);
                if (got > 0)
                    m_bytes_left -= std::min<uint64_t>(m_bytes_left, static_cast<uint64_t>(got));
                if (got >= 0)
                    return got;
                // The file was opened without waiting; a file system that would make a read
                // wait (a network one) gets a waiting read, as a file it has begun to give.
                if (errno == EAGAIN && (::fcntl(m_source_fd, F_GETFL) & O_NONBLOCK) != 0) {
                    ::fcntl(m_source_fd, F_SETFL, ::fcntl(m_source_fd, F_GETFL) & ~O_NONBLOCK);
                    continue;
                }
                if (errno != EINTR)
                    return got;
            }
        }

        // Drops a UTF-8 byte-order mark; a UTF-16 one turns the rest of the file into UTF-8
        // in memory and answers true, so the caller starts over from that text.
        bool sniff_byte_order_mark(char*& fresh, size_t& fresh_size)
        {
            auto starts = [&](std::string_view mark) {
                return fresh_size >= mark.size() && std::memcmp(fresh, mark.data(), mark.size()) == 0;
            };
            if (starts("\xEF\xBB\xBF")) {
                std::memmove(fresh, fresh + 3, fresh_size - 3);
                fresh_size -= 3;
                return false;
            }
            bool little = starts("\xFF\xFE");
            if (!little && !starts("\xFE\xFF"))
                return false;
            std::string raw(fresh + 2, fresh_size - 2);
            std::vector<char> block(BLOCK_BYTES);
            while (true) {
                ssize_t got = read_more(block.data(), block.size());
                if (got <= 0)
                    break;
                raw.append(block.data(), static_cast<size_t>(got));
            }
            m_memory_text = utf16_to_utf8(raw, little);
            m_memory = m_memory_text;
            m_source_fd = -1;
            return true;
        }

        // Searches complete lines (without the last line feed); false once the file is done.
        bool search_lines(std::string_view lines, Last last)
        {
            if (m_prefilter && !m_prefilter->may_match(lines)) {
                if (last == Last::No)
                    m_line += static_cast<uint64_t>(std::count(lines.begin(), lines.end(), '\n'));
                return true;
            }
            if (m_line_by_line)
                return search_each_line(lines);
            // The whole block at once: the matcher never crosses a line feed, so each match
            // lies on one line, and lines are counted only up to a hit.
            size_t position = 0;
            size_t counted = 0;
            while (position <= lines.size()) {
                re2::StringPiece match;
                if (!m_matcher.Match(lines, position, lines.size(), RE2::UNANCHORED, &match, 1))
                    break;
                size_t at = static_cast<size_t>(match.data() - lines.data());
                size_t start = 0;
                if (at > 0) {
                    size_t previous = lines.rfind('\n', at - 1);
                    start = previous == std::string_view::npos ? 0 : previous + 1;
                }
                size_t end = lines.find('\n', at);
                if (end == std::string_view::npos)
                    end = lines.size();
                m_line += static_cast<uint64_t>(std::count(lines.begin() + counted, lines.begin() + start, '\n'));
                counted = start;
                if (!sink(lines.substr(start, end - start)))
                    return false;
                position = end + 1;
            }
            // The lines after the last hit matter only when more of the file follows.
            if (last == Last::No)
                m_line += static_cast<uint64_t>(std::count(lines.begin() + counted, lines.end(), '\n'));
            return true;
        }

        bool search_each_line(std::string_view lines)
        {
            size_t start = 0;
            while (true) {
                size_t end = lines.find('\n', start);
                std::string_view line
                    = lines.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
                if (RE2::PartialMatch(line, m_matcher) && !sink(line))
                    return false;
                if (end == std::string_view::npos)
                    return true;
                ++m_line;
                start = end + 1;
            }
        }

        // One hit line; false once the file has given its share.
        bool sink(std::string_view line)
        {
            if (line.ends_with('\r'))
                line.remove_suffix(1);
            if (m_path.empty())
                m_path = lossy(m_raw_path);
            m_text += m_path;
            m_text += ':';
            m_text += std::to_string(m_line);
            m_text += ':';
            if (is_valid_utf8(line))
                m_text += line;
            else
                m_text += decode_utf8_lossy(line);
            m_text += '\n';
            return ++m_hits < GREP_HITS_PER_FILE;
        }

        RE2 const& m_matcher;
        LiteralPrefilter* m_prefilter;
        bool m_line_by_line;
        std::vector<char> m_buffer;
        std::string m_text;
        std::string_view m_raw_path;
        std::string m_path;
        size_t m_hits = 0;
        uint64_t m_line = 1;
        int m_source_fd = -1;
        uint64_t m_bytes_left = 0;
        std::string m_memory_text;
        std::string_view m_memory;
    };

    struct FileDescriptor {
        int fd;
        ~FileDescriptor()
        {
            if (fd >= 0)
                ::close(fd);
        }
    };

    // Searches one file: opens it without following links (but the root) and without
    // waiting (a FIFO put in a file's place would hold the open), skips what is no regular
    // file, a file with other names (the one-link rule of read_file) and, below the root,
    // what is above the size limit. A file of an open folder is
    // opened by its name in that folder, so its path is not looked up again.
    void search_path(Searcher& searcher, WalkEntry const& entry)
    {
        int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (entry.is_root ? 0 : O_NOFOLLOW);
        FileDescriptor file { entry.folder_fd >= 0 ? ::openat(entry.folder_fd, std::string(entry.name).c_str(), flags)
                                                   : ::open(std::string(entry.path).c_str(), flags) };
        if (file.fd < 0)
            return;
        struct stat info { };
        if (::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode) || has_other_names(info))
            return;
        if (!entry.is_root && static_cast<uint64_t>(info.st_size) > GREP_MAX_FILE_BYTES)
            return;
        searcher.search_file(file.fd, static_cast<uint64_t>(info.st_size), entry.path);
    }

    // The files the walk yields, searched one by one on the calling thread (the blocking
    // pool's work of the tool) as the walk yields them: their hit lines join the result
    // in walk order and the byte stop is applied file by file.
    class OrderedSearch {
    public:
        OrderedSearch(RE2 const& matcher, LiteralPrefilter* prefilter, bool line_by_line, std::stop_token cancel)
            : m_searcher(matcher, prefilter, line_by_line)
            , m_cancel(std::move(cancel))
        {
        }

        // Searches a file; false once the collected text has passed the stop.
        bool add(WalkEntry const& entry)
        {
            if (m_full)
                return false;
            // A stopped turn leaves the rest unsearched; the result stays a prefix of the walk.
            if (m_cancel.stop_requested()) {
                m_full = true;
                return false;
            }
            m_searcher.text().clear();
            search_path(m_searcher, entry);
            m_text += m_searcher.text();
            m_full = m_text.size() > GREP_TEXT_STOP_BYTES;
            return !m_full;
        }

        std::string finish() { return std::move(m_text); }

    private:
        Searcher m_searcher;
        std::stop_token m_cancel;
        bool m_full = false;
        std::string m_text;
    };

} // namespace

ToolOutput grep_search_files(std::string const& root, std::string const& pattern,
    std::optional<std::string> const& glob, IgnoreCase ignore_case, std::stop_token const& cancel)
{
    if (auto refusal = pattern_refusal(pattern); !refusal)
        return ToolOutput::failure("invalid regular expression: " + refusal.error().message);
    RE2::Options options;
    options.set_log_errors(false);
    options.set_case_sensitive(ignore_case == IgnoreCase::No);
    options.set_never_nl(true);
    options.set_max_mem(PROGRAM_MEMORY_LIMIT);
    RE2 matcher("(?m)" + pattern, options);
    if (!matcher.ok())
        return ToolOutput::failure("invalid regular expression: " + matcher.error());

    // A file given as the path is refused as read_file refuses it; the search skips it
    // anyway, should it gain a name meanwhile.
    if (struct stat info {}; ::stat(root.c_str(), &info) == 0 && has_other_names(info))
        return ToolOutput::failure(hard_link_refusal_text(root));

    auto walker = ContentWalker::create(root, glob);
    if (!walker)
        return ToolOutput::failure(std::move(walker).error().message);

    // Anchors at the start or end of the whole text mean a line only when each line is
    // matched alone.
    bool line_by_line = pattern.find("\\A") != std::string::npos || pattern.find("\\z") != std::string::npos;
    auto prefilter = LiteralPrefilter::create(matcher);
    OrderedSearch search(matcher, prefilter ? &*prefilter : nullptr, line_by_line, cancel);
    WalkEnd end = walker->walk(cancel, [&](WalkEntry const& entry) {
        if (entry.kind != WalkEntryKind::File)
            return WalkStep::Continue;
        return search.add(entry) ? WalkStep::Continue : WalkStep::Stop;
    });
    std::string text = search.finish();

    std::string_view kept = trim(text);
    std::string result;
    if (kept.empty()) {
        result = "No matches found.";
    } else {
        // Only the end is trimmed; leading blanks of the first hit line stay.
        size_t kept_end = static_cast<size_t>(kept.data() - text.data()) + kept.size();
        result = truncate_middle(std::string_view(text).substr(0, kept_end), GREP_RESULT_UNITS);
    }
    // A stopped search must not read as a complete one, least of all as "No matches found.".
    if (end == WalkEnd::Cancelled)
        result += GREP_CANCELLED_NOTE;
    return ToolOutput::success(std::move(result));
}

std::string GrepTool::description() const
{
    return "Search file contents with a regular expression. Returns matching lines as `path:line:content`. Use the "
           "glob "
           "parameter to restrict by file pattern (e.g. \"*.ts\").";
}

Json GrepTool::parameters() const
{
    return Json {
        { "type", "object" },
        { "properties",
            {
                { "pattern", { { "type", "string" }, { "description", "Regular expression to search for." } } },
                { "path",
                    { { "type", "string" },
                        { "description", "Directory or file to search (default: current working directory)." } } },
                { "glob",
                    { { "type", "string" },
                        { "description", "Restrict to files matching this glob, e.g. \"*.tsx\"." } } },
                { "ignore_case",
                    { { "type", "boolean" }, { "description", "Case-insensitive search (default false)." } } },
            } },
        { "required", Json::array({ "pattern" }) },
    };
}

ErrorOr<std::string> GrepTool::summary_arg(Json const& arguments) const { return search_summary_arg(arguments); }

ToolOutput GrepTool::execute(Json const& arguments, ToolContext& context) const
{
    if (context.cancel.stop_requested())
        return ToolOutput::failure("Search aborted before it started.");
    auto root = workspace_resolve_path(
        js_value_to_text(tool_argument(arguments, "path")), context.cwd, context.root, { .default_path = "." });
    if (!root)
        return ToolOutput::refused(root.error().message);
    std::string pattern = js_value_to_text(tool_argument(arguments, "pattern"));
    std::optional<std::string> glob;
    if (Json const* value = tool_argument(arguments, "glob"); tool_value_is_truthy(value))
        glob = js_value_to_text(value);
    auto ignore_case = tool_value_is_truthy(tool_argument(arguments, "ignore_case")) ? IgnoreCase::Yes : IgnoreCase::No;
    return grep_search_files(*root, pattern, glob, ignore_case, context.cancel);
}

} // namespace zephrin::agent
