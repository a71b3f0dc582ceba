/*
 * Tests how a hub switches a session's model, and how it stops turns or clears a profile while a
 * turn refuses to end. The model tests point the hub at a scripted local HTTP server, send
 * set_model, and compare the answer in a recording sink with the settings the agent holds. The
 * stop tests block a turn on a gate, begin a stop or a clear, and step the hub's clock past the
 * grace. Order matters there: the loop must have taken the prompt before the stop begins, and the
 * gate opens only once the result of the stop has been checked.
 */
#include "hub_fixture.h"

#include "support/fake_model_server.h"
#include "support/temp_dir.h"

#include <cstdlib>

namespace zephrin::agent::test {
namespace {

    using test_support::FakeModelServer;

    // The type is compared first, so the session object is read only from messages that carry one.
    bool is_state(OrderedJson const& message, std::string const& id, bool running)
    {
        return message["type"] == "session_state" && message["session"]["sessionId"] == id
            && message["session"]["running"] == running;
    }

    class HubModelTest : public HubTest {
    protected:
        void SetUp() override
        {
            server = FakeModelServer::start();
            // A skip in SetUp keeps the test body from running, so the tests below can use the
            // server without checking it.
            if (!server)
                GTEST_SKIP() << "the fake model server (python3) could not start";
            // The hub is made after the server has started, because its configuration needs the
            // server's base URL.
            make_hub([&](HubConfig& config) { config.settings.base_url = server->base_url(); });
        }

        std::optional<FakeModelServer> server;
    };

    TEST_F(HubModelTest, a_listed_model_is_switched_to_with_the_window_the_list_gives)
    {
        // The body is a JSON document passed as a string, so it is dumped before it goes into the
        // script.
        server->script({ { "path", "/v1/models" },
            { "body",
                Json({ { "data", Json::array({ { { "id", "org:model 1" }, { "context_window", 8000 } } }) } })
                    .dump() } });
        auto sink = subscribe();
        auto id = open(sink);
        // The blanks around the name must go while the one inside stays: " org:model 1 " becomes
        // "org:model 1".
        send(sink, { { "type", "set_model" }, { "sessionId", id }, { "model", " org:model 1 " } });
        ASSERT_TRUE(sink->wait_for_type("model"));
        EXPECT_EQ(sink->of_type("model").at(0).dump(),
            R"({"type":"model","sessionId":")" + id + R"(","model":"org:model 1"})");
        // The switch is told twice: as a direct answer of type model, and as a session state that
        // carries the new name.
        EXPECT_TRUE(sink->wait_for([&](OrderedJson const& m) {
            return m["type"] == "session_state" && m["session"]["model"] == "org:model 1";
        }));
        auto settings = factory->agent(id)->settings();
        EXPECT_EQ(settings.model, "org:model 1");
        // The 8000 comes from context_window in the scripted list, which shows that the list was
        // read and not just asked for.
        EXPECT_EQ(settings.context_window, 8000);
        EXPECT_EQ(settings.session_id, id);
        std::vector<std::string> paths;
        for (auto const& request : server->requests())
            paths.push_back(request["path"]);
        // One switch costs exactly one request. The name is escaped in the query: the colon
        // becomes %3A and the space %20.
        EXPECT_EQ(paths, (std::vector<std::string> { "/v1/models?model=org%3Amodel%201" }));
    }

