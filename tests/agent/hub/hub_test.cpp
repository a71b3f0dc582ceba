/*
 * Tests the hub's message protocol from the client's side, and what it does to sessions, agents
 * and the store behind it. A test subscribes recording sinks, opens a session, sends JSON messages
 * and compares what each sink received, often byte for byte. Scripted loops stand in for the
 * agent's real work, and a gate holds a turn open where the test has to act in the middle of it.
 * Opening a session brings messages of its own, among them an idle state and an event, so tests
 * that count lines or idle states first wait for these or allow for them.
 */
#include "hub_fixture.h"

#include "agent/provider/agent_http_client.h"
#include "agent/text/text.h"
#include "support/memory_probe.h"

namespace zephrin::agent::test {
namespace {

    // Matches a state message for one session. The type is compared first, so the session object
    // is read only where there is one.
    bool is_state(OrderedJson const& message, std::string const& id, bool running)
    {
        return message["type"] == "session_state" && message["session"]["sessionId"] == id
            && message["session"]["running"] == running;
    }

    TEST_F(HubTest, a_new_client_is_greeted_with_the_exact_ready_message)
    {
        auto sink = subscribe();
        ASSERT_EQ(sink->lines().size(), 1u);
        // The comparison is on the whole text, so the order of the keys is part of what clients
        // can rely on.
        EXPECT_EQ(sink->lines()[0],
            R"({"type":"ready","protocolVersion":4,"model":"m1","cwd":")" + folder.string() + R"(","sessions":[]})");
    }

    TEST_F(HubTest, client_ids_run_on_and_unknown_ids_unsubscribe_nothing)
    {
        auto first = hub->subscribe(std::make_shared<RecordingSink>());
        hub->unsubscribe(first);
        auto second = hub->subscribe(std::make_shared<RecordingSink>());
        EXPECT_EQ(first, 1u);
        // The first client has already left, yet its number is not given out again: the second
        // gets 2, not 1.
        EXPECT_EQ(second, 2u);
        // No client has the number 77, so the one remaining subscriber must stay.
        hub->unsubscribe(77);
        EXPECT_EQ(hub->subscribers().size(), 1u);
    }

    TEST_F(HubTest, a_failing_sink_is_removed_after_one_broadcast_and_the_others_keep_their_place)
    {
        auto failing = subscribe();
        auto working = subscribe();
        failing->set_failing(true);
        hub->broadcast(records::server::SessionClosed { "a" });
        hub->broadcast(records::server::SessionClosed { "b" });
        // The failing sink still records the broadcast that it fails, hence one message and not
        // none. The second broadcast no longer goes to it.
        EXPECT_EQ(failing->of_type("session_closed").size(), 1u);
        EXPECT_EQ(working->of_type("session_closed").size(), 2u);
        ASSERT_EQ(hub->subscribers().size(), 1u);
        // The working sink was second in the list and is now first, so removing a sink during a
        // broadcast did not skip or drop its neighbour.
        EXPECT_EQ(hub->subscribers()[0].sink, working);
    }

    TEST_F(HubTest, an_idle_session_opens_without_partial_or_title_and_reports_its_usage)
    {
        auto sink = subscribe();
        auto id = open(sink);
        auto opened = sink->of_type("session_opened").at(0);
        // Absent values are left out of the message and not sent as null, so the check is for the
        // key itself.
        EXPECT_FALSE(opened.contains("partial"));
        EXPECT_FALSE(opened.contains("title"));
        EXPECT_EQ(opened["running"], false);
        EXPECT_EQ(opened["model"], "m1");
        EXPECT_EQ(opened["permissionMode"], "ask");
        EXPECT_TRUE(records::is_valid_session_id(id));
        // Opening is followed by an idle state and an event. Later tests count on this idle state
        // when they wait for a second one.
        EXPECT_TRUE(sink->wait_for([&](OrderedJson const& m) { return is_state(m, id, false); }));
        EXPECT_TRUE(sink->wait_for([](OrderedJson const& m) { return m["type"] == "event"; }));
        EXPECT_EQ(factory->agent(id)->settings().session_id, id);
        EXPECT_EQ(factory->agent(id)->settings().client_id, "zephrin-app/1");
    }

