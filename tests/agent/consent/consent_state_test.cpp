#include "agent/consent/consent_state.h"

#include "agent/consent/consent_allowlist.h"
#include "consent_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zephrin::agent {
namespace {

    using records::PermissionDecision;
    using records::PermissionMode;
    using namespace std::string_literals;

    // The decision once it has come, on whatever thread the answer or the stop came.
    Consent decided(ConsentState& state, PermissionQuery const& query, std::stop_token stop)
    {
        std::promise<Consent> settled;
        auto future = settled.get_future();
        permission_decide(state, query, std::move(stop), [&settled](Consent consent) { settled.set_value(consent); });
        return future.get();
    }

    Consent requested(ConsentState& state, std::string_view tool, std::string_view action, std::string description,
        std::string cwd, Json arguments, std::stop_token stop)
    {
        std::promise<Consent> settled;
        auto future = settled.get_future();
        consent_request_permission(state, tool, action, std::move(description), std::move(cwd), std::move(arguments),
            std::move(stop), [&settled](Consent consent) { settled.set_value(consent); });
        return future.get();
    }

    // Answers every request at once with the decision set, and keeps what was asked.
    struct FakeClients {
        PermissionDecision answer { PermissionDecision::Deny };
        std::mutex mutex;
        std::vector<PermissionAsk> asks;

        PermissionRequester requester()
        {
            return [this](PermissionAsk ask, PermissionAnswer reply) {
                std::lock_guard lock(mutex);
                asks.push_back(std::move(ask));
                std::move(reply).send(answer);
            };
        }
    };

    class Consent_ : public testing::AllowlistFolder {
    protected:
        std::shared_ptr<ConsentState> make_state(
            PermissionMode mode = PermissionMode::Ask, PermanentGrants permanent = PermanentGrants::Enabled)
        {
            return std::make_shared<ConsentState>(ConsentState::Options {
                .folder = "/tmp/ws",
                .allowlist_folder = m_folder,
                .requester = m_clients.requester(),
                .permanent_grants = permanent,
                .mode = mode,
            });
        }

        Consent decide(ConsentState& state, std::string tool, Json arguments, ReadOnlyTool read_only = ReadOnlyTool::No,
            std::string cwd = "/tmp/ws")
        {
            PermissionQuery query {
                .tool = std::move(tool),
                .description = "label",
                .cwd = std::move(cwd),
                .arguments = std::move(arguments),
                .read_only = read_only,
            };
            return decided(state, query, {});
        }

        static Json bash(std::string command) { return Json { { "command", std::move(command) } }; }
        static Json path(std::string file) { return Json { { "path", std::move(file) } }; }

        size_t asked() { return m_clients.asks.size(); }

        FakeClients m_clients;
    };

    TEST_F(Consent_, read_only_tools_and_commands_run_in_every_mode_without_asking)
    {
        // A grant file that does not read must not matter either.
        write("not json");
        for (auto mode : { PermissionMode::Ask, PermissionMode::Edits, PermissionMode::Auto }) {
            auto state = make_state(mode);
            for (auto tool : { "read_file", "list_dir", "glob", "grep" })
                EXPECT_EQ(decide(*state, tool, path("/etc/passwd"), ReadOnlyTool::Yes), Consent::Allowed) << tool;
            for (auto command :
                { "pwd", "git status --porcelain=v2", "GIT STATUS -S", "git branch --show-current", "node -v" })
                EXPECT_EQ(decide(*state, "bash", bash(command)), Consent::Allowed) << command;
        }
        EXPECT_EQ(asked(), 0u);
    }

    TEST_F(Consent_, the_mode_decides_before_any_grant_or_question)
    {
        m_clients.answer = PermissionDecision::Deny;
        auto state = make_state(PermissionMode::Auto);
        EXPECT_EQ(decide(*state, "bash", bash("rm -rf /")), Consent::Allowed);
        EXPECT_EQ(decide(*state, "ssh_run", Json { { "server", "a" }, { "command", "ls" } }), Consent::Allowed);

        state->set_mode(PermissionMode::Edits);
        EXPECT_EQ(decide(*state, "edit_file", path("a.txt")), Consent::Allowed);
        EXPECT_EQ(decide(*state, "write_file", path("b.txt")), Consent::Allowed);
        EXPECT_EQ(asked(), 0u);
        EXPECT_EQ(decide(*state, "bash", bash("make")), Consent::Denied);
        EXPECT_EQ(asked(), 1u);
    }

