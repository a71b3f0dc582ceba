/*
 * Checks how web views are tied to agent hubs by profile, from the key's id and folder to connect,
 * send and stop. A connect is built by the fixture, started on a sequence of the runtime and
 * waited for through a promise; its effect shows in the recording sink, in the process-wide host
 * table and in the lists the fixture's callbacks fill. That table outlives a single test, so the
 * fixture stops the hosts before it shuts the runtime down. Two tests hold up a host's stop or a
 * model list and check that threads stay free meanwhile.
 */
#include "core/agent_host/agent_host.h"
#include "support/file_text.h"

#include "agent/hub/hub_fixture.h"
#include "agent/runtime/runtime_settings.h"
#include "base/async/one_shot.h"
#include "base/x509/x509.h"
#include "core/agent_host/agent_executable.h"
#include "core/agent_host/agent_profile.h"
#include "core/agent_host/cli_config.h"
#include "support/temp_dir.h"

#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace zephrin;
using namespace zephrin::agent_host;
using agent::test::RecordingSink;
using agent::test::ScriptedFactory;

namespace {

// Starts a connect on a sequence of the environment's runtime; `ended` hears its outcome.
void start_connect(HostEnvironment const& environment, ConnectRequest made, std::function<void(ErrorOr<void>)> ended)
{
    // The environment is copied and the request moved into the posted job, since the caller may
    // have returned by the time the job runs; mutable lets the job move the request on.
    environment.runtime->make_sequence().post([environment, made = std::move(made), ended]() mutable {
        agent_connect(environment, std::move(made)).start(ended);
    });
}

// A connect, waited for: the tests' own thread may wait.
ErrorOr<void> connect_now(HostEnvironment const& environment, ConnectRequest made)
{
    // The callback fills this promise by reference, so the frame must last until get() returns.
    std::promise<ErrorOr<void>> outcome;
    auto ended = outcome.get_future();
    start_connect(
        environment, std::move(made), [&outcome](ErrorOr<void> result) { outcome.set_value(std::move(result)); });
    return ended.get();
}

// A task to its end, waited for: the tests' own thread may wait.
template<typename T> T finished(Task<T> task)
{
    std::promise<T> outcome;
    auto ended = outcome.get_future();
    // An exception inside the task goes into the promise too, and get() rethrows it in the test.
    // An ErrorOr failure is different: it arrives as an ordinary value.
    std::move(task).start([&outcome](T value) { outcome.set_value(std::move(value)); },
        [&outcome](std::exception_ptr failure) { outcome.set_exception(failure); });
    return ended.get();
}

// Every host's stop, waited for.
void stop_all_agent_hosts()
{
    std::promise<void> stopped;
    stop_all_profile_hosts_async([&] { stopped.set_value(); });
    stopped.get_future().wait();
}

// A host whose stop ends only when the test says so.
struct HeldHost final : ProfileHost {
    std::mutex mutex;
    // Empty until a stop begins, which is how stopping() tells the two states apart. The mutex
    // guards it because the test thread polls it while the stop may run on a runtime thread.
    std::function<void()> done;
    Task<void> stop_all_turns(std::chrono::milliseconds) override
    {
        OneShot<bool> ended;
        {
            // The lock ends with this block, before the co_await: a coroutine may resume on
            // another thread, and a mutex must be unlocked by the thread that locked it.
            std::scoped_lock lock(mutex);
            done = [give = ended.giver()] { give(true); };
        }
        (void)co_await ended.given();
    }
    bool stopping()
    {
        std::scoped_lock lock(mutex);
        return static_cast<bool>(done);
    }
    void end()
    {
        // The callback is taken out under the lock and called after its release, because it may
        // resume the waiting stop at once on this thread. Calling end() before a stop has begun
        // does nothing.
        std::function<void()> stopped;
        {
            std::scoped_lock lock(mutex);
            stopped = std::move(done);
        }
        if (stopped)
            stopped();
    }
};

// Owns a temporary home (HOME and TAVO_HOME point into it), a runtime for the hubs and
// the process-wide table of hosts, which it leaves empty.
class HostTest : public ::testing::Test {
protected:
    HostTest()
    {
        // The folder and the variables must be in place before the first connect: requests name
        // home/work, and the paths come from HOME and TAVO_HOME.
        std::filesystem::create_directories(home / "work");
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("TAVO_HOME", (home / "tavo").c_str(), 1);
        // The environment points at the fixture's runtime, and copies of it travel into posted
        // jobs, so the runtime must outlive those jobs.
        environment.runtime = &runtime;
        environment.clock = &runtime.clock();
        environment.version = "1.2.3";
        // Replaces the request for the model list: it records the settings it was asked with and
        // answers with the limits set at that moment, so a test changes them before the connect
        // that should see them.
        environment.fetch_models = [this](agent::ProviderSettings const& settings) {
            std::scoped_lock lock(mutex);
            model_requests.push_back(settings);
            return limits;
        };
        // Hands out the one scripted factory whatever the folder, and notes the folder, so the
        // length of the list tells how many factories were asked for.
        environment.make_factory = [this](std::filesystem::path const& folder) {
            std::scoped_lock lock(mutex);
            factory_folders.push_back(folder);
            return factory;
        };
    }

