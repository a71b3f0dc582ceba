/*
 * Checks where the suite session file lies, which payloads count as a session, and how the file is
 * read and written. The fixture points HOME at a temporary folder, so the calls that find the path
 * themselves and the ones that are handed a path meet in the same place, target(). Results are
 * mostly compared as text through error_of, which pins the exact messages. Several tests also look
 * at the folder afterwards, since a store must neither leave a temporary file behind nor damage
 * what was there before.
 */
#include "core/suite_session/suite_session.h"
#include "support/file_text.h"
#include "support/no_new_descriptors.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <unistd.h>

using namespace zephrin;
using namespace zephrin::suite_session;
namespace fs = std::filesystem;

namespace {

// A temporary folder that stands in for the home folder; HOME points at it while the
// fixture lives.
class SuiteSessionTest : public ::testing::Test {
protected:
    fs::path target() const { return m_home / ".veltrix" / "suite" / "session.json"; }

    // Writes the file directly, without the code under test, so a test can plant content that a
    // store would refuse. The stream is a temporary and closes at the end of its statement, so the
    // text is on the file system when this returns.
    static void put(fs::path const& path, std::string const& text)
    {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }

    // The order matters: the folder must exist before its path is taken and HOME is set from it,
    // and on the way out HOME is given up before the folder goes.
    test_support::TempDir m_temp { "suite-session" };
    fs::path m_home = m_temp.path;
    test_support::ScopedEnv m_home_variable { "HOME", m_home.string() };
};

// Folds success and failure into one string, so that a failed comparison prints the message
// instead of a bare false.
std::string error_of(ErrorOr<void> const& result) { return result ? "<ok>" : result.error().message; }

} // namespace

TEST_F(SuiteSessionTest, the_file_lies_in_the_product_family_folder_of_the_home_folder)
{
    EXPECT_EQ(MUST(suite_session_path()), target());
    // An empty HOME is no home: the password database answers instead.
    ::setenv("HOME", "", 1);
    auto path = MUST(suite_session_path());
    // Joining an empty HOME with the relative part would give a path at the root of the file
    // system; this rules that out, and the suffix check below accepts whatever home the password
    // database names.
    EXPECT_NE(path, fs::path("/.veltrix/suite/session.json"));
    EXPECT_TRUE(path.string().ends_with("/.veltrix/suite/session.json"));
}

TEST_F(SuiteSessionTest, payload_checks_in_their_order)
{
    struct Case {
        std::string payload;
        std::string error;
    };
    // One byte over the limit, and also an array that is never closed. The size message is
    // expected, so the size has to be checked before the text is parsed.
    std::string const too_large = "[" + std::string(MAX_SESSION_BYTES, ' ');
    // Valid JSON of another kind gets the object message, while text that does not parse gets the
    // "Invalid" prefix. The last group covers empty input, a trailing comma, a second value after
    // the first and a lone surrogate escape.
    Case const cases[] = {
        { "{}", "<ok>" },
        { "\t{\"a\":[1,{\"b\":null}]}\r\n", "<ok>" },
        { too_large, "The suite session is too large." },
        { "[]", "The suite session must be a JSON object." },
        { " null", "The suite session must be a JSON object." },
        { "\"{}\"", "The suite session must be a JSON object." },
        { "42", "The suite session must be a JSON object." },
        { "", "Invalid suite session: " },
        { "{\"a\":1,}", "Invalid suite session: " },
        { "{} {}", "Invalid suite session: " },
        { "{\"a\":\"\\ud800\"}", "Invalid suite session: " },
    };
    for (auto const& entry : cases) {
        SCOPED_TRACE(entry.payload.substr(0, 40));
        auto error = error_of(check_session_payload(entry.payload));
        // Only the start is compared, because the parser's own detail follows the "Invalid suite
        // session: " prefix.
        EXPECT_TRUE(error.starts_with(entry.error)) << error;
        // The reader's own tag is not part of the text.
        EXPECT_EQ(error.find("[json.exception"), std::string::npos) << error;
    }
    // Exactly MAX_SESSION_BYTES long, so together with too_large this fixes the limit as
    // inclusive.
    EXPECT_EQ(error_of(check_session_payload(std::string(MAX_SESSION_BYTES - 2, ' ') + "{}")), "<ok>");
}