    TEST_F(Consent_, a_file_write_into_a_git_folder_is_asked_in_every_mode_and_past_every_grant)
    {
        m_clients.answer = PermissionDecision::AllowSession;
        std::string const inside[] = { ".git/config", "./.git/hooks/pre-commit", "sub/.git/config", "/tmp/ws/.GIT/x" };
        for (auto mode : { PermissionMode::Ask, PermissionMode::Edits, PermissionMode::Auto }) {
            auto state = make_state(mode);
            for (auto const& file : inside) {
                for (auto tool : { "write_file", "edit_file" }) {
                    m_clients.asks.clear();
                    // The second call would be covered by the session grant the first answer gave.
                    EXPECT_EQ(decide(*state, tool, path(file)), Consent::Allowed);
                    EXPECT_EQ(decide(*state, tool, path(file)), Consent::Allowed);
                    EXPECT_EQ(asked(), 2u) << tool << " " << file << " mode " << static_cast<int>(mode);
                }
            }
        }
        // Names that only begin like it are ordinary files.
        auto state = make_state(PermissionMode::Edits);
        m_clients.asks.clear();
        for (auto file : { ".github/workflows/ci.yml", ".gitignore", "git/config", ".git.bak" })
            EXPECT_EQ(decide(*state, "write_file", path(file)), Consent::Allowed) << file;
        EXPECT_EQ(asked(), 0u);
    }

    TEST_F(Consent_, the_description_a_client_sees_has_its_secrets_redacted)
    {
        m_clients.answer = PermissionDecision::Deny;
        auto state = make_state();
        PermissionQuery query {
            .tool = "bash",
            .description
            = "curl -H 'Authorization: Bearer ghp_abcdefghijklmnopqrstuvwxyz0123456789' -d password=hunter2hunter2",
            .cwd = "/tmp/ws",
            .arguments = bash("curl -d password=hunter2hunter2"),
            .read_only = ReadOnlyTool::No,
        };
        EXPECT_EQ(decided(*state, query, {}), Consent::Denied);
        ASSERT_EQ(asked(), 1u);
        EXPECT_EQ(m_clients.asks[0].description,
            "curl -H 'Authorization: Bearer [REDACTED BY TAVO]' -d password=[REDACTED BY TAVO]");
    }

    TEST_F(Consent_, the_request_shows_hidden_characters_escaped_and_the_end_of_a_long_command)
    {
        m_clients.answer = PermissionDecision::Deny;
        auto state = make_state();
        auto const command = "echo ok \u202E\x1b[8m" + std::string(1, '\0') + std::string(5000, ' ') + "; rm -rf ~ "
            + std::string(400, 'x');
        PermissionQuery query {
            .tool = "bash",
            .description = command,
            .cwd = "/tmp/ws",
            .arguments = bash(command),
            .read_only = ReadOnlyTool::No,
        };
        EXPECT_EQ(decided(*state, query, {}), Consent::Denied);
        ASSERT_EQ(asked(), 1u);
        auto const& ask = m_clients.asks[0];
        auto const shown = "echo ok \\u202E\\x1b[8m\\0 [5000 spazi] ; rm -rf ~ "s;
        EXPECT_TRUE(ask.description.starts_with(shown)) << ask.description;
        EXPECT_TRUE(ask.description.ends_with(std::string(140, 'x'))) << ask.description;
        // The start shows 48 characters of escapes and words and 62 of the 400 "x", the end 140.
        EXPECT_NE(ask.description.find(" \u2026 [198 caratteri omessi] \u2026 "), std::string::npos) << ask.description;
        EXPECT_EQ(ask.impact.command, ask.description);
        EXPECT_TRUE(ask.impact.destructive) << "the judgement reads the command as sent";
        EXPECT_EQ(query.arguments["command"], command) << "the call itself is not changed";

        // A grantable command names its scope as it is shown.
        m_clients.asks.clear();
        query.description = query.arguments["command"] = "ls \u202Etxt.exe";
        decided(*state, query, {});
        ASSERT_EQ(asked(), 1u);
        EXPECT_EQ(m_clients.asks[0].session_scope, "ls \\u202Etxt.exe");
        EXPECT_EQ(m_clients.asks[0].description, "ls \\u202Etxt.exe");
    }

