/*
 * Drives the call detector with scripted, counting and real sound-server sources, and checks the
 * events it emits and the status it reports. A detector gets a source and a clock; each scan's
 * answer comes back as a task on a sequence, and changes in it become call-started and call-ended
 * events, which a recorder collects. Scans and events do not happen inside the test's own calls,
 * so the tests wait on a condition variable, a future or the clock's timer count before they
 * check. The recorder is declared before the detector that writes to it and so outlives it.
 */
#include "core/call_detection/call_detector.h"

#include "base/async/clock.h"
#include "base/async/runtime.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

using namespace zephrin;
using namespace zephrin::call_detection;

namespace {

// A source that knows its answer at once; it still answers as a task of the sequence it
// is given, as every source does.
class ImmediateSource : public MicrophoneSource {
public:
    virtual ErrorOr<std::vector<MicHolder>> answer() = 0;
    void scan(Runtime&, Sequence reply_on, ScanDone done) final
    {
        // answer() runs here, on the thread that asks for the scan, because an init capture is
        // evaluated when the lambda is built; only the reply travels to the sequence. The lambda
        // is mutable so that the callback and the holders can be moved out, which makes it good
        // for one run.
        reply_on.post([done = std::move(done), holders = answer()]() mutable { done(std::move(holders)); });
    }
};

// Answers scans from a script; the last answer repeats once the script runs out.
class ScriptedSource final : public ImmediateSource {
public:
    // The script needs at least one answer, since answer() reads the front without checking.
    explicit ScriptedSource(std::deque<ErrorOr<std::vector<MicHolder>>> script)
        : m_script(std::move(script))
    {
    }
    ErrorOr<std::vector<MicHolder>> answer() override
    {
        std::lock_guard lock(m_mutex);
        auto answer = m_script.front();
        // Keeping the last entry is what makes it repeat: a script of two answers a and b gives a,
        // b, b and so on.
        if (m_script.size() > 1)
            m_script.pop_front();
        return answer;
    }
    void set(std::vector<MicHolder> holders)
    {
        std::lock_guard lock(m_mutex);
        m_script = { std::move(holders) };
    }

private:
    std::mutex m_mutex;
    std::deque<ErrorOr<std::vector<MicHolder>>> m_script;
};

// The events a detector emitted, in order.
class Events {
public:
    // The callback keeps a pointer to this recorder. An event is stored as its name, a space and
    // the payload as JSON, so a payload that is a plain string keeps its quotes.
    CallDetector::Emit sink()
    {
        return [this](std::string const& event, OrderedJson payload) {
            std::lock_guard lock(m_mutex);
            m_events.push_back(event + " " + payload.dump());
            m_changed.notify_all();
        };
    }
    // Returns a copy of what has arrived even when the ten seconds run out first, so a caller must
    // check the size before indexing.
    std::vector<std::string> wait_for(size_t count)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_events.size() >= count; });
        return m_events;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_events;
};

MicHolder const ZOOM { "Zoom", "zoom" };
MicHolder const TEAMS { "Teams", "teams" };
MicHolder const RECORDER { "Recorder", "generic" };

} // namespace

TEST(CallDetection, labels_and_providers_come_from_the_key_name)
{
    struct Case {
        char const* key;
        MicHolder holder;
    };
    // A # separates the folders. The label is the last part without .exe, in either case, and a
    // package name is cut at its underscore; a key that ends in # gives an empty label. The
    // provider does not rest on the label alone: C:#zoom#teams.exe has the label teams but the
    // provider zoom.
    Case const cases[] = {
        { "C:#Program Files#Zoom#bin#Zoom.exe", { "Zoom", "zoom" } },
        { "C:#Tools#SETUP.EXE", { "SETUP", "generic" } },
        { "C:#Tools#tool", { "tool", "generic" } },
        { "C:#Tools#", { "", "generic" } },
        { "MSTeams_8wekyb3d8bbwe", { "MSTeams", "teams" } },
        { "Recorder", { "Recorder", "generic" } },
        { "C:#zoom#teams.exe", { "teams", "zoom" } },
        { "C:#Cisco#atmgr.exe", { "atmgr", "webex" } },
    };
    for (auto const& item : cases)
        EXPECT_EQ(holder_from_key_name(item.key), item.holder) << item.key;
    // A holder with a known provider wins over a generic one listed before it; a generic one is
    // taken when nothing better is there.
    EXPECT_EQ(pick_call_holder({ RECORDER, TEAMS }), TEAMS);
    EXPECT_EQ(pick_call_holder({ RECORDER }), RECORDER);
}