    ~HostTest() override
    {
        // A hub's stop ends on the runtime, so this wait comes first; after the shutdown it might
        // not end. The members go after this body has run, the temporary folder last.
        stop_all_agent_hosts();
        runtime.shutdown();
        ::unsetenv("TAVO_HOME");
    }

    // A request that passes the connect's checks as it stands, so a test needs to change just the
    // part it is about. With the fixture's fetch_models, no model list is asked of the address.
    ConnectRequest request(std::string label = "main", std::string profile = "profile-a")
    {
        ConnectRequest made;
        made.box_address = "http://127.0.0.1:9";
        made.token = "token-1";
        made.cwd = (home / "work").string();
        made.profile_key = std::move(profile);
        made.label = std::move(label);
        made.sink = std::make_shared<RecordingSink>();
        return made;
    }

    std::shared_ptr<RecordingSink> connect(ConnectRequest made)
    {
        // The sink is taken before the request is moved away. The static cast holds as long as the
        // sink came from request(), which makes a RecordingSink. A refused connect marks the test
        // as failed but still returns the sink.
        auto sink = std::static_pointer_cast<RecordingSink>(made.sink);
        auto connected = connect_now(environment, std::move(made));
        EXPECT_TRUE(connected) << (connected ? "" : connected.error().message);
        return sink;
    }

    // Looks the host up by the id made from the key, and gives null when there is none or when the
    // entry is another kind of ProfileHost, such as a HeldHost. The shared pointer keeps the host
    // usable after the table has dropped it.
    static std::shared_ptr<AgentHost> host(std::string_view profile_key)
    {
        auto id = MUST(agent_profile_id(profile_key));
        std::shared_ptr<AgentHost> found;
        with_profile_hosts([&](ProfileHostTable& table) {
            if (auto entry = table.find(id); entry != table.end())
                found = std::dynamic_pointer_cast<AgentHost>(entry->second);
        });
        return found;
    }

    static size_t subscriber_count(std::shared_ptr<agent::AgentHub> const& hub) { return hub->subscribers().size(); }

    // Declared before home, which is built from its path: members are initialised in the order of
    // their declaration.
    test_support::TempDir temp { "agent-host-test" };
    std::filesystem::path home = temp.path;
    // Tests rely on there being two blocking threads: they start two blocking jobs and expect both
    // to run while a connect waits.
    Runtime runtime { RuntimeOptions { .workers = 2, .blocking_threads = 2, .network_threads = 2 } };
    HostEnvironment environment;
    // Held by the two environment callbacks, which may run on runtime threads, while they append
    // to the lists below.
    std::mutex mutex;
    // Left empty, it keeps a hub's default settings as they are.
    agent::ModelLimits limits;
    std::vector<agent::ProviderSettings> model_requests;
    std::vector<std::filesystem::path> factory_folders;
    std::shared_ptr<ScriptedFactory> factory = std::make_shared<ScriptedFactory>();
};

} // namespace