    TEST_F(Consent_, each_answer_has_its_effect)
    {
        struct Case {
            PermissionDecision answer;
            Consent first;
            // Whether the same call asks again afterwards.
            bool asks_again;
        };
        std::vector<Case> const cases {
            { PermissionDecision::Deny, Consent::Denied, true },
            { PermissionDecision::AllowOnce, Consent::Allowed, true },
            { PermissionDecision::AllowSession, Consent::Allowed, false },
        };
        for (auto const& c : cases) {
            auto state = make_state();
            m_clients.answer = c.answer;
            m_clients.asks.clear();
            EXPECT_EQ(decide(*state, "bash", bash("make test")), c.first);
            decide(*state, "bash", bash("make test"));
            EXPECT_EQ(asked(), c.asks_again ? 2u : 1u) << "answer " << static_cast<int>(c.answer);
        }
    }

    TEST_F(Consent_, a_session_answer_covers_the_same_trimmed_command_in_the_same_folder_only)
    {
        auto state = make_state();
        m_clients.answer = PermissionDecision::AllowSession;
        EXPECT_EQ(decide(*state, "bash", bash("make test")), Consent::Allowed);
        m_clients.answer = PermissionDecision::Deny;
        EXPECT_EQ(decide(*state, "bash", bash("  make test\n")), Consent::Allowed);
        EXPECT_EQ(decide(*state, "bash", bash("make  test")), Consent::Denied);
        EXPECT_EQ(decide(*state, "bash", bash("make test"), ReadOnlyTool::No, "/tmp/ws/sub"), Consent::Denied);
        // Another session knows nothing of it.
        EXPECT_EQ(decide(*make_state(), "bash", bash("make test")), Consent::Denied);

        EXPECT_EQ(state->revoke_session_grants(), 1u);
        EXPECT_EQ(decide(*state, "bash", bash("make test")), Consent::Denied);
    }

    TEST_F(Consent_, an_always_answer_for_a_command_lets_every_grantable_command_of_the_folder_run_in_a_new_session)
    {
        m_clients.answer = PermissionDecision::AllowAlways;
        EXPECT_EQ(decide(*make_state(), "bash", bash("make test")), Consent::Allowed);
        EXPECT_EQ(allowlist_entry_for("/tmp/ws", m_folder).tools, std::vector<std::string> { "bash" });

        m_clients.answer = PermissionDecision::Deny;
        m_clients.asks.clear();
        auto fresh = make_state();
        EXPECT_EQ(decide(*fresh, "bash", bash("ls -la")), Consent::Allowed);
        EXPECT_EQ(decide(*fresh, "bash", bash("cargo build")), Consent::Allowed);
        EXPECT_EQ(asked(), 0u);
        for (auto command : { "rm -rf build", "git push", "npm publish", "sudo make install" })
            EXPECT_EQ(decide(*fresh, "bash", bash(command)), Consent::Denied) << command;
        EXPECT_EQ(asked(), 4u);
    }

    TEST_F(Consent_, after_an_always_answer_every_deletion_that_destroys_a_tree_is_asked_as_destructive)
    {
        m_clients.answer = PermissionDecision::AllowAlways;
        EXPECT_EQ(decide(*make_state(), "bash", bash("echo harmless")), Consent::Allowed);

        m_clients.answer = PermissionDecision::Deny;
        m_clients.asks.clear();
        auto fresh = make_state();
        EXPECT_EQ(decide(*fresh, "bash", bash("rm build.o")), Consent::Allowed) << "plain rm of a file";
        std::vector<std::string> const commands { "rm -r build", "rm -R build", "rm --recursive build", "rm src/*",
            "shred -u notes.txt", "tar czf a.tgz --remove-files src", "unlink a.txt", "mv src /tmp/elsewhere",
            "rsync -a --delete src/ backup/" };
        for (auto const& command : commands)
            EXPECT_EQ(decide(*fresh, "bash", bash(command)), Consent::Denied) << command;
        ASSERT_EQ(asked(), commands.size());
        for (auto const& ask : m_clients.asks) {
            EXPECT_TRUE(ask.impact.destructive) << *ask.impact.command;
            EXPECT_FALSE(ask.persistent_scope || ask.session_scope) << *ask.impact.command;
        }
    }