TEST(CallDetection, a_call_starts_with_the_first_holder_and_ends_when_none_is_left)
{
    // Five scans give two events. The second scan opens the call and prefers Zoom to the recorder
    // listed first, the failed third does not close it, the fourth finds only Teams yet the same
    // call goes on, and the empty fifth ends it.
    auto source = std::make_shared<ScriptedSource>(std::deque<ErrorOr<std::vector<MicHolder>>> {
        std::vector<MicHolder> {}, std::vector<MicHolder> { RECORDER, ZOOM }, make_error("probe broke"),
        std::vector<MicHolder> { TEAMS }, std::vector<MicHolder> {} });
    Events events;
    Runtime runtime;
    CallDetector detector(runtime, runtime.clock(), source, std::chrono::milliseconds(1));
    // No scan has run yet, so the time is null, which is what a default-constructed OrderedJson
    // holds.
    EXPECT_EQ(detector.snapshot()["scannedAt"], OrderedJson());
    detector.start(events.sink());
    auto seen = events.wait_for(2);
    detector.stop();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], R"(call-started {"id":"native:1","provider":"zoom","label":"Zoom"})");
    EXPECT_EQ(seen[1], R"(call-ended "native:1")");
    auto status = detector.snapshot();
    EXPECT_EQ(status["lastCallProvider"], "zoom");
    EXPECT_EQ(status["inCall"], false);
    // The error of the third scan does not outlast the successful scans after it.
    EXPECT_EQ(status["lastError"], OrderedJson());
}

TEST(CallDetection, a_quick_restart_never_repeats_an_id_nor_closes_the_new_call)
{
    auto source = std::make_shared<ScriptedSource>(
        std::deque<ErrorOr<std::vector<MicHolder>>> { std::vector<MicHolder> { ZOOM } });
    Events events;
    Runtime runtime;
    // With an hour between scans each run makes just one here, so the events come from the two
    // starts and the stop.
    CallDetector detector(runtime, runtime.clock(), source, std::chrono::hours(1));
    detector.start(events.sink());
    events.wait_for(1);
    detector.stop();
    detector.start(events.sink());
    auto seen = events.wait_for(3);
    ASSERT_EQ(seen.size(), 3u);
    // The end of the old call and the start of the new one may arrive in either order. Sorting all
    // but the first entry settles it, as call-ended sorts before call-started.
    std::sort(seen.begin() + 1, seen.end());
    EXPECT_EQ(seen[0], R"(call-started {"id":"native:1","provider":"zoom","label":"Zoom"})");
    EXPECT_EQ(seen[1], R"(call-ended "native:1")");
    EXPECT_EQ(seen[2], R"(call-started {"id":"native:2","provider":"zoom","label":"Zoom"})");
    // The old thread closed its own call only.
    EXPECT_EQ(detector.snapshot()["inCall"], true);
    EXPECT_EQ(detector.snapshot()["running"], true);
}

// The status a probe answers with.
static OrderedJson probe(CallDetector& detector)
{
    // The callback refers to this local promise, so the function must not return before the
    // callback has run; get() ensures that by blocking, without a time limit.
    std::promise<OrderedJson> answer;
    detector.probe([&answer](OrderedJson status) { answer.set_value(std::move(status)); });
    return answer.get_future().get();
}

TEST(CallDetection, a_probe_records_a_scan_without_events)
{
    auto source = std::make_shared<ScriptedSource>(std::deque<ErrorOr<std::vector<MicHolder>>> {
        std::vector<MicHolder> { RECORDER }, make_error("the sound server is gone") });
    Runtime runtime;
    CallDetector detector(runtime, runtime.clock(), source);
    auto status = probe(detector);
    // The scan time differs from run to run, so its text is taken from the status itself and the
    // rest is compared exactly. A holder was found, yet inCall stays false, because a probe opens
    // no call.
    EXPECT_EQ(status.dump(),
        R"({"running":false,"supported":true,"micInUse":true,"holders":[{"label":"Recorder","provider":"generic"}],)"
        R"("inCall":false,"scannedAt":)"
            + status["scannedAt"].dump() + R"(,"lastError":null,"lastCallAt":null,"lastCallProvider":null})");
    status = probe(detector);
    // A failed scan sets the error but leaves the holders of the scan before it in place.
    EXPECT_EQ(status["lastError"], "the sound server is gone");
    EXPECT_EQ(status["micInUse"], true);
}

