/*
 * Checks how a project's AGENTS.md is read and saved: which folder texts are accepted, when a save
 * is a conflict and which files are refused. A save takes the new text, the text the caller
 * believes is on disk, and a force flag. A conflict is an ordinary result that wrote nothing,
 * while a refused folder or file is an error, so the tests look at fields in one case and at the
 * message in the other. Each test works in a temporary folder of its own, where it sets up
 * AGENTS.md as it needs.
 */
#include "core/agent_host/project_instructions.h"
#include "support/file_text.h"

#include "support/temp_dir.h"

#include <fstream>
#include <gtest/gtest.h>

using namespace zephrin;
using namespace zephrin::agent_host;
namespace fs = std::filesystem;

namespace {

constexpr char const LINK_TEXT[] = "AGENTS.md è un collegamento simbolico e non può essere modificato dall'app.";
constexpr char const NOT_FILE_TEXT[] = "AGENTS.md esiste ma non è un file regolare.";
constexpr char const BIG_FILE_TEXT[] = "AGENTS.md supera il limite di 1 MB.";

class InstructionsTest : public ::testing::Test {
protected:
    test_support::TempDir m_root { "zephrin-agents" };
    fs::path file() const { return m_root.path / "AGENTS.md"; }
};

} // namespace

TEST_F(InstructionsTest, the_folder_text_is_trimmed_must_be_absolute_existing_and_a_folder)
{
    test_support::write_file_text(m_root.path / "plain", "x");
    // The messages are compared by their start, because the one for a missing folder goes on with
    // further detail after the colon. The "./" row puts a dot before a full path, which makes it
    // relative, so it is refused although the folder exists.
    struct Case {
        std::string folder;
        std::string text;
    } const cases[] = {
        { " \t\n", "Seleziona una cartella di progetto." },
        { "project", "Il percorso della cartella deve essere assoluto." },
        { "./" + m_root.path.string(), "Il percorso della cartella deve essere assoluto." },
        { (m_root.path / "missing").string(), "Impossibile aprire la cartella: " },
        { (m_root.path / "plain").string(), "Il percorso selezionato non è una cartella." },
    };
    for (auto const& c : cases) {
        auto result = read_project_instructions(c.folder);
        ASSERT_FALSE(result) << c.folder;
        EXPECT_TRUE(result.error().message.starts_with(c.text)) << result.error().message;
    }
    // The spaces must go before the path is judged, since a text that starts with a space would
    // not count as absolute.
    auto trimmed = MUST(read_project_instructions("  " + m_root.path.string() + " \n"));
    EXPECT_EQ(trimmed.path, file().string());
}

TEST_F(InstructionsTest, a_folder_reached_through_a_link_names_the_real_folder)
{
    // The link lies beside the temporary folder and not in it, so the test has to remove it
    // itself, and does so before the checks.
    fs::create_symlink(m_root.path, m_root.path.parent_path() / (m_root.path.filename().string() + "-link"));
    auto linked = m_root.path.parent_path() / (m_root.path.filename().string() + "-link");
    auto result = MUST(read_project_instructions(linked.string()));
    fs::remove(linked);
    EXPECT_EQ(result.path, file().string());
    // A folder without the file is a normal answer with empty content, not an error.
    EXPECT_FALSE(result.exists);
    EXPECT_EQ(result.content, "");
}