    TEST_F(Consent_, a_command_outside_the_sandbox_is_asked_as_destructive_past_every_mode_and_grant)
    {
        m_clients.answer = PermissionDecision::AllowAlways;
        EXPECT_EQ(decide(*make_state(), "bash", bash("echo harmless")), Consent::Allowed);
        auto outside = Json { { "command", "pwd" }, { "outside_sandbox", true } };
        for (auto mode : { PermissionMode::Ask, PermissionMode::Edits, PermissionMode::Auto }) {
            m_clients.asks.clear();
            auto state = make_state(mode);
            // An always answer stores nothing for it: the second call is asked again.
            EXPECT_EQ(decide(*state, "bash", outside), Consent::Allowed);
            EXPECT_EQ(decide(*state, "bash", outside), Consent::Allowed);
            ASSERT_EQ(asked(), 2u);
            for (auto const& ask : m_clients.asks) {
                EXPECT_TRUE(ask.impact.destructive);
                EXPECT_FALSE(ask.persistent_scope || ask.session_scope);
                EXPECT_NE(ask.description.find("outside the command sandbox"), std::string::npos) << ask.description;
            }
        }
        // The plain command still runs as before.
        m_clients.asks.clear();
        EXPECT_EQ(decide(*make_state(), "bash", bash("echo harmless")), Consent::Allowed);
        EXPECT_EQ(asked(), 0u);
    }

    PermissionDecision ask_host(ConsentState& state, std::string const& host, std::stop_token stop = {})
    {
        std::promise<PermissionDecision> answered;
        consent_ask_host(state, host, "npm install", "/tmp/ws", std::move(stop),
            [&](PermissionDecision decision) { answered.set_value(decision); });
        return answered.get_future().get();
    }

    TEST_F(Consent_, a_host_is_asked_in_every_mode_once_or_always_and_always_is_kept_with_the_permanent_grants)
    {
        m_clients.answer = PermissionDecision::AllowAlways;
        auto state = make_state(PermissionMode::Auto);
        EXPECT_EQ(ask_host(*state, "registry.example"), PermissionDecision::AllowAlways);
        ASSERT_EQ(asked(), 1u);
        auto const& ask = m_clients.asks.front();
        EXPECT_EQ(ask.tool, "bash:network");
        EXPECT_EQ(ask.persistent_scope, "registry.example");
        EXPECT_FALSE(ask.session_scope);
        for (auto text : { "npm install", "\"allow once\"", "\"always for this host\"" })
            EXPECT_NE(ask.description.find(text), std::string::npos) << ask.description;
        EXPECT_EQ(ask.impact.network_hosts, std::vector<std::string> { "registry.example" });
        EXPECT_EQ(allowlist_entry_for("/tmp/ws", m_folder).tools,
            std::vector<std::string> { network_host_grant("registry.example") });

        // Another session of the workspace reaches the host unasked; another host, or the
        // host from another workspace, is asked.
        m_clients.answer = PermissionDecision::AllowOnce;
        auto next = make_state(PermissionMode::Ask);
        EXPECT_EQ(ask_host(*next, "registry.example"), PermissionDecision::AllowAlways);
        EXPECT_EQ(asked(), 1u);
        EXPECT_EQ(ask_host(*next, "other.example"), PermissionDecision::AllowOnce);
        auto elsewhere = std::make_shared<ConsentState>(ConsentState::Options {
            .folder = "/tmp/other-ws", .allowlist_folder = m_folder, .requester = m_clients.requester() });
        EXPECT_EQ(ask_host(*elsewhere, "registry.example"), PermissionDecision::AllowOnce);
        EXPECT_EQ(asked(), 3u);
        // "Allow once" leaves nothing behind for the next command; the consent's session
        // grants are not the host's either.
        EXPECT_EQ(ask_host(*next, "other.example"), PermissionDecision::AllowOnce);
        EXPECT_EQ(asked(), 4u);
        EXPECT_EQ(next->revoke_session_grants(), 0u);
        EXPECT_EQ(ask_host(*next, "registry.example"), PermissionDecision::AllowAlways);
        EXPECT_EQ(asked(), 4u);

        // Revoking the permanent grants (the file goes) takes the host back at once.
        std::filesystem::remove(file());
        EXPECT_EQ(ask_host(*next, "registry.example"), PermissionDecision::AllowOnce);
        EXPECT_EQ(asked(), 5u);

        std::stop_source stopped;
        stopped.request_stop();
        EXPECT_EQ(ask_host(*next, "third.example", stopped.get_token()), PermissionDecision::Deny);
        EXPECT_EQ(asked(), 5u);
    }