namespace {

// Counts scans; nobody holds the microphone.
class CountingSource final : public ImmediateSource {
public:
    ErrorOr<std::vector<MicHolder>> answer() override
    {
        std::lock_guard lock(m_mutex);
        ++m_scans;
        m_changed.notify_all();
        return std::vector<MicHolder> {};
    }
    // False when the count is not reached within ten seconds.
    bool wait_for(int scans)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_scans >= scans; });
    }
    int scans()
    {
        std::lock_guard lock(m_mutex);
        return m_scans;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_scans = 0;
};

// Until the clock holds `count` timers, at most 10 s.
bool settles_at(ManualClock const& clock, size_t count)
{
    // The timer count changes some time after the call that causes it, so it is polled: 1000
    // rounds of 10 ms make up the limit.
    for (int i = 0; i < 1000 && clock.pending() != count; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return clock.pending() == count;
}

} // namespace

TEST(CallDetection, a_run_scans_again_only_when_its_pause_has_passed_on_the_clock)
{
    auto source = std::make_shared<CountingSource>();
    Runtime runtime;
    ManualClock clock;
    CallDetector detector(runtime, clock, source, std::chrono::seconds(3));
    detector.start([](std::string const&, OrderedJson) {});
    ASSERT_TRUE(source->wait_for(1));
    // The scan is counted before its pause begins. If the clock moved before the timer was armed,
    // the pause would be measured from the later time and the next steps would miss it.
    ASSERT_TRUE(settles_at(clock, 1));

    // 2999 ms of a 3000 ms pause leave the timer waiting and the count at one; one millisecond
    // more makes it due.
    clock.advance(std::chrono::milliseconds(2999));
    EXPECT_EQ(clock.pending(), 1u);
    EXPECT_EQ(source->scans(), 1);
    clock.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(source->wait_for(2));
    ASSERT_TRUE(settles_at(clock, 1));

    // A stop ends the pausing run at once: its timer goes and nothing scans again.
    detector.stop();
    EXPECT_TRUE(settles_at(clock, 0));
    // Far beyond the three-second pause, so a timer left behind would fire here.
    clock.advance(std::chrono::minutes(1));
    EXPECT_EQ(source->scans(), 2);
    EXPECT_EQ(detector.snapshot()["running"], false);
}

// The sound server's tool answers a second and a half late; meanwhile the only thread
// of the blocking pool stays free for file work, and the answer still arrives.
TEST(CallDetection, the_sound_server_is_asked_without_holding_a_blocking_thread)
{
    test_support::TempDir bin("fake-pactl");
    {
        // The inner block closes the file before it is run: the buffered text must be written out,
        // and Linux refuses to execute a file still open for writing.
        std::ofstream script(bin.path / "pactl");
        script << "#!/bin/sh\nsleep 1.5\ncat <<'END'\nSource Output #7\n\tProperties:\n"
                  "\t\tapplication.name = \"Zoom Meeting\"\n\t\tapplication.process.binary = \"zoom\"\nEND\n";
    }
    std::filesystem::permissions(bin.path / "pactl", std::filesystem::perms::owner_all);
    // The temporary folder comes first in the PATH, so its pactl is found before an installed one.
    test_support::ScopedEnv path("PATH", bin.path.string() + ":" + std::getenv("PATH"));
    Runtime runtime(RuntimeOptions { .workers = 2, .blocking_threads = 1 });
    CallDetector detector(runtime, runtime.clock(), make_sound_server_source());

    std::promise<OrderedJson> probed;
    detector.probe([&probed](OrderedJson status) { probed.set_value(std::move(status)); });
    auto status = probed.get_future();
    std::promise<void> file_work;
    auto started = std::chrono::steady_clock::now();
    // The work is empty, so the time measured is the wait for the thread. Behind a scan that held
    // the thread it would take about 1500 ms, more than the 1000 ms allowed below.
    runtime.run_blocking([] {}, runtime.make_sequence(), [&file_work] { file_work.set_value(); });
    ASSERT_EQ(file_work.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000));
    // The scan must still be under way; otherwise the file work might just have run after it.
    EXPECT_NE(status.wait_for(std::chrono::seconds(0)), std::future_status::ready);

    ASSERT_EQ(status.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto answer = status.get();
    EXPECT_EQ(answer["micInUse"], true);
    EXPECT_EQ(answer["holders"].dump(), R"([{"label":"Zoom Meeting","provider":"zoom"}])");
}
