/*
 * Runs the grep tool against real files in a temporary workspace and compares the text a model
 * would see. Tests write files below the root, then go in by one of two ways: `search` calls the
 * search function directly with a path, while `run` sends JSON arguments through the tool and so
 * also covers argument conversion and the path guard. Most expectations are whole result strings,
 * which pins the walk order, the `path:line:content` form and the missing final line break along
 * with the hits themselves.
 */
#include "agent/tools/grep_tool.h"

#include "file_tool_fixture.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <thread>

using namespace zephrin;
using namespace zephrin::agent;
namespace fs = std::filesystem;

namespace {

class Grep : public FileToolTest {
protected:
    std::string root() const { return ws().string(); }
    // Hides the base class's `write` and takes a path relative to the root. A test that needs a
    // file outside the workspace has to name `FileToolTest::write` explicitly.
    void write(std::string const& rel, std::string const& content) const { FileToolTest::write(ws() / rel, content); }

    // An empty path stands for the root. Failures such as a bad pattern come back inside the same
    // text with an `[error]` prefix, so callers compare one string for success and failure alike.
    std::string search(std::string const& pattern, std::optional<std::string> glob = {},
        IgnoreCase ignore_case = IgnoreCase::No, std::string const& path = {}) const
    {
        return grep_search_files(path.empty() ? root() : path, pattern, glob, ignore_case, {}).model_text();
    }

    // Root and working folder are the same here, so relative paths in the arguments resolve
    // against the workspace. A refused path arrives as the unexpected value, whereas an `[error]`
    // text or a plain result arrives as the expected one.
    std::expected<std::string, std::string> run(Json const& arguments, std::stop_token cancel = {}) const
    {
        ToolContext context;
        context.root = root();
        context.cwd = root();
        context.cancel = cancel;
        return zephrin::agent::test::model_view(GrepTool().execute(arguments, context));
    }
};

// Each line gets a line feed, the last one too, so text appended to the result starts on line
// `count + 1`.
std::string lines(int count, std::string const& text)
{
    std::string out;
    for (int i = 0; i < count; ++i)
        out += text + "\n";
    return out;
}

} // namespace

TEST_F(Grep, hits_are_path_line_content_with_line_ends_removed)
{
    write("a.txt", "one\r\nneedle crlf\r\nneedle two cr\r\r\nneedle tail\r");
    write("b.txt", "needle mid\rline\n");
    std::string a = root() + "/a.txt";
    std::string b = root() + "/b.txt";
    EXPECT_EQ(search("needle"),
        a + ":2:needle crlf\n" + a + ":3:needle two cr\r\n" + a + ":4:needle tail\n" + b + ":1:needle mid\rline")
        << "one carriage return before the line end is removed, and only there";
}

TEST_F(Grep, a_file_gives_at_most_30_hits_and_the_next_file_is_still_searched)
{
    // 45 matching lines are well past the cap, so hit 30 must be there and hit 31 must not. The
    // single hit in b.txt shows that the cap ends one file and not the whole search.
    write("a.txt", lines(45, "hit"));
    write("b.txt", "hit\n");
    std::string result = search("hit");
    EXPECT_NE(result.find(root() + "/a.txt:30:hit\n"), std::string::npos);
    EXPECT_EQ(result.find(root() + "/a.txt:31:"), std::string::npos);
    EXPECT_TRUE(result.ends_with(root() + "/b.txt:1:hit"));
}