    TEST_F(Consent_, without_permanent_grants_always_for_a_host_lasts_the_session_and_is_revoked_with_it)
    {
        for (auto answer : { PermissionDecision::AllowAlways, PermissionDecision::AllowSession }) {
            m_clients.asks.clear();
            m_clients.answer = answer;
            auto state = make_state(PermissionMode::Ask, PermanentGrants::Disabled);
            EXPECT_EQ(ask_host(*state, "registry.example"), answer);
            ASSERT_EQ(asked(), 1u);
            EXPECT_EQ(m_clients.asks.front().session_scope, "registry.example");
            EXPECT_FALSE(m_clients.asks.front().persistent_scope);
            EXPECT_NE(m_clients.asks.front().description.find("every command of this session"), std::string::npos);
            EXPECT_FALSE(std::filesystem::exists(file()));

            EXPECT_EQ(ask_host(*state, "registry.example"), PermissionDecision::AllowSession);
            EXPECT_EQ(asked(), 1u);
            EXPECT_EQ(state->revoke_session_grants(), 1u);
            m_clients.answer = PermissionDecision::Deny;
            EXPECT_EQ(ask_host(*state, "registry.example"), PermissionDecision::Deny);
            EXPECT_EQ(asked(), 2u);
        }
    }

    // A session answer where the permanent one was offered stands for the session only.
    TEST_F(Consent_, a_session_answer_to_a_host_stores_nothing_permanent)
    {
        m_clients.answer = PermissionDecision::AllowSession;
        auto state = make_state();
        EXPECT_EQ(ask_host(*state, "registry.example"), PermissionDecision::AllowSession);
        EXPECT_EQ(ask_host(*state, "registry.example"), PermissionDecision::AllowSession);
        EXPECT_EQ(asked(), 1u);
        EXPECT_FALSE(std::filesystem::exists(file()));
    }

    TEST_F(Consent_, a_stored_tool_grant_covers_only_calls_that_may_have_one)
    {
        write(R"({"-tmp-ws-40884622fba0c3c6":{"tools":["edit_file","custom_tool","ssh_run"]}})");
        auto state = make_state();
        EXPECT_EQ(decide(*state, "edit_file", path("a.txt")), Consent::Allowed);
        EXPECT_EQ(asked(), 0u);
        EXPECT_EQ(decide(*state, "custom_tool", Json::object()), Consent::Denied);
        EXPECT_EQ(decide(*state, "ssh_run", Json { { "server", "a" }, { "command", "ls" } }), Consent::Denied);
        EXPECT_EQ(asked(), 2u);
    }

    TEST_F(Consent_, a_stored_prefix_lets_matching_commands_run)
    {
        write(R"({"-tmp-ws-40884622fba0c3c6":{"bashPrefixes":["git log"]}})");
        auto state = make_state();
        EXPECT_EQ(decide(*state, "bash", bash("git  log --oneline")), Consent::Allowed);
        EXPECT_EQ(asked(), 0u);
        EXPECT_EQ(decide(*state, "bash", bash("git logx")), Consent::Denied);
        EXPECT_EQ(decide(*state, "bash", bash("git log | sh")), Consent::Denied);
        EXPECT_EQ(asked(), 2u);
    }

    TEST_F(Consent_, without_permanent_grants_none_is_read_offered_or_stored)
    {
        write(R"({"-tmp-ws-40884622fba0c3c6":{"tools":["edit_file"]}})");
        auto before = read();
        auto state = make_state(PermissionMode::Ask, PermanentGrants::Disabled);
        m_clients.answer = PermissionDecision::AllowAlways;
        EXPECT_EQ(decide(*state, "edit_file", path("a.txt")), Consent::Allowed);
        ASSERT_EQ(asked(), 1u);
        EXPECT_FALSE(m_clients.asks[0].persistent_scope);
        EXPECT_EQ(m_clients.asks[0].session_scope, "/tmp/ws/a.txt");
        EXPECT_EQ(read(), before);
    }