    TEST_F(HubTest, opening_answers_errors_to_the_requester_with_its_request_id)
    {
        auto sink = subscribe();
        auto other = subscribe();
        // The folder is valid here, so the id alone causes the refusal. The next message leaves
        // out the id and names a folder that does not exist.
        send(sink, { { "type", "open_session" }, { "requestId", "r1" }, { "id", "no/such" }, { "cwd", folder } });
        send(sink, { { "type", "open_session" }, { "requestId", "r2" }, { "cwd", "/no/such/folder" } });
        // The errors are read without waiting, so the test relies on the hub having answered by
        // the time send returns.
        auto errors = sink->of_type("error");
        ASSERT_EQ(errors.size(), 2u);
        EXPECT_EQ(errors[0].dump(), R"({"type":"error","requestId":"r1","message":"session not found: no/such"})");
        EXPECT_EQ(errors[1]["message"], "folder not found: /no/such/folder");
        // The second client is subscribed to the same hub but must not see errors caused by
        // another client's request.
        EXPECT_TRUE(other->of_type("error").empty());

        // A valid id with a folder becomes a new session of exactly that id.
        send(sink, { { "type", "open_session" }, { "id", "my-id_1" }, { "cwd", folder } });
        EXPECT_EQ(sink->of_type("session_opened").at(0)["sessionId"], "my-id_1");
    }

    TEST_F(HubTest, fourteen_idle_sessions_close_the_two_touched_least_recently)
    {
        auto sink = subscribe();
        std::vector<std::string> ids;
        for (int i = 0; i < 14; ++i) {
            // Moves the clock between openings so that no two sessions share a time: the first is
            // touched at 1 s, the second at 2 s, and so on.
            clock.advance(1s);
            ids.push_back(open(sink));
        }
        // Twelve sessions may stay open, so fourteen openings must close 14 - 12 = 2.
        ASSERT_TRUE(sink->wait_for_type("session_closed", 2));
        for (auto const& id : ids)
            settle_session(id);
        auto closed = sink->of_type("session_closed");
        ASSERT_EQ(closed.size(), 2u);
        // Compared as a set, because the order in which the two closings are reported is not part
        // of the rule.
        std::set<std::string> closed_ids { closed[0]["sessionId"], closed[1]["sessionId"] };
        EXPECT_EQ(closed_ids, (std::set<std::string> { ids[0], ids[1] }));
        EXPECT_EQ(hub->sessions().size(), 12u);
    }

    TEST_F(HubTest, message_routing_errors_go_to_the_sender_alone)
    {
        auto sink = subscribe();
        auto other = subscribe();
        auto id = open(sink);
        // The messages that follow an opening must be in before the cases start, or one of them
        // could arrive after a clear and spoil the count of one line.
        ASSERT_TRUE(sink->wait_for([](OrderedJson const& m) { return m["type"] == "event"; }));
        settle_session(id);
        struct Case {
            Json message;
            std::string expected;
        };
        // Types match exactly, so neither a capital letter nor a trailing blank is forgiven. The
        // session is looked up before the type is judged: "Prompt" sent to "gone" complains about
        // the session. An array, or a session id that is a number, counts as an empty id.
        std::vector<Case> cases {
            { { { "type", "Prompt" }, { "sessionId", id } },
                R"({"type":"error","sessionId":")" + id + R"(","message":"unknown message type: Prompt"})" },
            { { { "type", "prompt " }, { "sessionId", id } },
                R"({"type":"error","sessionId":")" + id + R"(","message":"unknown message type: prompt "})" },
            { { { "type", "Prompt" }, { "sessionId", "gone" } },
                R"({"type":"error","sessionId":"gone","message":"session not open: gone"})" },
            { Json::array({ 1 }), R"({"type":"error","sessionId":"","message":"session not open: "})" },
            { { { "type", "prompt" }, { "sessionId", 7 } },
                R"({"type":"error","sessionId":"","message":"session not open: "})" },
        };
        for (auto const& each : cases) {
            sink->clear();
            send(sink, each.message);
            // Exactly one line per message: the error must not come with a state change or a
            // second answer.
            ASSERT_EQ(sink->lines().size(), 1u) << each.message.dump();
            EXPECT_EQ(sink->lines()[0], each.expected) << each.message.dump();
        }
        EXPECT_TRUE(other->of_type("error").empty());
    }