TEST(AgentProfile, a_key_is_valid_up_to_4096_bytes_and_when_not_blank)
{
    struct Case {
        std::string key;
        bool valid;
    };
    // Blank includes Unicode spaces: U+3000 is refused although its UTF-8 form is three bytes that
    // no ASCII check would take for a space. The key " a " passes because one character in it is
    // not blank.
    Case const cases[] = {
        { std::string(4096, 'k'), true },
        { std::string(4097, 'k'), false },
        { "", false },
        { " \t\n", false },
        { "\u3000", false },
        { " a ", true },
    };
    for (auto const& test : cases)
        EXPECT_EQ(agent_profile_id(test.key).has_value(), test.valid) << "key of " << test.key.size() << " bytes";
    EXPECT_EQ(agent_profile_id(std::string(4097, 'k')).error().message, "Profilo locale non valido.");
}

TEST(AgentProfile, the_id_is_the_sha256_of_the_untrimmed_key_and_case_matters)
{
    // Blankness decides whether a key is valid, but the hash takes the bytes as given, surrounding
    // spaces included.
    EXPECT_EQ(MUST(agent_profile_id(" a ")), x509::sha256_hex(" a "));
    // A literal digest, so the check does not lean on the helper that the other expectations use.
    // Ids name the profile folders, and a changed id would lose sight of the existing ones.
    EXPECT_EQ(MUST(agent_profile_id("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_NE(MUST(agent_profile_id("Key")), MUST(agent_profile_id("key")));
}

TEST(AgentProfile, the_folder_is_below_tavo_home_when_set_else_below_the_home_harness_folder)
{
    ::setenv("HOME", "/home/someone", 1);
    auto id = x509::sha256_hex("p");
    ::setenv("TAVO_HOME", "/data/tavo", 1);
    EXPECT_EQ(MUST(agent_profile_dir("p")), std::filesystem::path("/data/tavo/profiles") / id);
    ::setenv("TAVO_HOME", "  ", 1);
    // A TAVO_HOME made of spaces counts as unset, so the folder falls back to the one below HOME
    // instead of a path that starts with spaces.
    EXPECT_EQ(MUST(agent_profile_dir("p")), std::filesystem::path("/home/someone/.veltrix/harness/profiles") / id);
    ::unsetenv("TAVO_HOME");
    EXPECT_EQ(MUST(agent_profile_dir("p")), std::filesystem::path("/home/someone/.veltrix/harness/profiles") / id);
    EXPECT_EQ(agent_profile_dir("").error().message, "Profilo locale non valido.");
}

// The places are filled from the last candidate to the first: the folder itself, then cli, then
// resources/cli. Earlier entries stay where they are, so the answer changes because the new place
// is asked before them.
TEST(AgentExecutable, the_first_candidate_place_that_holds_the_executable_wins)
{
    test_support::TempDir temp { "agent-executable" };
    auto const& folder = temp.path;
    auto none = locate_agent_executable(folder);
    ASSERT_FALSE(none);
    EXPECT_EQ(
        none.error().message, "L'agente locale non è incluso in questa build (cercato `tavo` nelle risorse dell'app).");
    EXPECT_FALSE(locate_agent_executable(std::nullopt));

    test_support::write_file_text(folder / "tavo", "#!");
    EXPECT_EQ(MUST(locate_agent_executable(folder)), folder / "tavo");
    // A folder bearing the name counts as found.
    std::filesystem::create_directories(folder / "cli" / "tavo");
    EXPECT_EQ(MUST(locate_agent_executable(folder)), folder / "cli" / "tavo");
    test_support::write_file_text(folder / "resources" / "cli" / "tavo", "#!");
    EXPECT_EQ(MUST(locate_agent_executable(folder)), folder / "resources" / "cli" / "tavo");
}

TEST_F(HostTest, the_scrub_replaces_a_literal_key_of_the_appliance_provider_and_leaves_other_files_alone)
{
    auto models = home / ".veltrix" / "agent" / "models.json";
    test_support::write_file_text(
        models, R"({"providers":{"vxn":{"apiKey":"sk-secret","baseUrl":"http://box/api/v1"},"other":{"apiKey":"x"}}})");
    scrub_models_json_api_key();
    // Compared as parsed JSON, since the rewrite may lay the file out anew; the text search at the
    // end makes sure the old key is left nowhere in the file.
    auto scrubbed = Json::parse(test_support::read_file_text(models));
    EXPECT_EQ(scrubbed["providers"]["vxn"]["apiKey"], "TAVO_API_KEY");
    EXPECT_EQ(scrubbed["providers"]["vxn"]["apiKeyEnv"], "TAVO_API_KEY");
    EXPECT_EQ(scrubbed["providers"]["vxn"]["baseUrl"], "http://box/api/v1");
    EXPECT_EQ(scrubbed["providers"]["other"]["apiKey"], "x");
    EXPECT_EQ(test_support::read_file_text(models).find("sk-secret"), std::string::npos);

    // Four contents that must stay byte for byte: a provider that is no object, a root that is no
    // object, text that does not parse, and a provider that already names the variable in both
    // fields. The last is compact, so a needless rewrite would show as a change of layout.
    for (std::string_view shape : { R"({"providers":{"vxn":"text"}})", R"([1,2])", "not json",
             R"({"providers":{"vxn":{"apiKey":"TAVO_API_KEY","apiKeyEnv":"TAVO_API_KEY"}}})" }) {
        test_support::write_file_text(models, shape);
        scrub_models_json_api_key();
        EXPECT_EQ(test_support::read_file_text(models), shape);
    }
}

TEST(AgentHostSettings, trailing_slashes_leave_the_address_and_an_absent_or_empty_organisation_is_the_same)
{
    // The key is the address without trailing slashes, a NUL byte, then the organisation. Ten
    // characters and the NUL make 11 here, and "org" brings it to 14 below. The length is passed
    // because a plain literal would end at the NUL.
    EXPECT_EQ(host_connection_key("http://box//", std::nullopt), std::string("http://box\0", 11));
    EXPECT_EQ(host_connection_key("http://box", ""), host_connection_key("http://box/", std::nullopt));
    // Slashes are cut but spaces are not, so a trailing space gives a different key.
    EXPECT_NE(host_connection_key("http://box ", std::nullopt), host_connection_key("http://box", std::nullopt));
    EXPECT_EQ(host_connection_key("http://box", "org"), std::string("http://box\0org", 14));

    // Token and organisation go through untrimmed, while /api/v1 is joined to the address after
    // its trailing slashes are gone. An absent or empty organisation adds no header.
    auto settings = host_provider_settings("http://box//", " token ", std::nullopt);
    EXPECT_EQ(settings.base_url, "http://box/api/v1");
    EXPECT_EQ(settings.api_key, " token ");
    EXPECT_EQ(settings.model, "default");
    EXPECT_EQ(settings.context_window, 200000);
    EXPECT_EQ(settings.max_output_tokens, 32768);
    EXPECT_TRUE(settings.extra_headers.empty());
    EXPECT_FALSE(settings.session_id || settings.client_id);
    EXPECT_EQ(host_provider_settings("http://box ", "t", "").base_url, "http://box /api/v1");
    EXPECT_TRUE(host_provider_settings("http://box", "t", "").extra_headers.empty());
    EXPECT_EQ(host_provider_settings("http://box", "t", " org ").extra_headers.at("x-organization-id"), " org ");
}

TEST_F(HostTest, a_connect_refuses_missing_credentials_a_missing_folder_and_a_bad_profile_after_the_scrub)
{
    auto models = home / ".veltrix" / "agent" / "models.json";
    // The secret is planted before the refused connects and looked for after them: it must be gone
    // although none of them succeeded, so the scrub cannot wait for the checks to pass.
    test_support::write_file_text(models, R"({"providers":{"vxn":{"apiKey":"sk-secret"}}})");
    test_support::write_file_text(home / "file", "x");
    struct Case {
        std::function<void(ConnectRequest&)> change;
        std::string_view error;
    };
    // Each row spoils one part of a good request. A blank address or folder counts as missing, and
    // a plain file is no working folder.
    Case const cases[] = {
        { [](auto& made) { made.box_address = " "; }, "Indirizzo del box o token mancanti. Accedi prima all'app." },
        { [](auto& made) { made.token = ""; }, "Indirizzo del box o token mancanti. Accedi prima all'app." },
        { [](auto& made) { made.cwd = "  "; }, "La cartella di lavoro selezionata non esiste." },
        { [&](auto& made) { made.cwd = (home / "missing").string(); },
            "La cartella di lavoro selezionata non esiste." },
        { [&](auto& made) { made.cwd = (home / "file").string(); }, "La cartella di lavoro selezionata non esiste." },
        { [](auto& made) { made.profile_key = std::string(4097, 'p'); }, "Profilo locale non valido." },
    };
    for (auto const& test : cases) {
        auto made = request();
        test.change(made);
        auto connected = connect_now(environment, std::move(made));
        ASSERT_FALSE(connected);
        EXPECT_EQ(connected.error().message, test.error);
    }
    EXPECT_EQ(test_support::read_file_text(models).find("sk-secret"), std::string::npos);
    EXPECT_EQ(profile_host_count(), 0u);
}

TEST_F(HostTest, two_web_views_of_one_profile_share_a_hub_and_each_gets_its_own_ready)
{
    auto main = connect(request("main"));
    auto side = connect(request("side"));
    // A ready may come after the connect has reported, so it is waited for before anything is
    // counted.
    ASSERT_TRUE(main->wait_for_type("ready"));
    ASSERT_TRUE(side->wait_for_type("ready"));
    // Still one after the second view has joined: a ready goes to the view that connected, not to
    // the hub's other subscriber.
    EXPECT_EQ(main->of_type("ready").size(), 1u);
    auto entry = host("profile-a");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->clients.size(), 2u);
    EXPECT_EQ(subscriber_count(entry->hub), 2u);
    EXPECT_EQ(profile_host_count(), 1u);
    // One model request and one factory folder show that the second connect joined the hub instead
    // of building another.
    EXPECT_EQ(model_requests.size(), 1u);
    ASSERT_EQ(factory_folders.size(), 1u);
    EXPECT_EQ(factory_folders[0], home / "tavo" / "profiles" / x509::sha256_hex("profile-a"));
    EXPECT_EQ(entry->hub->config.client_id, "tavo-app/1.2.3");
    EXPECT_EQ(entry->hub->config.cwd, (home / "work").string());
}

TEST_F(HostTest, a_web_view_that_connects_twice_stays_one_subscriber_with_a_ready_per_connect)
{
    auto first = connect(request("main"));
    auto second_request = request("main");
    // The token is no part of host_connection_key, so a new one is handed to the running hub,
    // where a new address would replace the hub.
    second_request.token = "token-2";
    auto second = connect(std::move(second_request));
    auto entry = host("profile-a");
    ASSERT_TRUE(entry);
    EXPECT_EQ(subscriber_count(entry->hub), 1u);
    // The label identifies the view: a second connect under "main" takes the place of the first,
    // and the client now holds the new sink.
    EXPECT_EQ(entry->clients.at("main").sink, second);
    EXPECT_EQ(model_requests.size(), 1u) << "a connect that only changes the token keeps the hub";
    EXPECT_EQ(entry->hub->settings().api_key, "token-2");
    EXPECT_TRUE(second->wait_for_type("ready"));
}

TEST_F(HostTest, a_web_view_that_moves_to_another_profile_leaves_the_first_hub_running)
{
    auto a_main = connect(request("main", "profile-a"));
    auto a_side = connect(request("side", "profile-a"));
    // The same label under another profile takes the view out of profile-a, so its later sends
    // there fail while those of "side" still pass.
    connect(request("main", "profile-b"));
    auto a = host("profile-a");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->clients.count("main"), 0u);
    EXPECT_EQ(subscriber_count(a->hub), 1u);
    EXPECT_EQ(profile_host_count(), 2u);
    EXPECT_EQ(finished(agent_send("profile-a", "main", Json::object())).error().message, "connection_lost");
    EXPECT_TRUE(finished(agent_send("profile-a", "side", Json::object())));
}

TEST_F(HostTest, a_connect_with_another_address_replaces_the_hub_and_its_other_views_lose_the_connection)
{
    connect(request("main"));
    connect(request("side"));
    // Holding the old host keeps its hub alive, so unequal pointers below mean two hubs and cannot
    // come from a reused address.
    auto before = host("profile-a");
    auto moved = request("main");
    // The port differs, 10 instead of 9; the trailing slash is cut, as the base URL checked at the
    // end shows.
    moved.box_address = "http://127.0.0.1:10/";
    connect(std::move(moved));
    auto after = host("profile-a");
    ASSERT_TRUE(after);
    EXPECT_NE(before->hub, after->hub);
    // The side view is not carried over to the new hub, so its next send reports connection_lost.
    EXPECT_EQ(after->clients.size(), 1u);
    EXPECT_EQ(finished(agent_send("profile-a", "side", Json::object())).error().message, "connection_lost");
    ASSERT_EQ(model_requests.size(), 2u);
    EXPECT_EQ(model_requests[1].base_url, "http://127.0.0.1:10/api/v1");
}

TEST_F(HostTest, the_model_limits_lower_the_settings_and_a_failed_model_request_keeps_the_defaults)
{
    connect(request("main", "profile-a"));
    {
        auto entry = host("profile-a");
        EXPECT_EQ(entry->hub->settings().context_window, 200000);
        EXPECT_EQ(entry->hub->settings().max_output_tokens, 32768);
    }
    // A second profile is used because a running hub does not ask for its limits again. The
    // smaller value wins: 100000 is below 200000 and is taken, while 64000 is above 32768 and is
    // not.
    limits.context_window = 100000;
    limits.max_output_tokens = 64000;
    connect(request("main", "profile-b"));
    auto entry = host("profile-b");
    EXPECT_EQ(entry->hub->settings().context_window, 100000);
    EXPECT_EQ(entry->hub->settings().max_output_tokens, 32768);
    // The base settings keep the unlowered 200000, apart from the settings in use.
    EXPECT_EQ(entry->hub->config.base_settings->context_window, 200000);
}

TEST_F(HostTest, a_message_reaches_the_hub_and_its_answers_come_on_the_senders_channel)
{
    auto sink = connect(request("main"));
    // An array is no valid message, yet the send itself succeeds: the task reports the delivery,
    // and the hub's complaint arrives on the sender's sink.
    ASSERT_TRUE(finished(agent_send("profile-a", "main", Json::array())));
    EXPECT_TRUE(sink->wait_for_type("error"));
    ASSERT_TRUE(finished(agent_send("profile-a", "main", Json { { "type", "open_session" } })));
    EXPECT_TRUE(sink->wait_for_type("session_opened"));
}

TEST_F(HostTest, commands_for_a_profile_without_a_host_check_the_key_and_change_nothing)
{
    EXPECT_EQ(finished(agent_send("nobody", "main", Json::object())).error().message, "connection_lost");
    // The key is checked before the table is searched, or a blank key would report connection_lost
    // as well.
    EXPECT_EQ(finished(agent_send(" ", "main", Json::object())).error().message, "Profilo locale non valido.");
    // A new key for a profile without a host is accepted without effect, unlike a send, which
    // fails.
    EXPECT_TRUE(agent_set_auth("nobody", "key"));
    EXPECT_EQ(agent_set_auth(std::string(4097, 'p'), "key").error().message, "Profilo locale non valido.");
    EXPECT_EQ(finished(agent_host_stop("")).error().message, "Profilo locale non valido.");
    EXPECT_EQ(profile_host_count(), 0u);
}

TEST_F(HostTest, a_stop_removes_the_host_once_and_the_exit_stop_empties_the_table)
{
    connect(request("main", "profile-a"));
    connect(request("side", "profile-b"));
    // True means there was a host to stop. The two value_or defaults are the opposite of the
    // expected answers, so an error cannot pass for either of them.
    EXPECT_EQ(finished(agent_host_stop("profile-a")).value_or(false), true);
    EXPECT_EQ(finished(agent_host_stop("profile-a")).value_or(true), false);
    EXPECT_EQ(finished(agent_send("profile-a", "main", Json::object())).error().message, "connection_lost");
    stop_all_agent_hosts();
    EXPECT_EQ(profile_host_count(), 0u);
    EXPECT_EQ(finished(agent_send("profile-b", "side", Json::object())).error().message, "connection_lost");
}

// A hub's stop ends on the runtime: neither a stop nor a connect that replaces the hub
// holds a thread until it has ended, and both report only after that end.
TEST_F(HostTest, a_stop_and_a_connect_that_replaces_a_hub_report_after_its_end_without_holding_a_thread)
{
    auto id = MUST(agent_profile_id("profile-a"));
    auto held = std::make_shared<HeldHost>();
    // Put into the table directly under the id of the key, so that agent_host_stop and, later, the
    // connect meet it as the profile's host.
    register_profile_host(id, held);
    std::promise<ErrorOr<bool>> stop_outcome;
    auto stopped = stop_outcome.get_future();
    // The stop's start returns while the stop waits: no thread is held for it.
    auto returned = std::async(std::launch::async, [&] {
        // The start runs on a thread of its own, so the wait below can tell a start that returns
        // from one that blocks.
        agent_host_stop("profile-a").start([&stop_outcome](ErrorOr<bool> had_host) {
            stop_outcome.set_value(std::move(had_host));
        });
    });
    ASSERT_EQ(returned.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(held->stopping());
    // The wait is short because a correct run spends it in full: nothing may be reported before
    // held->end().
    EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    held->end();
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(stopped.get().value_or(false), true);

    // The first stop took its host out of the table, so a fresh one is registered under the same
    // id for the connect to replace.
    held = std::make_shared<HeldHost>();
    register_profile_host(id, held);
    std::promise<ErrorOr<void>> outcome;
    auto connected = outcome.get_future();
    auto made = request();
    auto sink = std::static_pointer_cast<RecordingSink>(made.sink);
    start_connect(
        environment, std::move(made), [&outcome](ErrorOr<void> result) { outcome.set_value(std::move(result)); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The connect runs on the runtime, so the test polls until it has reached the old host's stop;
    // the checks that follow mean nothing before that point.
    while (!held->stopping() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(held->stopping());
    // Both blocking threads are free while the connect waits for the stop.
    auto first = runtime.spawn_blocking([] { return 1; });
    auto second = runtime.spawn_blocking([] { return 2; });
    EXPECT_EQ(first.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(second.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // Still pending although both jobs could run, so the connect waits for the old stop without
    // occupying a blocking thread.
    EXPECT_EQ(connected.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    EXPECT_EQ(model_requests.size(), 0u) << "the new hub comes only after the old one's end";

    held->end();
    auto result = connected.get();
    EXPECT_TRUE(result) << (result ? "" : result.error().message);
    // The entry is now an AgentHost; for the HeldHost it replaced, the cast in host() would have
    // given null.
    EXPECT_TRUE(host("profile-a"));
    EXPECT_TRUE(sink->wait_for_type("ready"));
}

// Messages other than opening a session and switching models report their end once the
// hub has handled them.
TEST_F(HostTest, a_sent_message_reports_once_the_hub_has_handled_it)
{
    auto sink = connect(request());
    std::promise<void> handled;
    auto ended = handled.get_future();
    // The callback checks the outcome before it signals, so the test sees the send's result and
    // its end together.
    agent_send("profile-a", "main", Json::array()).start([&handled](ErrorOr<void> sent) {
        EXPECT_TRUE(sent);
        handled.set_value();
    });
    EXPECT_EQ(ended.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(sink->wait_for_type("error"));
    EXPECT_FALSE(finished(agent_send("nobody", "main", Json::object())));
}

TEST_F(HostTest, every_connect_installs_the_runtime_settings)
{
    connect(request());
    // Read without naming a host or a profile. The folders follow HOME even though the fixture
    // sets TAVO_HOME, which places the profile folders.
    auto settings = agent::agent_runtime_settings_get();
    EXPECT_EQ(settings.assistant_name, "Tavo");
    EXPECT_EQ(settings.product_name, "Veltrix");
    EXPECT_EQ(settings.config_dir, home / ".veltrix" / "agent");
    EXPECT_EQ(settings.ssh_config_file, home / ".veltrix" / "agent" / "ssh.json");
    EXPECT_FALSE(settings.ssh_askpass_executable);
}

TEST_F(HostTest, two_connects_at_once_for_a_new_profile_make_one_hub)
{
    std::shared_ptr<RecordingSink> first, second;
    {
        // Both threads are joined at the end of this block, so both connects have ended before the
        // sinks and the lists are read.
        std::jthread one([&] { first = connect(request("main")); });
        std::jthread two([&] { second = connect(request("side")); });
    }
    // Whichever connect comes second must end up on the hub the first one makes; a second build
    // would show here as a second request.
    EXPECT_EQ(model_requests.size(), 1u);
    auto entry = host("profile-a");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->clients.size(), 2u);
    EXPECT_EQ(subscriber_count(entry->hub), 2u);
    EXPECT_EQ(first->of_type("ready").size(), 1u);
    EXPECT_EQ(second->of_type("ready").size(), 1u);
}

// A new hub's model list comes through the HTTP client on the runtime: while an
// appliance that accepts the connection and never answers keeps the list waiting, both
// blocking threads are free for file work, and the connect ends after the list's time
// limit with the configured limits.
TEST_F(HostTest, a_connect_to_a_silent_appliance_leaves_every_blocking_thread_free_while_it_waits)
{
    // The test does not accept on this socket. The kernel completes the handshake from the
    // backlog, so the client gets a connection and then no answer.
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    // Zeroed, so the port is 0 and the kernel picks a free one; getsockname reads the choice back
    // in network byte order, hence the ntohs further down.
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

    // Without this callback the connect asks for the model list over HTTP, which is the path under
    // test.
    environment.fetch_models = nullptr;
    auto made = request();
    made.box_address = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    std::promise<ErrorOr<void>> outcome;
    auto connected = outcome.get_future();
    start_connect(
        environment, std::move(made), [&outcome](ErrorOr<void> result) { outcome.set_value(std::move(result)); });
    // The model list request has reached the appliance.
    pollfd pending { listener, POLLIN, 0 };
    // Readable means that a connection is waiting to be accepted. A connect that does not arrive
    // fails here after 10 seconds.
    ASSERT_EQ(::poll(&pending, 1, 10000), 1);

    // Two jobs that each finish only once both run at the same time.
    std::atomic<int> running { 0 };
    // With one free thread the first job would see running at 1, give up after a second and return
    // false, whatever the second did later. With two, both see 2 and return true.
    auto meet = [&running] {
        ++running;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (running < 2 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        return running >= 2;
    };
    auto first = runtime.spawn_blocking(meet);
    auto second = runtime.spawn_blocking(meet);
    EXPECT_TRUE(first.get() && second.get()) << "a blocking thread waited for the appliance";
    // Checked without waiting: had the connect ended already, the jobs would say nothing about the
    // threads during its wait.
    EXPECT_EQ(connected.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    auto result = connected.get();
    EXPECT_TRUE(result) << (result ? "" : result.error().message);
    auto created = host("profile-a");
    ASSERT_TRUE(created);
    EXPECT_EQ(created->hub->settings().context_window, DEFAULT_CONTEXT_WINDOW);
    ::close(listener);
}