TEST_F(InstructionsTest, saving_checks_the_expected_text_byte_for_byte)
{
    auto folder = m_root.path.string();
    // No file: an absent expectation creates it, an empty one is a conflict.
    auto conflict = MUST(write_project_instructions(folder, "new", std::string(""), false));
    EXPECT_TRUE(conflict.conflict);
    EXPECT_FALSE(conflict.saved);
    // A conflict must leave the disk as it was, so no file may appear.
    EXPECT_FALSE(fs::exists(file()));
    auto created = MUST(write_project_instructions(folder, "a\r\nb", std::nullopt, false));
    EXPECT_TRUE(created.saved);
    // The carriage return is still there: line ends are stored as given.
    EXPECT_EQ(test_support::read_file_text(file()), "a\r\nb");

    // The file exists: absent or other line ends are conflicts; force saves anyway.
    EXPECT_TRUE(MUST(write_project_instructions(folder, "c", std::nullopt, false)).conflict);
    EXPECT_TRUE(MUST(write_project_instructions(folder, "c", std::string("a\nb"), false)).conflict);
    // The two conflicts above must not have touched the file.
    EXPECT_EQ(test_support::read_file_text(file()), "a\r\nb");
    EXPECT_TRUE(MUST(write_project_instructions(folder, "c", std::string("a\r\nb"), false)).saved);
    // Force skips the comparison, so even an absent expectation replaces a file that exists.
    EXPECT_TRUE(MUST(write_project_instructions(folder, "d", std::nullopt, true)).saved);
    EXPECT_EQ(test_support::read_file_text(file()), "d");
}

TEST_F(InstructionsTest, links_folders_large_and_non_utf8_files_are_never_read_or_replaced_even_by_force)
{
    auto folder = m_root.path.string();
    // The target of the link in the first row. It is read again at the end to show that a forced
    // save did not write through the link.
    test_support::write_file_text(m_root.path / "elsewhere.md", "secret");
    // Each row holds a function that puts another kind of entry at the file's path, run only when
    // its turn comes. The last one writes the bytes FF FE, which cannot occur in UTF-8.
    struct Case {
        std::function<void()> make;
        std::string text;
    } const cases[] = {
        { [&] { fs::create_symlink(m_root.path / "elsewhere.md", file()); }, LINK_TEXT },
        { [&] { fs::create_directory(file()); }, NOT_FILE_TEXT },
        { [&] { test_support::write_file_text(file(), std::string(MAX_INSTRUCTIONS_BYTES + 1, 'x')); }, BIG_FILE_TEXT },
        { [&] { test_support::write_file_text(file(), "\xff\xfe"); }, "Lettura di AGENTS.md non riuscita: " },
    };
    for (auto const& c : cases) {
        // One row leaves a folder, which remove_all deletes like a file. For the link it removes
        // the link itself and not its target, so the final check still means something.
        fs::remove_all(file());
        c.make();
        auto read = read_project_instructions(folder);
        ASSERT_FALSE(read);
        EXPECT_TRUE(read.error().message.starts_with(c.text)) << read.error().message;
        // Force overrides a conflict but not these refusals, and the save gives the same message
        // as the read.
        auto forced = write_project_instructions(folder, "over", std::nullopt, true);
        ASSERT_FALSE(forced);
        EXPECT_TRUE(forced.error().message.starts_with(c.text)) << forced.error().message;
    }
    EXPECT_EQ(test_support::read_file_text(m_root.path / "elsewhere.md"), "secret");
}

TEST_F(InstructionsTest, the_size_limit_is_one_mebibyte_inclusive_and_checked_before_the_file)
{
    auto folder = m_root.path.string();
    std::string at_limit(MAX_INSTRUCTIONS_BYTES, 'x');
    // One byte over the limit, in a folder with no file yet. The message speaks of the
    // instructions and not of AGENTS.md, as the new text itself is refused, even with force.
    auto too_big = write_project_instructions(folder, at_limit + "x", std::nullopt, true);
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().message, "Le istruzioni superano il limite di 1 MB.");
    EXPECT_FALSE(fs::exists(file()));

    // Exactly the limit is accepted, and reading the file back shows that both directions treat
    // the limit as inclusive.
    EXPECT_TRUE(MUST(write_project_instructions(folder, at_limit, std::nullopt, false)).saved);
    auto read = MUST(read_project_instructions(folder));
    EXPECT_TRUE(read.exists);
    EXPECT_EQ(read.content.size(), MAX_INSTRUCTIONS_BYTES);

    // A file that holds just a UTF-8 byte order mark comes back with its three bytes. If the mark
    // were stripped, the text read could no longer match the file byte for byte at the next save.
    test_support::write_file_text(file(), "\xEF\xBB\xBF");
    EXPECT_EQ(MUST(read_project_instructions(folder)).content, "\xEF\xBB\xBF");
}