    TEST_F(HubModelTest, refusals_keep_the_model_and_say_why)
    {
        struct Case {
            Json script;
            std::string model;
            std::string error;
        };
        // The first list request fails with 401, and the message inside its error body is passed
        // on word for word. The second succeeds but lists only "c", so "a:b" gets the fixed
        // refusal text.
        std::vector<Case> cases {
            { { { "path", "/v1/models" }, { "status", 401 },
                  { "body", Json({ { "error", { { "message", "bad key" } } } }).dump() } },
                "other", "bad key" },
            { { { "path", "/v1/models" }, { "body", Json({ { "data", Json::array({ { { "id", "c" } } }) } }).dump() } },
                "a:b", "model choice not supported by this Box" },
        };
        auto sink = subscribe();
        auto id = open(sink);
        for (auto const& each : cases) {
            // Without this the wait below would be met by the answer of the case before, and at(0)
            // would read that one.
            sink->clear();
            server->script(each.script);
            send(sink, { { "type", "set_model" }, { "sessionId", id }, { "model", each.model } });
            ASSERT_TRUE(sink->wait_for_type("model"));
            // A refusal has the same shape as a success, but names the model still in use, m1, and
            // adds the error.
            EXPECT_EQ(sink->of_type("model").at(0).dump(),
                R"({"type":"model","sessionId":")" + id + R"(","model":"m1","error":")" + each.error + R"("})");
        }
        EXPECT_EQ(factory->agent(id)->settings().model, "m1");
    }

    // The one test whose subject is real time: a list that does not answer within the
    // 3 s limit counts as no list.
    TEST_F(HubModelTest, a_model_list_that_answers_too_late_refuses_a_listed_model)
    {
        // The pause of 4.5 outlasts the 3 s limit by 1.5 s, so the "{}" that follows comes too
        // late to count.
        server->script({ { "path", "/v1/models" }, { "send", Json::array({ { { "pause", 4.5 } }, "{}" }) } });
        auto sink = subscribe();
        auto id = open(sink);
        send(sink, { { "type", "set_model" }, { "sessionId", id }, { "model", "org:slow" } });
        ASSERT_TRUE(sink->wait_for_type("model"));
        EXPECT_EQ(sink->of_type("model").at(0)["error"], "model choice not supported by this Box");
    }

    class HubStopTest : public HubTest {
    protected:
        // A turn that goes on until the gate opens, cancelled or not.
        std::shared_ptr<Gate> start_stubborn_turn(std::shared_ptr<RecordingSink> const& sink, std::string const& id)
        {
            // The gate and the promise are shared, because the loop keeps its own copies and may
            // still run after this method has returned.
            auto gate = std::make_shared<Gate>();
            // The hub reports the turn running before the loop has taken the prompt; a
            // stop must come after it has, or there is nothing of the turn to save.
            auto took_prompt = std::make_shared<std::promise<void>>();
            auto prompt_taken = took_prompt->get_future();
            // A promise can be fulfilled only once and a second set_value throws, so the flag lets
            // just the first run of the loop report.
            auto told = std::make_shared<std::atomic<bool>>(false);
            factory->set_loop([gate, took_prompt, told](ScriptedAgent& agent, std::string const& prompt,
                                  std::stop_token token, EventSender const& send) {
                // The message is appended and published before the promise is fulfilled, so a
                // caller that gets the gate back knows there is something to save.
                agent.append_message(chat(records::MessageRole::User, prompt));
                agent.publish_snapshot();
                if (!told->exchange(true))
                    took_prompt->set_value();
                gate->wait(token, true);
                return plain_turn(agent, prompt, token, send);
            });
            send_prompt(sink, id);
            EXPECT_EQ(prompt_taken.wait_for(WAIT_CAP), std::future_status::ready);
            return gate;
        }

        void send_prompt(std::shared_ptr<RecordingSink> const& sink, std::string const& id)
        {
            send(sink, { { "type", "prompt" }, { "sessionId", id }, { "text", "work" } });
            // Returns once the hub has reported the turn as running, which can be earlier than the
            // loop's first step.
            EXPECT_TRUE(sink->wait_for([&](OrderedJson const& m) { return is_state(m, id, true); }));
        }

        // Moves the clock on in polling steps, letting the hub's timers run in between.
        void advance_by(Clock::Duration total)
        {
            // The total is rounded up to whole polling steps: a total of two and a half steps
            // moves the clock by three.
            for (Clock::Duration moved {}; moved < total; moved += STOP_POLL)
                test_support::advance_and_settle(clock, STOP_POLL, hub->sequence);
        }
    };