    TEST_F(HubTest, a_blank_prompt_starts_nothing_and_gets_no_answer)
    {
        auto sink = subscribe();
        auto id = open(sink);
        ASSERT_TRUE(sink->wait_for([](OrderedJson const& m) { return m["type"] == "event"; }));
        settle_session(id);
        sink->clear();
        // The text mixes a blank, a tab, a line break and a byte order mark. All of them count as
        // white space, so nothing is left to run.
        send(sink, { { "type", "prompt" }, { "sessionId", id }, { "text", " \t\n\uFEFF" } });
        // The hub gives no answer to wait for, so the session's queued work is run out before the
        // sink is checked for silence.
        settle_session(id);
        EXPECT_TRUE(sink->lines().empty());
    }

    TEST_F(HubTest, a_prompt_during_a_turn_is_refused_to_its_sender_alone)
    {
        auto gate = std::make_shared<Gate>();
        factory->set_loop(
            [gate](ScriptedAgent& agent, std::string const& prompt, std::stop_token token, EventSender const& send) {
                // Holds the turn open so that the messages below surely arrive while it runs.
                gate->wait(token);
                return plain_turn(agent, prompt, token, send);
            });
        auto sink = subscribe();
        auto other = subscribe();
        auto id = open(sink);
        send(sink, { { "type", "prompt" }, { "sessionId", id }, { "text", " first " } });
        // This client did not open the session but may still send to it. It is refused only
        // because the turn is running, and the refusal goes to it and not to the client whose
        // prompt runs.
        send(other, { { "type", "prompt" }, { "sessionId", id }, { "text", "second" } });
        send(other, { { "type", "forget_session" }, { "sessionId", id } });
        auto refusals = other->of_type("error");
        // Two refusals: one for the second prompt, and one for the attempt to forget a session in
        // the middle of a turn.
        ASSERT_EQ(refusals.size(), 2u);
        EXPECT_EQ(refusals[0].dump(),
            R"({"type":"error","sessionId":")" + id + R"(","message":"a turn is already running"})");
        EXPECT_TRUE(sink->of_type("error").empty());

        gate->open();
        // The first idle state belongs to the opening, so the second one marks the end of the
        // turn.
        ASSERT_TRUE(sink->wait_for([&](OrderedJson const& m) { return is_state(m, id, false); }, 2));
        // The untrimmed prompt reached the loop; the saved title is collapsed.
        auto saved = store->saved(id);
        ASSERT_TRUE(saved);
        EXPECT_EQ(saved->messages.at(0).content, " first ");
        EXPECT_EQ(saved->meta.title, "first");
    }

    TEST_F(HubTest, a_turn_relays_its_events_in_order_and_ends_idle_after_its_save)
    {
        auto sink = subscribe();
        auto id = open(sink);
        send(sink, { { "type", "prompt" }, { "sessionId", id }, { "text", "  hello   world " } });
        ASSERT_TRUE(sink->wait_for([&](OrderedJson const& m) { return is_state(m, id, false); }, 2));
        std::vector<std::string> kinds;
        for (auto const& message : sink->messages()) {
            if (message["type"] == "event")
                kinds.push_back(message["event"]["type"]);
        }
        ASSERT_GE(kinds.size(), 3u);
        // Events from the opening may come before those of the turn, so the comparison starts at
        // the first text_delta.
        auto turn_start = std::ranges::find(kinds, "text_delta");
        ASSERT_NE(turn_start, kinds.end());
        // A plain turn must give these three in this order, next to each other, with no other
        // event in between.
        EXPECT_EQ(std::vector<std::string>(turn_start, turn_start + 3),
            (std::vector<std::string> { "text_delta", "assistant_message", "turn_end" }));
        auto titled = sink->wait_for([&](OrderedJson const& m) {
            return m["type"] == "session_state" && m["session"]["title"] == "hello world";
        });
        EXPECT_TRUE(titled);
        // Read without any further wait: the session was reported idle only after the save, so the
        // stored title must already be there.
        EXPECT_EQ(store->saved(id)->meta.title, "hello world");
    }