TEST_F(Grep, line_numbers_hold_across_blocks_and_lines_longer_than_the_buffer)
{
    std::string content;
    // Three needles sit far apart among 20,000 lines, so a line count that slips at a block edge
    // shows up as a wrong number in a later hit.
    for (int i = 1; i <= 20000; ++i)
        content += (i == 7 || i == 12345 || i == 19999) ? "the needle\n" : "filler line " + std::to_string(i) + "\n";
    content += std::string(200000, 'y') + "needle at the end of a long line\n";
    content += "^anchored needle\n";
    write("big.txt", content);
    std::string p = root() + "/big.txt";
    std::string result = search("needle");
    EXPECT_NE(result.find(p + ":7:the needle\n"), std::string::npos);
    EXPECT_NE(result.find(p + ":12345:the needle\n"), std::string::npos);
    EXPECT_NE(result.find(p + ":19999:the needle\n"), std::string::npos);
    EXPECT_NE(result.find(p + ":20001:yyy"), std::string::npos);
    EXPECT_TRUE(result.ends_with(p + ":20002:^anchored needle"));
    EXPECT_EQ(search("^filler line 1234\\d$"),
        p + ":12340:filler line 12340\n" + p + ":12341:filler line 12341\n" + p + ":12342:filler line 12342\n" + p
            + ":12343:filler line 12343\n" + p + ":12344:filler line 12344\n" + p + ":12346:filler line 12346\n" + p
            + ":12347:filler line 12347\n" + p + ":12348:filler line 12348\n" + p + ":12349:filler line 12349");
}