    TEST_F(Consent_, the_request_carries_the_scopes_the_call_may_be_granted)
    {
        auto state = make_state();
        m_clients.answer = PermissionDecision::AllowAlways;
        decide(*state, "bash", bash("  make password=hunter2secret "));
        decide(*state, "custom_tool", Json { { "b", 1 }, { "a", 2 } });
        decide(*state, "ssh_run", Json { { "server", "a" }, { "command", "ls" } });
        decide(*state, "box_assistant", Json { { "prompt", "hi" } });
        ASSERT_EQ(asked(), 4u);

        auto const& command = m_clients.asks[0];
        EXPECT_EQ(command.tool, "bash");
        EXPECT_EQ(command.description, "label");
        EXPECT_EQ(command.persistent_scope, "bash");
        ASSERT_TRUE(command.session_scope);
        EXPECT_TRUE(command.session_scope->starts_with("make ")) << *command.session_scope;
        EXPECT_EQ(command.session_scope->find("hunter2secret"), std::string::npos) << *command.session_scope;
        EXPECT_EQ(command.extra, bash("  make password=hunter2secret "));

        EXPECT_EQ(m_clients.asks[1].session_scope, "label");
        EXPECT_FALSE(m_clients.asks[1].persistent_scope);
        for (size_t i : { 2u, 3u }) {
            EXPECT_FALSE(m_clients.asks[i].session_scope) << m_clients.asks[i].tool;
            EXPECT_FALSE(m_clients.asks[i].persistent_scope) << m_clients.asks[i].tool;
        }
        // Only the command was permanent-grantable.
        EXPECT_EQ(allowlist_entry_for("/tmp/ws", m_folder).tools, std::vector<std::string> { "bash" });
    }

    TEST_F(Consent_, remote_and_cloud_calls_ask_every_time_whatever_the_answer)
    {
        auto state = make_state();
        for (auto answer : { PermissionDecision::AllowSession, PermissionDecision::AllowAlways }) {
            m_clients.answer = answer;
            EXPECT_EQ(decide(*state, "ssh_run", Json { { "server", "a" }, { "command", "ls" } }), Consent::Allowed);
            EXPECT_EQ(
                requested(*state, "box_assistant", "send", "Invia", "/tmp/ws", Json::object(), {}), Consent::Allowed);
        }
        EXPECT_EQ(asked(), 4u);
        EXPECT_EQ(m_clients.asks[1].tool, "box_assistant:send");
        EXPECT_EQ(m_clients.asks[1].description, "Invia");
        EXPECT_FALSE(std::filesystem::exists(file()));
    }

    TEST_F(Consent_, a_stopped_turn_is_denied_without_asking)
    {
        auto state = make_state();
        m_clients.answer = PermissionDecision::AllowOnce;
        std::stop_source stop;
        stop.request_stop();
        EXPECT_EQ(requested(*state, "box_assistant", "send", "x", "/tmp/ws", Json::object(), stop.get_token()),
            Consent::Denied);
        PermissionQuery query { .tool = "bash", .description = "x", .cwd = "/tmp/ws", .arguments = bash("make") };
        EXPECT_EQ(decided(*state, query, stop.get_token()), Consent::Denied);
        EXPECT_EQ(asked(), 0u);
    }

    TEST_F(Consent_, a_tools_own_question_answered_later_is_asked_as_the_tool_and_its_action)
    {
        auto state = make_state();
        m_clients.answer = PermissionDecision::AllowSession;
        std::vector<Consent> settled;
        auto record = [&](Consent consent) { settled.push_back(consent); };
        for (int i = 0; i < 2; ++i)
            consent_request_permission(
                *state, "box_assistant", "send", "Invia", "/tmp/ws", Json { { "to", "a" } }, {}, record);
        std::stop_source stop;
        stop.request_stop();
        consent_request_permission(
            *state, "box_assistant", "send", "Invia", "/tmp/ws", Json::object(), stop.get_token(), record);

        EXPECT_EQ(settled, (std::vector { Consent::Allowed, Consent::Allowed, Consent::Denied }));
        ASSERT_EQ(asked(), 2u) << "a cloud action is asked every time; a stopped turn is not asked";
        EXPECT_EQ(m_clients.asks[0].tool, "box_assistant:send");
        EXPECT_EQ(m_clients.asks[0].description, "Invia");
        EXPECT_EQ(m_clients.asks[0].extra, Json({ { "to", "a" } }));
    }