    TEST(SessionTitle, titles_collapse_white_space_and_stop_at_80_utf16_units)
    {
        struct Case {
            std::string content;
            std::optional<std::string> title;
        };
        // With 79 units in place, a character of two units would end at 81, past the limit of 80.
        // The title therefore stops at 79, and the "z" behind the character is not pulled forward
        // to fill the gap.
        std::string long_text(79, 'a');
        // A run of white space becomes one blank, and the wide space U+2003 counts too. Text with
        // nothing but white space gives no title at all, which is different from an empty one.
        std::vector<Case> cases {
            { "  hello   world ", "hello world" },
            { "a\t\nb\u2003c", "a b c" },
            { " \t\n\uFEFF", std::nullopt },
            { std::string(100, 'x'), std::string(80, 'x') },
            // A two-unit character that would end at unit 81 is left out whole.
            { long_text + "\U0001F600z", long_text },
        };
        // The content is printed on failure because the loop would otherwise not tell which case
        // went wrong.
        for (auto const& each : cases)
            EXPECT_EQ(session_title_from(each.content), each.title) << each.content;
    }

    TEST_F(HubTest, consent_ids_count_across_sessions_and_auto_mode_allows_the_pending_ones_in_order)
    {
        // Both are shared and copied into the loop, since two sessions run it at the same time and
        // add to one list.
        auto decisions = std::make_shared<std::vector<std::string>>();
        auto decisions_mutex = std::make_shared<std::mutex>();
        factory->set_loop([=](ScriptedAgent& agent, std::string const& prompt, std::stop_token, EventSender const&) {
            std::vector<std::future<records::PermissionDecision>> answers;
            int asks = prompt == "two" ? 2 : 1;
            // All questions are asked before any answer is awaited, so the prompt "two" has two
            // requests pending at once.
            for (int i = 0; i < asks; ++i)
                answers.push_back(ask_clients(agent.requester, ask("bash", prompt)));
            for (auto& answer : answers) {
                // An answer that never comes is left out of the list and does not block the turn
                // for good; the comparisons below then fail.
                if (answer.wait_for(WAIT_CAP) != std::future_status::ready)
                    continue;
                std::scoped_lock lock(*decisions_mutex);
                decisions->push_back(
                    prompt + (answer.get() == records::PermissionDecision::AllowOnce ? ":allowed" : ":denied"));
            }
            return turn_outcome::Completed {};
        });
        auto sink = subscribe();
        auto first = open(sink);
        auto second = open(sink);
        send(sink, { { "type", "prompt" }, { "sessionId", first }, { "text", "one" } });
        // The first request must be out before the second prompt is sent, or the numbers could
        // fall to the sessions in another order.
        ASSERT_TRUE(sink->wait_for_type("permission_request", 1));
        send(sink, { { "type", "prompt" }, { "sessionId", second }, { "text", "two" } });
        ASSERT_TRUE(sink->wait_for_type("permission_request", 3));
        auto requests = sink->of_type("permission_request");
        // The numbers run across the whole hub: the first session gets perm_1, the second perm_2
        // and perm_3.
        EXPECT_EQ(requests[0]["id"], "perm_1");
        EXPECT_EQ(requests[0]["sessionId"], first);
        EXPECT_EQ(requests[1]["id"], "perm_2");
        EXPECT_EQ(requests[2]["id"], "perm_3");
        EXPECT_EQ(requests[2]["sessionId"], second);

        sink->clear();
        // Only the second session goes to auto, so perm_1 of the first must stay open.
        send(sink, { { "type", "set_permission_mode" }, { "sessionId", second }, { "mode", "auto" } });
        ASSERT_TRUE(sink->wait_for_type("permission_mode"));
        std::vector<std::string> order;
        for (auto const& message : sink->messages()) {
            if (message["type"] == "permission_closed")
                order.push_back(message["id"]);
            else if (message["type"] == "permission_mode")
                order.push_back("mode " + message["mode"].get<std::string>());
        }
        // The pending requests are closed in the order they were asked, and the new mode is told
        // only after that.
        EXPECT_EQ(order, (std::vector<std::string> { "perm_2", "perm_3", "mode auto" }));
        // The sink was cleared above, so a single idle state is enough here. It also means that
        // the loop has stored both of its decisions.
        ASSERT_TRUE(sink->wait_for([&](OrderedJson const& m) { return is_state(m, second, false); }));
        {
            // The lock is held in a scope of its own. The first session's loop needs the mutex
            // later to store its denial, and this thread locks it again at the end.
            std::scoped_lock lock(*decisions_mutex);
            EXPECT_EQ(*decisions, (std::vector<std::string> { "two:allowed", "two:allowed" }));
        }
        // The first session's request is still waiting; after 600 s it is denied.
        EXPECT_EQ(hub->find_session(first)->summary().waiting, 1u);
        // The request expires by the test clock, so the 600 s pass at once. The loop's own wait
        // for the answer runs on real time.
        clock.advance(PERMISSION_TIMEOUT);
        ASSERT_TRUE(sink->wait_for(
            [&](OrderedJson const& m) { return m["type"] == "permission_closed" && m["id"] == "perm_1"; }));
        ASSERT_TRUE(sink->wait_for([&](OrderedJson const& m) { return is_state(m, first, false); }));
        std::scoped_lock lock(*decisions_mutex);
        // The denial was stored last, after the two that auto mode allowed.
        EXPECT_EQ(decisions->back(), "one:denied");
    }