TEST_F(Grep, patterns_match_line_by_line)
{
    write("a.txt", "ab\nb\n\nc d\n");
    std::string p = root() + "/a.txt";
    struct Case {
        std::string pattern;
        std::string expected;
    };
    Case const cases[] = {
        { "^b", p + ":2:b" },
        { "b$", p + ":1:ab\n" + p + ":2:b" },
        { "^$", p + ":3:" },
        { "\\Ab\\z", p + ":2:b" },
        { "c\\sd", p + ":4:c d" },
        { "b[^x]b", "No matches found." },
        { "", p + ":1:ab\n" + p + ":2:b\n" + p + ":3:\n" + p + ":4:c d" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(search(c.pattern), c.expected) << c.pattern;
}

TEST_F(Grep, a_nul_byte_ends_the_search_of_its_file_from_its_block_on)
{
    // The NUL shares a block with the needle before it, so that earlier hit is dropped too and the
    // file gives nothing.
    write("small.txt", "needle\n" + std::string(1, '\0') + "needle\n");
    std::string big = lines(10000, "needle early") + std::string(1, '\0') + "needle late\n";
    write("big.txt", big);
    std::string result = search("needle");
    EXPECT_EQ(result.find("small.txt"), std::string::npos);
    EXPECT_NE(result.find(root() + "/big.txt:1:needle early"), std::string::npos);
    EXPECT_EQ(result.find("needle late"), std::string::npos);
}

TEST_F(Grep, files_with_a_byte_order_mark_are_searched_as_utf8)
{
    std::u16string text = u"first\nfound \u00e9t\u00e9 \U0001F600\n";
    std::string le = "\xFF\xFE";
    std::string be = "\xFE\xFF";
    // Goes by UTF-16 code units, so the character above U+FFFF is written as its two surrogates,
    // each in the byte order of its file. The search must join them again to give the UTF-8 text
    // expected below.
    for (char16_t unit : text) {
        le += static_cast<char>(unit & 0xFF), le += static_cast<char>(unit >> 8);
        be += static_cast<char>(unit >> 8), be += static_cast<char>(unit & 0xFF);
    }
    write("le.txt", le);
    write("be.txt", be);
    write("u8.txt",
        "\xEF\xBB\xBF"
        "found\n");
    EXPECT_EQ(search("^found"),
        root() + "/be.txt:2:found \u00e9t\u00e9 \U0001F600\n" + root() + "/le.txt:2:found \u00e9t\u00e9 \U0001F600\n"
            + root() + "/u8.txt:1:found");
}

TEST_F(Grep, invalid_utf8_in_a_hit_line_becomes_replacement_characters)
{
    write("a.txt", "bad \xff byte\n");
    EXPECT_EQ(search("bad"), root() + "/a.txt:1:bad \uFFFD byte");
}

TEST_F(Grep, ignore_case_and_the_glob_select_what_is_found)
{
    write("a.tsx", "ERROR\n");
    write("deep/b.tsx", "error\n");
    write("c.ts", "error\n");
    // A glob without a slash also applies to names in subfolders. a.tsx passes the glob but holds
    // the word in capitals, so it is missing until case is ignored.
    EXPECT_EQ(search("error", std::string("*.tsx")), root() + "/deep/b.tsx:1:error");
    EXPECT_EQ(search("error", std::string("*.tsx"), IgnoreCase::Yes),
        root() + "/a.tsx:1:ERROR\n" + root() + "/deep/b.tsx:1:error");

    // An empty glob means no filter, and the number 0 counts as false. The string "yes" further
    // down counts as true, so the flag need not be a JSON boolean.
    auto with_empty_glob = run({ { "pattern", "error" }, { "glob", "" }, { "ignore_case", 0 } });
    ASSERT_TRUE(with_empty_glob.has_value());
    EXPECT_EQ(*with_empty_glob, root() + "/c.ts:1:error\n" + root() + "/deep/b.tsx:1:error");
    auto with_truthy_case = run({ { "pattern", "error" }, { "glob", "*.tsx" }, { "ignore_case", "yes" } });
    EXPECT_EQ(with_truthy_case.value_or(""), root() + "/a.tsx:1:ERROR\n" + root() + "/deep/b.tsx:1:error");
}

TEST_F(Grep, ignoring_case_finds_what_the_matcher_folds_outside_ascii_in_every_block)
{
    // The Kelvin sign folds to k and the long s to s; the hits sit in a later block of a
    // file larger than one read, after lines that hold no piece of the pattern.
    std::string filler = lines(9000, "nothing to see");
    write("big.txt",
        filler
            + "\xE2\x84\xAA"
              "EY ring\n"
            + filler + "cla\xC5\xBFs ring\nKEY RING\n");
    write("ascii.txt", "a key ring\n");
    std::string big = root() + "/big.txt";
    EXPECT_EQ(search("key ring|class ring", {}, IgnoreCase::Yes),
        root() + "/ascii.txt:1:a key ring\n" + big
            + ":9001:\xE2\x84\xAA"
              "EY ring\n"
            + big + ":18002:cla\xC5\xBFs ring\n" + big + ":18003:KEY RING");
    // With case respected the Kelvin sign is no `k`, and the capitals do not match either, so
    // big.txt gives nothing.
    EXPECT_EQ(search("key ring", {}, IgnoreCase::No), root() + "/ascii.txt:1:a key ring");
}

TEST_F(Grep, files_deeper_than_the_folders_the_walk_keeps_open_are_found_by_their_path)
{
    std::string rel;
    for (int depth = 0; depth < 200; ++depth)
        rel += "d/";
    write(rel + "deep.txt", "deep needle\n");
    // Two characters per level make this prefix 127 folders deep, against 200 for the other file.
    // In that folder the entry `d` sorts before `mid.txt`, so the deeper file is reported first.
    write(rel.substr(0, 2 * 127) + "mid.txt", "mid needle\n");
    EXPECT_EQ(search("needle"),
        root() + "/" + rel + "deep.txt:1:deep needle\n" + root() + "/" + rel.substr(0, 2 * 127)
            + "mid.txt:1:mid needle");
}

TEST_F(Grep, the_size_limit_skips_files_above_2_mib_below_the_root)
{
    std::string body = "needle\n";
    // Exactly 2,097,152 bytes, the largest size still searched; over.txt has one byte more. Both
    // hold the needle at their start, so only the size tells them apart.
    write("exact.txt", body + std::string(2097152 - body.size(), 'x'));
    write("over.txt", body + std::string(2097153 - body.size(), 'x'));
    EXPECT_EQ(search("needle"), root() + "/exact.txt:1:needle");
}

TEST_F(Grep, a_file_as_path_is_searched_whatever_the_rules_say)
{
    std::string body = "needle\n";
    // The file breaks three rules of the walk at once: its name is hidden, it is above 2 MiB, and
    // it does not fit the `*.ts` glob given below. Naming it directly sets all three aside.
    write(".hidden-big.md", body + std::string(3000000, 'x'));
    std::string path = root() + "/.hidden-big.md";
    EXPECT_EQ(search("needle", std::string("*.ts"), IgnoreCase::No, path), path + ":1:needle");
}

TEST_F(Grep, gitignored_hidden_and_credential_files_are_not_searched)
{
    // The root is made a git repository before .gitignore is written. If git cannot run, the
    // assertion ends the test here instead of letting the later comparison fail.
    ASSERT_EQ(std::system(("git init -q '" + root() + "' >/dev/null 2>&1").c_str()), 0);
    write(".gitignore", "gen/\n");
    write("gen/a.ts", "needle\n");
    write(".hidden.ts", "needle\n");
    write(".env.local", "needle\n");
    write(".env.example", "needle\n");
    // Not hidden and not ignored by git, so this file is left out for its credential-like name
    // alone.
    write("id.pem", "needle\n");
    // The capital B comes before a.ts in the expected text: the walk orders names by their bytes,
    // not alphabetically without case.
    write("B/x.ts", "needle\n");
    write("a.ts", "needle\n");
    write("b.ts", "needle\n");
    EXPECT_EQ(
        search("needle"), root() + "/B/x.ts:1:needle\n" + root() + "/a.ts:1:needle\n" + root() + "/b.ts:1:needle");
}

// A second name of a file outside the workspace (a credential file, another project's
// .env) shows nothing of it, as read_file refuses it; a file of one name is searched.
TEST_F(Grep, a_file_with_other_names_is_not_searched)
{
    auto const outside = ws().parent_path() / "outside-credentials";
    FileToolTest::write(outside, "aws_secret_access_key = needle\n");
    // A hard link is a second name for the same file, so resolving the path of linked.txt gives a
    // place inside the workspace. The link count is what gives it away.
    fs::create_hard_link(outside, ws() / "linked.txt");
    fs::create_directories(ws() / "deep");
    fs::create_hard_link(outside, ws() / "deep" / "config");
    write("plain.txt", "needle\n");
    EXPECT_EQ(search("needle"), root() + "/plain.txt:1:needle");
    EXPECT_EQ(search("needle", std::string("*.txt")), root() + "/plain.txt:1:needle");
    // The walk passes over such files silently, but naming one directly gives an error text.
    // Unlike the size, hidden and glob rules, this one also holds for a file given as the path.
    EXPECT_EQ(run({ { "pattern", "needle" }, { "path", "linked.txt" } }).value_or(""),
        "[error] access to a file with more than one hard link is blocked (another of its names may lie outside the "
        "selected workspace): "
            + root() + "/linked.txt");
}

TEST_F(Grep, bad_patterns_and_globs_are_refused_before_any_file_is_read)
{
    write("a.txt", "(\n");
    struct Case {
        std::string pattern;
        std::optional<std::string> glob;
        std::string prefix;
    };
    // Four of the patterns spell a line feed, once as the character itself and three times as an
    // escape; all are refused, as matching goes line by line. The 300 nested groups are balanced,
    // so it is their depth that is refused.
    Case const cases[] = {
        { "(", {}, "[error] invalid regular expression: " },
        { "a\nb", {}, "[error] invalid regular expression: " },
        { "a\\nb", {}, "[error] invalid regular expression: " },
        { "a\\x0Ab", {}, "[error] invalid regular expression: " },
        { "a\\x{a}b", {}, "[error] invalid regular expression: " },
        { std::string(300, '(') + std::string(300, ')'), {}, "[error] invalid regular expression: " },
        { "a", std::string("{x"), "[error] invalid glob {x: " },
    };
    for (auto const& c : cases)
        EXPECT_TRUE(search(c.pattern, c.glob).starts_with(c.prefix))
            << c.pattern << " gave " << search(c.pattern, c.glob);
    // An escaped backslash before an n is no line feed.
    EXPECT_EQ(search("\\\\n"), "No matches found.");
}

TEST_F(Grep, hits_of_many_files_come_in_walk_order)
{
    std::string expected;
    for (int folder = 0; folder < 3; ++folder) {
        // 3 folders of 120 files give 360 files and 120 hits. The number is padded to three digits
        // so that name order equals counting order; without that, f10 would come before f2.
        for (int i = 0; i < 120; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "d%d/f%03d.txt", folder, i);
            // More files than the search keeps in flight; a third of them hold a hit.
            write(name, i % 3 == 0 ? "filler\nhit " + std::string(name) + "\n" : std::string("filler\n"));
            if (i % 3 == 0)
                expected += root() + "/" + name + ":2:hit " + name + "\n";
        }
    }
    // The result has no line break after its last hit.
    expected.pop_back();
    EXPECT_EQ(search("^hit"), expected);
}

// The search is the blocking work of the tool's call: it starts no threads of its own,
// which a pool thread would otherwise multiply.
TEST_F(Grep, a_search_runs_on_the_calling_thread_alone)
{
    // Linux lists one entry per live thread of the process in this folder.
    auto thread_count = [] {
        size_t count = 0;
        for ([[maybe_unused]] auto const& entry : fs::directory_iterator("/proc/self/task"))
            ++count;
        return count;
    };
    for (int i = 0; i < 2000; ++i)
        write("d" + std::to_string(i % 20) + "/f" + std::to_string(i) + ".txt", lines(50, "filler line") + "hit\n");
    size_t before = thread_count();
    std::atomic<bool> searching { true };
    // A plain variable is enough: after its start only the sampler touches it, and the test reads
    // it again only after `join`. The flag is shared while both threads run and must stay atomic.
    size_t most = before;
    std::thread sampler([&] {
        while (searching) {
            most = std::max(most, thread_count());
            std::this_thread::yield();
        }
    });
    std::string result = search("^hit$");
    searching = false;
    sampler.join();
    EXPECT_NE(result.find(":51:hit"), std::string::npos);
    // The sampler itself is the one thread more.
    EXPECT_LE(most, before + 1);
}

TEST_F(Grep, the_collected_text_stops_past_80000_bytes_and_is_cut_in_the_middle)
{
    // A line is 997 bytes, so the 30 hits of one file bring 29,910 bytes before paths are counted.
    // Two files stay below 80,000 and the third goes past it.
    std::string line = std::string(990, 'x') + " needle";
    for (int i = 0; i < 10; ++i)
        write("f" + std::to_string(i) + ".txt", lines(30, line));
    std::string result = search("needle");
    EXPECT_NE(result.find("characters truncated"), std::string::npos);
    EXPECT_NE(result.find("/f0.txt:1:"), std::string::npos);
    // Three files pass 80,000 bytes; the fourth is never opened.
    EXPECT_NE(result.find("/f2.txt:30:"), std::string::npos);
    EXPECT_EQ(result.find("/f3.txt"), std::string::npos);
    // The start and the end of the collected text survive the cut, which is why hits of f0 and f2
    // are both visible. The bound leaves a little room for the notice in the middle.
    EXPECT_LT(result.size(), 20100u);
}

TEST_F(Grep, the_tool_reports_a_cancelled_turn_a_refused_path_and_no_matches)
{
    write("a.txt", "nothing here\n");
    std::stop_source stopped;
    // Stopping before the call makes the tool answer without searching. Passing the same token
    // straight to the search function, further down, gives a normal result with the cancel note
    // added.
    stopped.request_stop();
    EXPECT_EQ(
        run({ { "pattern", "x" } }, stopped.get_token()).value_or(""), "[error] Search aborted before it started.");
    auto outside = run({ { "pattern", "x" }, { "path", "../" } });
    ASSERT_FALSE(outside.has_value());
    EXPECT_EQ(outside.error(), "path is outside the selected workspace: ../");
    // A path of blanks counts as no path and falls back to the working folder.
    EXPECT_EQ(run({ { "pattern", "absent" }, { "path", "  " } }).value_or(""), "No matches found.");
    // Stopped once started, the search never claims to be complete.
    EXPECT_EQ(grep_search_files(root(), "nothing", {}, IgnoreCase::No, stopped.get_token()).model_text(),
        "No matches found." + std::string(GREP_CANCELLED_NOTE));
    EXPECT_EQ(GrepTool().summary_arg({ { "pattern", "a|b" } }).value_or(""), "a|b");
    // Compared as dumped text, so a changed word in a description fails here as surely as a
    // changed type.
    EXPECT_EQ(GrepTool().parameters().dump(),
        R"({"properties":{"glob":{"description":"Restrict to files matching this glob, e.g. \"*.tsx\".","type":"string"},)"
        R"("ignore_case":{"description":"Case-insensitive search (default false).","type":"boolean"},)"
        R"("path":{"description":"Directory or file to search (default: current working directory).","type":"string"},)"
        R"("pattern":{"description":"Regular expression to search for.","type":"string"}},"required":["pattern"],"type":"object"})");
}