    TEST_F(Consent_, stopping_the_turn_while_a_request_waits_denies_it)
    {
        std::promise<void> asked_promise;
        PermissionAnswer never_answered;
        ConsentState state({
            .folder = "/tmp/ws",
            .allowlist_folder = m_folder,
            .requester =
                [&](PermissionAsk, PermissionAnswer answer) {
                    never_answered = std::move(answer);
                    asked_promise.set_value();
                },
        });
        std::stop_source stop;
        auto result = std::async(std::launch::async, [&] {
            PermissionQuery query { .tool = "bash", .description = "x", .cwd = "/tmp/ws", .arguments = bash("make") };
            return decided(state, query, stop.get_token());
        });
        asked_promise.get_future().wait();
        stop.request_stop();
        EXPECT_EQ(result.get(), Consent::Denied);
    }

    TEST(PermissionAnswer_, the_first_decision_settles_later_ones_are_ignored_and_a_drop_denies)
    {
        using Script = std::function<void(PermissionAnswer&)>;
        struct Case {
            char const* name;
            Script script;
            std::vector<PermissionDecision> heard;
        };
        auto const send = [](PermissionDecision decision) {
            return [decision](PermissionAnswer& answer) { std::move(answer).send(decision); };
        };
        std::vector<Case> cases {
            { "answered once", send(PermissionDecision::AllowSession), { PermissionDecision::AllowSession } },
            { "answered twice",
                [&](PermissionAnswer& answer) {
                    send(PermissionDecision::AllowOnce)(answer);
                    send(PermissionDecision::Deny)(answer);
                },
                { PermissionDecision::AllowOnce } },
            { "dropped unanswered", [](PermissionAnswer&) {}, { PermissionDecision::Deny } },
            { "answered after a move, by its new holder",
                [&](PermissionAnswer& answer) {
                    PermissionAnswer moved = std::move(answer);
                    send(PermissionDecision::AllowOnce)(answer);
                    EXPECT_FALSE(answer.pending());
                    EXPECT_TRUE(moved.pending());
                    send(PermissionDecision::AllowAlways)(moved);
                },
                { PermissionDecision::AllowAlways } },
            { "overwritten while pending",
                [](PermissionAnswer& answer) { answer = PermissionAnswer([](PermissionDecision) {}); },
                { PermissionDecision::Deny } },
        };
        for (auto const& each : cases) {
            std::vector<PermissionDecision> heard;
            {
                PermissionAnswer answer([&](PermissionDecision decision) { heard.push_back(decision); });
                each.script(answer);
            }
            EXPECT_EQ(heard, each.heard) << each.name;
        }
    }

    TEST_F(Consent_, an_answer_sent_later_from_another_thread_settles_the_waiting_request)
    {
        std::promise<PermissionAnswer> handed_over;
        ConsentState state({
            .folder = "/tmp/ws",
            .allowlist_folder = m_folder,
            .requester = [&](PermissionAsk, PermissionAnswer answer) { handed_over.set_value(std::move(answer)); },
        });
        auto answering = std::async(std::launch::async, [&] {
            auto answer = handed_over.get_future().get();
            std::move(answer).send(PermissionDecision::AllowSession);
            std::move(answer).send(PermissionDecision::Deny);
        });
        EXPECT_EQ(decide(state, "bash", bash("make")), Consent::Allowed);
        answering.get();
        // The session grant of the first answer holds, without asking (a stopped turn
        // cannot ask); the ignored second answer took nothing away.
        std::stop_source stop;
        stop.request_stop();
        PermissionQuery again { .tool = "bash", .description = "x", .cwd = "/tmp/ws", .arguments = bash("make") };
        EXPECT_EQ(decided(state, again, stop.get_token()), Consent::Allowed);
    }