    TEST_F(HubTest,
        a_consent_answer_reaches_the_asker_on_the_session_sequence_after_the_close_and_a_gone_session_denies_at_once)
    {
        auto sink = subscribe();
        auto id = open(sink);
        auto session = hub->find_session(id);
        ASSERT_TRUE(session);
        // Filled in at the moment the answer arrives, because whether the code is on the session's
        // sequence can only be asked from inside the callback.
        struct Heard {
            records::PermissionDecision decision;
            bool on_sequence;
            size_t closed;
        };
        std::promise<Heard> heard;
        auto future = heard.get_future();
        // Calls the agent's requester directly, with no turn running, so that the callback is the
        // test's own and no loop stands in between.
        factory->agent(id)->requester(ask("bash", "make"), PermissionAnswer([&](records::PermissionDecision decision) {
            heard.set_value({ decision, session->sequence.is_current(), sink->of_type("permission_closed").size() });
        }));
        ASSERT_TRUE(sink->wait_for_type("permission_request", 1));
        // The id is taken from the request itself, as a client would do it, and sent back in the
        // answer.
        auto request = sink->of_type("permission_request").back()["id"].get<std::string>();
        send(sink, { { "type", "permission" }, { "sessionId", id }, { "id", request }, { "allow", true } });
        ASSERT_EQ(future.wait_for(WAIT_CAP), std::future_status::ready);
        auto answer = future.get();
        EXPECT_EQ(answer.decision, records::PermissionDecision::AllowOnce);
        EXPECT_TRUE(answer.on_sequence);
        // Clients see the request closed before the turn can act on the answer.
        EXPECT_EQ(answer.closed, 1u);

        std::optional<records::PermissionDecision> orphan;
        // A requester with neither a hub nor a session behind it has nobody to ask. It must deny
        // before the call returns, as the next check does not wait.
        make_permission_requester({}, {})(
            ask("bash", "make"), PermissionAnswer([&](records::PermissionDecision decision) { orphan = decision; }));
        EXPECT_EQ(orphan, records::PermissionDecision::Deny);
    }

    TEST_F(HubTest, an_answer_for_an_unknown_or_answered_request_changes_nothing)
    {
        auto sink = subscribe();
        auto id = open(sink);
        ASSERT_TRUE(sink->wait_for([](OrderedJson const& m) { return m["type"] == "event"; }));
        settle_session(id);
        sink->clear();
        // No request was made in this test, so perm_9 matches nothing. The answer must bring
        // neither an error nor a closing message.
        send(sink, { { "type", "permission" }, { "sessionId", id }, { "id", "perm_9" }, { "allow", true } });
        settle_session(id);
        EXPECT_TRUE(sink->lines().empty());
    }

