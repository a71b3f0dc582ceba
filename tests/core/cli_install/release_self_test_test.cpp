#include "core/cli_install/cli_install_test_support.h"
#include "core/cli_install/cli_installer.h"
#include "core/cli_install/release_self_test.h"
#include "support/turned_runtime.h"

#include <gtest/gtest.h>

using namespace zephrin;
using namespace zephrin::cli_install;
using namespace zephrin::cli_install::testing;

namespace {

struct SelfTest : ::testing::Test {
    // Must stay the first member: the two paths and the record variable below are initialised from
    // it in declaration order.
    TempHome home;
    fs::path resources = home.root.path / "resources";
    fs::path record = home.root.path / "record";
    FakeUserPath user_path;
    test_support::ScopedEnv record_variable { "TAVO_DOUBLE_RECORD", record.string() };
    // nullopt leaves the variable unset, so a value inherited from the caller's environment cannot
    // make the double fail.
    test_support::ScopedEnv fail_variable { "TAVO_DOUBLE_FAIL", std::nullopt };

    SelfTest()
    {
        fs::create_directories(resources);
        // Tests overwrite or delete `tavo`, so they work on a copy and leave the fixture in the
        // source tree alone.
        fs::copy_file(fs::path(ZEPHRIN_SOURCE_DIR) / "tests" / "fixtures" / "tavo", resources / "tavo");
    }

    ErrorOr<std::string> run(std::chrono::milliseconds limit = SELF_TEST_VERSION_LIMIT)
    {
        test_support::TurnedRuntime turned;
        return turned.wait<ErrorOr<std::string>>(
            [&](Sequence sequence, std::function<void(ErrorOr<std::string>)> done) {
                release_install_self_test(turned.runtime, InstallContext { resources, &user_path }, limit,
                    std::move(sequence), std::move(done));
            });
    }
};

} // namespace

TEST_F(SelfTest, a_run_installs_against_the_loopback_address_and_gives_one_line_of_json)
{
    auto result = run();
    ASSERT_TRUE(result) << result.error().message;
    auto installed = home.data / "Tavo" / "bin" / "tavo";
    // Compared as raw text, so key order and spacing are part of what is checked.
    EXPECT_EQ(*result,
        R"({"ok":true,"command":"tavo","installedPath":")" + installed.string() + R"(","configDir":")"
            + home.config().string()
            + R"(","onPath":true,"message":"Fatto. Apri un nuovo terminale, esegui `tavo login`, poi `tavo`."})");
    EXPECT_NE(
        test_support::read_file_text(home.config() / "models.json").find("\"baseUrl\": \"http://127.0.0.1:9/api/v1\""),
        std::string::npos);
    EXPECT_TRUE(fs::exists(home.home / ".tavo" / "active.json"));
    EXPECT_EQ(user_path.value, installed.parent_path().string());

    // The copy that ships was started, once, with the version flag alone.
    std::vector<fs::path> runs;
    for (auto const& entry : fs::directory_iterator(record))
        runs.push_back(entry.path());
    // Has to be an ASSERT, because runs[0] is read next.
    ASSERT_EQ(runs.size(), 1u);
    auto recorded = Json::parse(test_support::read_file_text(runs[0]));
    EXPECT_EQ(recorded["argv"], Json::array({ "--version" }));
}

TEST_F(SelfTest, an_assistant_that_does_not_start_is_reported_with_its_trimmed_error_output)
{
    struct Case {
        std::string script;
        std::string text;
    };
    // Standard error is trimmed and put after a colon: "  word \t" gives ": word.". Output on
    // stdout is left out, and blank error text counts as none, so both end in a plain full stop.
    // Byte \377 is not valid UTF-8 and becomes U+FFFD. A death by signal is reported like a
    // non-zero exit.
    for (auto const& [script, text] : std::initializer_list<Case> {
             { "echo '  word \t' >&2; echo out; exit 3", "Il runtime Tavo non si avvia dal pacchetto: word." },
             { "echo 'only output'; exit 3", "Il runtime Tavo non si avvia dal pacchetto." },
             { "printf ' \\n ' >&2; exit 1", "Il runtime Tavo non si avvia dal pacchetto." },
             { "printf 'bad \\377 byte' >&2; exit 2", "Il runtime Tavo non si avvia dal pacchetto: bad \uFFFD byte." },
             { "kill -9 $$", "Il runtime Tavo non si avvia dal pacchetto." },
         }) {
        write_script(resources / "tavo", script);
        auto result = run();
        ASSERT_FALSE(result) << script;
        EXPECT_EQ(result.error().message, text) << script;
    }
}

TEST_F(SelfTest, the_double_failing_with_boom_gives_the_italian_text)
{
    test_support::ScopedEnv fail("TAVO_DOUBLE_FAIL", "boom");
    auto result = run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Il runtime Tavo non si avvia dal pacchetto: boom.");
}

TEST_F(SelfTest, what_the_assistant_prints_on_its_output_is_never_part_of_the_result)
{
    // The script exits with 0, so text on standard error alone does not make the run fail.
    write_script(resources / "tavo", "echo 'tavo 9.9.9'; echo 'a warning' >&2");
    auto result = run();
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->find("9.9.9"), std::string::npos);
    EXPECT_EQ(result->find("warning"), std::string::npos);
}

TEST_F(SelfTest, start_and_install_failures_end_the_run_with_their_own_text)
{
    write_file_text(resources / "tavo", "not a program");
    // Without the execute bit the start itself fails with error 13, which has a different text
    // from a program that starts and then exits badly.
    fs::permissions(resources / "tavo", fs::perms::owner_read | fs::perms::owner_write);
    auto not_started = run();
    ASSERT_FALSE(not_started);
    EXPECT_EQ(not_started.error().message, "Impossibile avviare il runtime Tavo: Permission denied (os error 13)");

    fs::remove(resources / "tavo");
    auto not_bundled = run();
    ASSERT_FALSE(not_bundled);
    EXPECT_EQ(not_bundled.error().message,
        "L'agente locale non è incluso in questa build (cercato `tavo` nelle risorse dell'app).");
}

TEST_F(SelfTest, an_assistant_that_never_answers_is_stopped_at_the_limit)
{
    // exec replaces the shell with sleep, so the process that the 200 ms limit has to stop is the
    // sleeper itself and not its parent.
    write_script(resources / "tavo", "exec sleep 30");
    auto result = run(std::chrono::milliseconds(200));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Il runtime Tavo non si avvia dal pacchetto.");
}