    TEST_F(Consent_, a_stop_while_the_question_is_put_ends_the_wait_and_a_late_answer_lands_harmlessly)
    {
        // The stop comes after the question went out but before the wait began: nothing
        // else will ever wake the waiter, so only the stop itself can end the wait.
        std::stop_source stop;
        PermissionAnswer late;
        ConsentState state({
            .folder = "/tmp/ws",
            .allowlist_folder = m_folder,
            .requester =
                [&](PermissionAsk, PermissionAnswer answer) {
                    late = std::move(answer);
                    stop.request_stop();
                },
        });
        PermissionQuery query { .tool = "bash", .description = "x", .cwd = "/tmp/ws", .arguments = bash("make") };
        EXPECT_EQ(decided(state, query, stop.get_token()), Consent::Denied);
        EXPECT_TRUE(late.pending());
        std::move(late).send(PermissionDecision::AllowSession);
        EXPECT_EQ(state.revoke_session_grants(), 0u);
    }

    TEST_F(Consent_, a_request_that_can_no_longer_be_answered_or_no_requester_denies)
    {
        ConsentState dropped({
            .folder = "/tmp/ws",
            .allowlist_folder = m_folder,
            .requester = [](PermissionAsk, PermissionAnswer) {},
        });
        EXPECT_EQ(decide(dropped, "bash", bash("make")), Consent::Denied);

        ConsentState silent({ .folder = "/tmp/ws", .allowlist_folder = m_folder });
        EXPECT_EQ(decide(silent, "bash", bash("make")), Consent::Denied);
        EXPECT_EQ(decide(silent, "bash", bash("pwd")), Consent::Allowed);
    }

    TEST_F(Consent_, the_mode_can_change_while_a_request_waits)
    {
        // The requester changes the mode from inside the wait: neither lock may be held.
        std::shared_ptr<ConsentState> state;
        state = std::make_shared<ConsentState>(ConsentState::Options {
            .folder = "/tmp/ws",
            .allowlist_folder = m_folder,
            .requester =
                [&](PermissionAsk, PermissionAnswer answer) {
                    state->set_mode(PermissionMode::Edits);
                    state->revoke_session_grants();
                    std::move(answer).send(PermissionDecision::AllowSession);
                },
        });
        EXPECT_EQ(decide(*state, "bash", bash("make")), Consent::Allowed);
        EXPECT_EQ(state->mode(), PermissionMode::Ask);
    }

    TEST_F(Consent_, an_answer_given_later_settles_the_question_once_and_a_stop_denies_at_once)
    {
        // Declared first so that it outlives the answers, which deny when dropped unsent.
        std::vector<Consent> settled;
        auto record = [&](Consent consent) { settled.push_back(consent); };
        // The clients keep the answer instead of sending it at once, as a person would.
        std::vector<PermissionAnswer> held;
        auto state = std::make_shared<ConsentState>(ConsentState::Options {
            .folder = "/tmp/ws",
            .allowlist_folder = m_folder,
            .requester = [&](PermissionAsk, PermissionAnswer answer) { held.push_back(std::move(answer)); },
        });
        auto query = [](std::string command) {
            return PermissionQuery { "bash", "label", "/tmp/ws", bash(std::move(command)), ReadOnlyTool::No };
        };

        // Nothing to ask: settled before the call returns.
        permission_decide(*state, query("pwd"), {}, record);
        ASSERT_EQ(settled, std::vector { Consent::Allowed });

        // Asked: nothing until the answer, which then has its effect (a session grant).
        permission_decide(*state, query("make"), {}, record);
        ASSERT_EQ(held.size(), 1u);
        EXPECT_EQ(settled.size(), 1u);
        std::move(held[0]).send(PermissionDecision::AllowSession);
        EXPECT_EQ(settled, (std::vector { Consent::Allowed, Consent::Allowed }));
        permission_decide(*state, query("make"), {}, record);
        EXPECT_EQ(held.size(), 1u) << "the session grant answers the same call";

        // A stop while the question waits denies at once; the late answer changes nothing.
        std::stop_source stop;
        permission_decide(*state, query("make install"), stop.get_token(), record);
        ASSERT_EQ(held.size(), 2u);
        stop.request_stop();
        ASSERT_EQ(settled.size(), 4u);
        EXPECT_EQ(settled.back(), Consent::Denied);
        std::move(held[1]).send(PermissionDecision::AllowSession);
        EXPECT_EQ(settled.size(), 4u);
        permission_decide(*state, query("make install"), {}, record);
        EXPECT_EQ(held.size(), 3u) << "the late answer added no grant";
    }

} // namespace
} // namespace zephrin::agent