    TEST_F(HubTest, a_failing_loop_and_a_throwing_loop_end_the_turn_with_an_error_and_a_failed_turn_end)
    {
        struct Case {
            Loop loop;
            std::string error;
            std::string turn_end;
        };
        // The two ways to fail differ in what is left. A returned failure carries the
        // half-finished message, so its finish reason "length" reaches turn_end. An exception
        // leaves no message: the reason is missing, and the text gets the prefix "internal error:
        // ".
        std::vector<Case> cases {
            { [](ScriptedAgent&, std::string const&, std::stop_token, EventSender const&) -> TurnOutcome {
                 return turn_outcome::Failed { Error::from("model gone"),
                     chat(records::MessageRole::Assistant, "half", "length") };
             },
                "model gone", R"({"type":"turn_end","aborted":false,"finishReason":"length","failed":true})" },
            { [](ScriptedAgent&, std::string const&, std::stop_token, EventSender const&) -> TurnOutcome {
                 throw std::runtime_error("boom");
             },
                "internal error: boom", R"({"type":"turn_end","aborted":false,"failed":true})" },
        };
        for (auto const& each : cases) {
            factory->set_loop(each.loop);
            // Each case has its own sink and session, so its events and its count of idle states
            // start afresh.
            auto sink = subscribe();
            auto id = open(sink);
            send(sink, { { "type", "prompt" }, { "sessionId", id }, { "text", "go" } });
            ASSERT_TRUE(sink->wait_for([&](OrderedJson const& m) { return is_state(m, id, false); }, 2));
            std::vector<std::string> events;
            for (auto const& message : sink->of_type("event")) {
                // Usage reports may arrive between the others and would shift the positions
                // compared below.
                if (message["event"]["type"] != "context_usage")
                    events.push_back(message["event"].dump());
            }
            // Guards the index size() - 2, which would wrap around on a shorter list.
            ASSERT_GE(events.size(), 2u);
            // The error comes first and turn_end last, so a client that stops listening at
            // turn_end has already seen the reason.
            EXPECT_EQ(
                events[events.size() - 2], OrderedJson({ { "type", "error" }, { "message", each.error } }).dump());
            EXPECT_EQ(events.back(), each.turn_end);
        }
    }

    TEST_F(HubTest, set_auth_trims_the_key_and_reaches_open_sessions_and_later_ones)
    {
        auto sink = subscribe();
        auto id = open(sink);
        // Blanks, the byte order mark and the line break around the key are removed, which leaves
        // "abc".
        send(sink, { { "type", "set_auth" }, { "apiKey", "  \uFEFFabc \n" } });
        // A key of nothing but blanks is ignored and does not wipe the one already set, so both
        // checks still find "abc".
        send(sink, { { "type", "set_auth" }, { "apiKey", "   " } });
        EXPECT_EQ(factory->agent(id)->settings().api_key, "abc");
        // Opened after the change, so the hub must have kept the key and not merely passed it to
        // the agents that existed then.
        auto later = open(sink);
        EXPECT_EQ(factory->agent(later)->settings().api_key, "abc");
    }

