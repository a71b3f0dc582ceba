/*
 * Checks the data kept for each profile on disk: session lists, security status, the consent file
 * and the deletion of it all. TAVO_HOME points to a temporary folder, and the fixture's path comes
 * from the same lookup, so the tests can place files and see them vanish. Clearing also works on a
 * sidecar registry, so its test records live processes there and asks which of them survive. Bad
 * input is told apart by its message.
 */
#include "core/agent_host/profile_data.h"

#include "core/agent_host/agent_profile.h"
#include "core/agent_serve/sidecar.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <csignal>
#include <fstream>
#include <gtest/gtest.h>

using namespace zephrin;
using namespace zephrin::agent_host;
namespace fs = std::filesystem;
using test_support::ScopedEnv;

namespace {

class ProfileDataTest : public ::testing::Test {
protected:
    fs::path profile(std::string_view key = "profile-a") const { return MUST(agent_profile_dir(key)); }

    test_support::TempDir m_root { "zephrin-profile" };
    ScopedEnv m_home { "TAVO_HOME", m_root.path.string() };
};

// A real process to be stopped, in place of a server: 60 seconds is far longer than the test
// needs.
process::Child sleeper()
{
    process::SpawnOptions options;
    options.program = "sleep";
    options.arguments = { "60" };
    return MUST(process::Child::spawn(options));
}

} // namespace

TEST(ProfileData, the_recent_sessions_limit_defaults_to_30_and_stays_between_1_and_200)
{
    EXPECT_EQ(recent_sessions_limit(std::nullopt), 30u);
    // Zero does not mean "no limit": it is raised to 1, and only an absent value takes the
    // default.
    EXPECT_EQ(recent_sessions_limit(0), 1u);
    EXPECT_EQ(recent_sessions_limit(7), 7u);
    EXPECT_EQ(recent_sessions_limit(1000), 200u);
}

TEST_F(ProfileDataTest, an_empty_profile_lists_nothing_and_reports_an_empty_security_status)
{
    // No profile folder has been made at this point, and that counts as an empty list, not as an
    // error.
    EXPECT_EQ(MUST(list_profile_sessions("/work", "profile-a")), OrderedJson::array());
    EXPECT_EQ(MUST(list_recent_profile_sessions("profile-a", std::nullopt)), OrderedJson::array());
    auto status = MUST(profile_security_status("profile-a"));
    EXPECT_EQ(status["trustedFolders"], Json::array());
    EXPECT_EQ(status["sessionCount"], 0);
    EXPECT_EQ(status["storedBytes"], 0);
    EXPECT_EQ(status["legacyGrantsPresent"], false);
    EXPECT_EQ(status["permanentGrants"], Json::array());
    EXPECT_EQ(status["recentActions"], Json::array());
    EXPECT_EQ(profile_security_status(std::string(4097, 'k')).error().message, INVALID_PROFILE_TEXT);
}

TEST_F(ProfileDataTest, deleting_a_session_checks_the_folder_first_and_then_the_id)
{
    // Folder and profile are both bad here and the message names the folder, so the folder is
    // checked before the profile.
    EXPECT_EQ(delete_profile_session(" ", "s1", "").error().message, "Cartella di lavoro mancante.");
    EXPECT_EQ(delete_profile_session("/work", "s1", "").error().message, INVALID_PROFILE_TEXT);
    // With slashes and dots refused, an id cannot spell a path such as ../x.
    for (char const* id : { "", "a/b", "a.b" })
        EXPECT_EQ(delete_profile_session("/work", id, "profile-a").error().message,
            "Identificativo della sessione non valido.")
            << id;
    // A well-formed id without a stored session answers false, so deleting again is harmless to
    // the caller.
    EXPECT_FALSE(MUST(delete_profile_session("/work", "session-1", "profile-a")));
}

TEST_F(ProfileDataTest, revoking_deletes_the_consent_file_once)
{
    fs::create_directories(profile());
    std::ofstream(profile() / "allowlist.json") << "{}";
    EXPECT_TRUE(MUST(revoke_permanent_permissions("profile-a")));
    // False means that there was nothing left to delete.
    EXPECT_FALSE(MUST(revoke_permanent_permissions("profile-a")));
}

TEST_F(ProfileDataTest, clearing_stops_the_profiles_server_keeps_another_and_deletes_the_folder)
{
    agent_serve::SidecarRegistry registry;
    EXPECT_FALSE(MUST(clear_profile_data("profile-a", registry)));

    auto other = MUST(registry.record({ sleeper(), "t", "/w", "k-b", MUST(agent_profile_id("profile-b")), 0, 1 }));
    // Clearing one profile must pass over a server recorded under the id of another, which the
    // signal on the next line confirms.
    EXPECT_FALSE(MUST(clear_profile_data("profile-a", registry)));
    EXPECT_EQ(::kill(static_cast<pid_t>(other.info.pid), 0), 0);

    // The recorded profile id is what ties this process to the profile that is cleared below.
    auto mine = MUST(registry.record({ sleeper(), "t", "/w", "k-a", MUST(agent_profile_id("profile-a")), 1, 2 }));
    fs::create_directories(profile() / "sessions");
    std::ofstream(profile() / "history") << "x";
    EXPECT_TRUE(MUST(clear_profile_data("profile-a", registry)));
    EXPECT_FALSE(fs::exists(profile()));
    // The signal fails only once the process is reaped, so clearing must have waited for its end
    // before it returned.
    EXPECT_NE(::kill(static_cast<pid_t>(mine.info.pid), 0), 0);
    EXPECT_FALSE(registry.running());
    EXPECT_EQ(clear_profile_data("", registry).error().message, INVALID_PROFILE_TEXT);
}