TEST_F(SuiteSessionTest, deep_nesting_is_checked_without_recursion)
{
    // A level costs six bytes, five for the opening text and one for the closing brace, so
    // MAX_SESSION_BYTES / 8 levels fill about three quarters of the limit. The nesting is then as
    // deep as a payload can plausibly get while the size check still lets it through.
    size_t depth = MAX_SESSION_BYTES / 8;
    std::string nested;
    for (size_t i = 0; i < depth; ++i)
        nested += "{\"a\":";
    nested += "1" + std::string(depth, '}');
    ASSERT_LE(nested.size(), MAX_SESSION_BYTES);
    EXPECT_EQ(error_of(check_session_payload(nested)), "<ok>");
    // These 200,000 bytes are well-formed JSON and must be refused for being an array, so the case
    // relies on a size limit of at least that many bytes.
    EXPECT_EQ(error_of(check_session_payload(std::string(100000, '[') + std::string(100000, ']'))),
        "The suite session must be a JSON object.");
}

TEST_F(SuiteSessionTest, storing_creates_the_folders_and_writes_the_text_unchanged)
{
    // The odd spacing, the keys out of alphabetical order and the final newline would not all
    // survive parsing and writing out again, so equality shows that the original bytes are stored.
    std::string const text = " {\"z\":1,  \"a\":2}\n";
    ASSERT_EQ(error_of(suite_session_store(text)), "<ok>");
    EXPECT_EQ(test_support::read_file_text(target()), text);
    EXPECT_EQ(MUST(suite_session_load()), text);
    // One entry in the folder means that no temporary file stayed beside the session.
    EXPECT_EQ(std::distance(fs::directory_iterator(target().parent_path()), fs::directory_iterator()), 1);
}

TEST_F(SuiteSessionTest, loading_honours_the_size_limit_and_reports_bad_files)
{
    // A missing file is an empty result, not an error.
    EXPECT_EQ(MUST(load_session_file(target())), std::nullopt);

    // The content is not JSON, yet it loads: loading checks the size and the encoding and leaves
    // the payload check to others.
    std::string exact(MAX_SESSION_BYTES, 'x');
    put(target(), exact);
    EXPECT_EQ(MUST(load_session_file(target())), exact);
    // One byte over the limit reads as no session rather than as a failure, and the file stays on
    // disk at its full size.
    put(target(), exact + "x");
    EXPECT_EQ(MUST(load_session_file(target())), std::nullopt);
    EXPECT_EQ(fs::file_size(target()), MAX_SESSION_BYTES + 1);

    // The first byte opens a two-byte UTF-8 sequence, and "(" cannot continue it.
    put(target(), "\xc3(");
    auto invalid = load_session_file(target());
    ASSERT_FALSE(invalid);
    EXPECT_EQ(invalid.error().message, "Cannot read the suite session: stream did not contain valid UTF-8");

    fs::remove(target());
    fs::create_directory(target());
    auto folder = load_session_file(target());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().message, "Cannot read the suite session: Is a directory (os error 21)");
}

TEST_F(SuiteSessionTest, failures_of_the_write_name_their_step_and_keep_the_previous_file)
{
    ASSERT_EQ(error_of(write_session_file(target(), "{\"v\":1}")), "<ok>");
    {
        // No descriptor left for the temporary file: the write fails at its first step.
        test_support::NoNewDescriptors exhausted;
        EXPECT_EQ(error_of(write_session_file(target(), "{\"v\":2}")),
            "Cannot write the suite session: Too many open files (os error 24)");
    }
    // The descriptor limit ended with the block above, so this read can open the file again. The
    // first version must still be there whole.
    EXPECT_EQ(test_support::read_file_text(target()), "{\"v\":1}");

    fs::remove(target());
    // A folder with something in it cannot be replaced by a file, so the write gets past its
    // temporary file and fails at the final step. The message must end with the system's error in
    // brackets and must not show the path, and the count of one shows that the temporary file was
    // removed.
    fs::create_directories(target() / "inside");
    auto error = error_of(write_session_file(target(), "{\"v\":3}"));
    EXPECT_TRUE(error.starts_with("Cannot save the suite session: ")) << error;
    EXPECT_TRUE(error.ends_with(")")) << error;
    EXPECT_EQ(error.find(target().string()), std::string::npos) << error;
    EXPECT_EQ(std::distance(fs::directory_iterator(target().parent_path()), {}), 1);

    // A plain file where a parent folder is needed makes the creation of folders fail, and here
    // the message names the folder that could not be made.
    put(m_home / "blocked", "a file");
    EXPECT_EQ(error_of(write_session_file(m_home / "blocked" / "suite" / "session.json", "{}")),
        "Cannot create " + (m_home / "blocked" / "suite").string() + ": Not a directory (os error 20)");
    // A bare file name has an empty parent path, which is refused before anything is written.
    EXPECT_EQ(error_of(write_session_file("session.json", "{}")), "The suite session has no folder.");
}