    TEST_F(HubTest, a_session_opened_while_its_turn_streams_carries_the_partial_reply)
    {
        auto gate = std::make_shared<Gate>();
        factory->set_loop(
            [gate](ScriptedAgent& agent, std::string const& prompt, std::stop_token token, EventSender const& send) {
                send(records::agent_event::ReasoningDelta { "think" });
                send(records::agent_event::TextDelta { "par" });
                send(records::agent_event::TextDelta { "tial" });
                gate->wait(token);
                return plain_turn(agent, prompt, token, send);
            });
        auto sink = subscribe();
        auto id = open(sink);
        send(sink, { { "type", "prompt" }, { "sessionId", id }, { "text", "go" } });
        // Waits for the last of the three deltas, so the whole partial reply has passed through
        // the hub before the second client joins.
        ASSERT_TRUE(
            sink->wait_for([](OrderedJson const& m) { return m["type"] == "event" && m["event"]["text"] == "tial"; }));
        auto other = subscribe();
        // No folder is sent, because the id names a session that is already open.
        send(other, { { "type", "open_session" }, { "id", id } });
        ASSERT_TRUE(other->wait_for_type("session_opened"));
        auto opened = other->of_type("session_opened").at(0);
        EXPECT_EQ(opened["running"], true);
        // The two text deltas are joined, "par" and "tial" to "partial", while the reasoning is
        // kept apart from them.
        EXPECT_EQ(opened["partial"].dump(), R"({"reasoning":"think","text":"partial"})");
        gate->open();
        ASSERT_TRUE(sink->wait_for([&](OrderedJson const& m) { return is_state(m, id, false); }, 2));
    }

    // A forgotten session's conversation and the rest of a stopped hub were freed on the
    // workers that built them; what they freed goes back to the system rather than
    // staying in those threads' arenas.
    TEST_F(HubTest, a_forgotten_session_and_a_stopped_hub_give_freed_memory_back)
    {
        // The check reads the process's resident memory, so it means nothing with an allocator
        // that holds on to freed pages.
        if (!test_support::FREED_MEMORY_RETURN_IS_VISIBLE)
            GTEST_SKIP() << "the address sanitizer's allocator keeps freed memory";
        // 48 MiB are left behind and at least 32 MiB must go back. The 16 MiB between them leave
        // room for other memory that grows in the meantime.
        constexpr size_t LEFT = 48 * 1024 * 1024;
        constexpr uint64_t RETURNED_AT_LEAST = 32 * 1024 * 1024;
        auto sink = subscribe();
        auto forgotten = open(sink);
        // A second session stays open, so the hub still has one when it is stopped further down.
        open(sink);
        {
            // Kept in a named variable so that it lives until the end of the block, past the
            // measurement. The block ends before the second round sets up its own.
            auto pinned = test_support::leave_freed_pages_in_a_thread_arena(LEFT);
            // Measured after the pages were left behind, so the fall is counted from a level that
            // includes them.
            auto left = test_support::resident_anonymous_bytes();
            send(sink, { { "type", "forget_session" }, { "sessionId", forgotten } });
            EXPECT_TRUE(test_support::resident_anonymous_falls_below(left - RETURNED_AT_LEAST)) << "after a forget";
        }
        auto pinned = test_support::leave_freed_pages_in_a_thread_arena(LEFT);
        auto left = test_support::resident_anonymous_bytes();
        std::promise<void> stopped;
        run_then(hub_stop_all_turns(hub, STOP_GRACE), [&] { stopped.set_value(); });
        ASSERT_EQ(stopped.get_future().wait_for(WAIT_CAP), std::future_status::ready);
        // The stop is awaited before the test lets go of the hub, and memory is measured only
        // after both.
        hub.reset();
        EXPECT_TRUE(test_support::resident_anonymous_falls_below(left - RETURNED_AT_LEAST)) << "after a stop";
    }

    // The client keeps connections and the parsed roots of the trusted bundles: a stopped
    // agent holds none of it, and the next hub builds it again.
    TEST_F(HubTest, the_agents_http_client_lives_while_a_hub_does)
    {
        // A weak pointer watches the client without keeping it alive; a shared one would make the
        // expiry check below fail.
        std::weak_ptr<http::Client const> client = agent_http_client();
        EXPECT_FALSE(client.expired()) << "a live hub keeps it";
        // The pointers made for this comparison are gone at the end of the statement, so they do
        // not hold the client either.
        EXPECT_EQ(agent_http_client(), client.lock()) << "one client for every use";
        hub.reset();
        EXPECT_TRUE(client.expired()) << "the last hub lets go of it";
        make_hub();
        // The earlier client has already expired, so this one must have been built anew.
        EXPECT_TRUE(agent_http_client()) << "a later hub has one again";
    }

} // namespace
} // namespace zephrin::agent::test