    TEST_F(HubStopTest, a_stop_waits_the_grace_for_a_stubborn_turn_then_saves_its_session)
    {
        auto sink = subscribe();
        auto id = open(sink);
        auto gate = start_stubborn_turn(sink, id);
        // Atomic because the callback sets it while the test reads it, possibly from another
        // thread.
        std::atomic<bool> stopped { false };
        std::promise<void> stop_done;
        run_then(hub_stop_all_turns(hub, STOP_GRACE), [&] {
            stopped = true;
            stop_done.set_value();
        });
        // The two advances bracket the grace: 100 ms before its end the stop must still wait, and
        // 100 ms after it the stop must finish.
        advance_by(STOP_GRACE - 100ms);
        EXPECT_FALSE(stopped.load());
        advance_by(200ms);
        ASSERT_EQ(stop_done.get_future().wait_for(WAIT_CAP), std::future_status::ready);
        // The gate is still shut here, so this save was made by the stop and not by the end of the
        // turn.
        EXPECT_TRUE(store->saved(id).has_value());
        sink->clear();
        // Once released, the turn must still end in the normal way and report the session idle,
        // even though the stop is over.
        gate->open();
        EXPECT_TRUE(sink->wait_for([&](OrderedJson const& m) { return is_state(m, id, false); }));
    }

    TEST_F(HubStopTest, a_stop_without_running_turns_needs_no_clock)
    {
        auto sink = subscribe();
        open(sink);
        std::promise<void> stopped;
        // The session is open but idle, and the clock is never advanced. A stop that waited for a
        // timer here would run into WAIT_CAP.
        run_then(hub_stop_all_turns(hub, STOP_GRACE), [&] { stopped.set_value(); });
        EXPECT_EQ(stopped.get_future().wait_for(WAIT_CAP), std::future_status::ready);
    }

    TEST_F(HubStopTest, a_turn_that_outlives_the_grace_of_a_data_clear_cannot_write_the_profile_again)
    {
        zephrin::test_support::TempDir temp { "hub-clear" };
        auto profile = temp.path / "profile";
        std::filesystem::create_directories(profile);
        // Saves now go into the folder that is about to be cleared, so a late save would show up
        // as the folder coming back.
        store->set_folder(profile);
        auto sink = subscribe();
        auto id = open(sink);
        auto gate = start_stubborn_turn(sink, id);

        std::promise<ErrorOr<bool>> cleared;
        agent_clear_local_data(runtime, hub, profile, [&](ErrorOr<bool> result) { cleared.set_value(result); });
        auto future = cleared.get_future();
        advance_by(STOP_GRACE + 50ms);
        ASSERT_EQ(future.wait_for(WAIT_CAP), std::future_status::ready);
        // A future's value can be taken only once, so it is kept for the two checks: first that
        // there is no error, then that the value is true.
        auto result = future.get();
        ASSERT_TRUE(result);
        EXPECT_TRUE(*result);
        EXPECT_FALSE(std::filesystem::exists(profile));

        // The turn ends after the clear; its end-of-turn save must not bring the data back.
        sink->clear();
        gate->open();
        ASSERT_TRUE(sink->wait_for([&](OrderedJson const& m) { return is_state(m, id, false); }));
        // Lets the work queued for the session finish first. Otherwise the folder could be absent
        // merely because the save had not run yet.
        settle_session(id);
        EXPECT_FALSE(std::filesystem::exists(profile));
    }

    TEST(ProfileKey, blank_and_overlong_profile_keys_are_refused)
    {
        EXPECT_TRUE(is_valid_profile_key("profile"));
        // The limit is inclusive: 4096 characters pass and 4097 do not.
        EXPECT_TRUE(is_valid_profile_key(std::string(4096, 'k')));
        EXPECT_FALSE(is_valid_profile_key(std::string(4097, 'k')));
        EXPECT_FALSE(is_valid_profile_key("   "));
        EXPECT_FALSE(is_valid_profile_key(""));
    }

} // namespace
} // namespace zephrin::agent::test
