/*
 * Turns microphone use into call-started and call-ended events. A start posts a Run to the Core's
 * sequence; the run scans its source, handles the result in scanned, pauses one period on a timer
 * and scans again, until a stop or a newer start makes it stale. Run state is touched on that
 * sequence alone, the fields that snapshots read sit behind a mutex, and the running flag and
 * counters are atomic. The built-in source runs pactl and parses its text. The commands at the end
 * all use the one detector kept in the app's state.
 */
#include "core/call_detection/call_detector.h"

#include "base/async/task.h"
#include "base/async/thread_checker.h"
#include "base/log.h"
#include "base/process/process.h"
#include "base/text/ascii.h"
#include "shell/app.h"
#include "shell/arguments.h"
#include "shell/command_set.h"
#include "shell/serve.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>

namespace zephrin::call_detection {

namespace {

    // An empty optional becomes JSON null, so the status keeps the same keys whatever is known.
    OrderedJson optional_json(auto const& value) { return value ? OrderedJson(*value) : OrderedJson(); }

    // `pactl list source-outputs`: blocks of "Source Output #N" with a Properties list of
    // `key = "value"` lines; each block is one recording stream of an application.
    class SoundServerSource final : public MicrophoneSource {
    public:
        void scan(Runtime& runtime, Sequence reply_on, ScanDone done) override
        {
            process::RunOptions options;
            options.spawn.program = "pactl";
            options.spawn.arguments = { "list", "source-outputs" };
            // The parser matches English text such as "Source Output #", so the tool must not
            // translate its output.
            options.spawn.environment.push_back({ "LC_ALL", "C" });
            // The pause begins only after a scan has answered, so a hanging tool would stall the
            // whole run without this limit.
            options.timeout = std::chrono::seconds(2);
            options.stdout_limit = 1024 * 1024;
            process::run_async(runtime, std::move(options), std::move(reply_on),
                [done = std::move(done)](ErrorOr<process::Output> output) {
                    // No sound server tools: nobody can be seen holding the microphone.
                    if (!output)
                        return done(std::vector<MicHolder> {});
                    // A bad ending is an error, not an empty list: scanned closes an open call on
                    // an empty list but leaves it open on an error.
                    if (output->ending != process::Output::Ending::Completed || output->status.code != 0)
                        return done(make_error(
                            "pactl list source-outputs failed: " + std::string(ascii::trim(output->stderr_text))));
                    done(holders_of(output->stdout_text));
                });
        }

        static std::vector<MicHolder> holders_of(std::string_view text)
        {
            std::vector<MicHolder> holders;
            std::string binary;
            std::string name;
            auto flush = [&] {
                if (!binary.empty() || !name.empty()) {
                    // The name is preferred as the label, but both strings decide the provider:
                    // binary "zoom" with name "ZOOM VoiceEngine" is searched as "zoom zoom
                    // voiceengine" and gives "zoom".
                    MicHolder holder { name.empty() ? binary : name,
                        provider_of(ascii::to_lower(binary + " " + name)) };
                    // Two streams of one application give equal holders, and only the first is
                    // kept.
                    if (std::find(holders.begin(), holders.end(), holder) == holders.end())
                        holders.push_back(std::move(holder));
                }
                binary.clear();
                name.clear();
            };
            while (!text.empty()) {
                auto end = text.find('\n');
                auto line = ascii::trim(text.substr(0, end));
                // Without another newline the rest is the last line, and removing all of it ends
                // the loop.
                text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
                if (line.starts_with("Source Output #")) {
                    // A header closes the block before it; at the first header both strings are
                    // still empty and nothing is added.
                    flush();
                    continue;
                }
                auto equals = line.find(" = \"");
                if (equals == std::string_view::npos || !line.ends_with('"'))
                    continue;
                auto key = line.substr(0, equals);
                // The separator takes 4 characters and the closing quote 1: in `application.name =
                // "Zoom"`, 25 long with equals at 16, the value starts at 20 and is 25 - 16 - 5 =
                // 4 long.
                auto value = line.substr(equals + 4, line.size() - equals - 5);
                if (key == "application.process.binary")
                    binary = value;
                else if (key == "application.name")
                    name = value;
            }
            // No header follows the last block, so it is added here.
            flush();
            return holders;
        }
    };

} // namespace

std::unique_ptr<MicrophoneSource> make_sound_server_source() { return std::make_unique<SoundServerSource>(); }

std::string provider_of(std::string_view name)
{
    struct Rule {
        char const* needle;
        char const* provider;
    };
    // Tried in order, and the first needle found anywhere in the name wins. The needles are lower
    // case, so "Zoom" passed without lowering would come out as "generic".
    static constexpr Rule RULES[] = { { "zoom", "zoom" }, { "teams", "teams" }, { "webex", "webex" },
        { "ciscocollab", "webex" }, { "atmgr", "webex" }, { "slack", "slack" }, { "discord", "discord" } };
    for (auto const& rule : RULES) {
        if (name.find(rule.needle) != std::string_view::npos)
            return rule.provider;
    }
    return "generic";
}

// The whole key decides the provider, but only a part becomes the label. The last '#' piece
// "Zoom.exe" gives "Zoom"; a key without '#' is cut at its first underscore, so "MSTeams_abc"
// gives "MSTeams" with provider "teams", and without an underscore it is kept whole.
MicHolder holder_from_key_name(std::string_view key)
{
    std::string label;
    if (auto hash = key.rfind('#'); hash != std::string_view::npos) {
        label = key.substr(hash + 1);
        // The test ignores case, so "Zoom.EXE" is shortened too; a match also proves there are 4
        // characters to drop.
        if (ascii::to_lower(label).ends_with(".exe"))
            label.resize(label.size() - 4);
    } else {
        label = key.substr(0, key.find('_'));
    }
    return { std::move(label), provider_of(ascii::to_lower(key)) };
}

MicHolder pick_call_holder(std::vector<MicHolder> const& holders)
{
    // A known provider beats position: with a generic "Firefox" first and "Slack" second, the call
    // is named after Slack.
    for (auto const& holder : holders) {
        if (holder.provider != "generic")
            return holder;
    }
    return holders.empty() ? MicHolder { {}, "generic" } : holders.front();
}

uint64_t now_ms()
{
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A clock set before 1970 gives a negative count, which the cast alone would turn into a huge
    // number.
    return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

// A start's run: its events, its open call and its pause. Touched only on the
// detector's sequence.
struct Run {
    // The detector's generation at this run's start; current compares the two.
    uint64_t generation = 0;
    CallDetector::Emit emit;
    // Set from this run's call-started event until its call-ended event.
    std::optional<std::string> open_call;
    // The last failure logged, so a failing probe is logged once, not every period.
    std::optional<std::string> logged;
    // True from asking the source until its answer; reap leaves such a run for scanned to finish.
    bool scanning = false;
    std::unique_ptr<Timer> pause;
};

// Held through shared pointers by posted tasks and scan completions, so it can outlive the
// CallDetector that made it.
struct CallDetector::Core : std::enable_shared_from_this<CallDetector::Core> {
    Core(Runtime& runtime, Clock& clock, std::shared_ptr<MicrophoneSource> source, std::chrono::milliseconds period)
        : runtime(runtime)
        , clock(clock)
        , source(std::move(source))
        , period(period)
        , sequence(runtime.make_sequence())
    {
    }

    // The runtime and the clock are borrowed and must outlive this object.
    Runtime& runtime;
    Clock& clock;
    std::shared_ptr<MicrophoneSource> const source;
    std::chrono::milliseconds const period;
    Sequence const sequence;

    // What snapshots read, from any thread.
    mutable std::mutex mutex;
    // Time of the latest scan, failed ones included; empty until the first answer.
    std::optional<uint64_t> scanned_at;
    std::vector<MicHolder> holders;
    bool mic_in_use = false;
    std::optional<std::string> last_error;
    // The open call's id; only the run that opened it may close it.
    std::optional<std::string> open_call;
    // When the latest call started and who it was named after; both stay after the call ends.
    std::optional<uint64_t> last_call_at;
    std::optional<std::string> last_call_provider;

    std::atomic<bool> running { false };
    std::atomic<uint64_t> generation { 0 };
    // Call numbers run on across runs, so a restart never repeats an id.
    std::atomic<uint64_t> calls { 0 };

    // On the sequence: the runs not yet finished (an old one may still be scanning
    // when a newer one starts).
    std::vector<std::shared_ptr<Run>> runs;

    // Both tests are needed. After a stop and a quick start, running is true again, and only the
    // generation (1 in the old run, 2 now) shows that the old run is stale.
    bool current(Run const& run) const { return running && generation == run.generation; }

    void record(ErrorOr<std::vector<MicHolder>> const& scan)
    {
        std::lock_guard lock(mutex);
        scanned_at = now_ms();
        if (scan) {
            holders = *scan;
            mic_in_use = !scan->empty();
            last_error.reset();
        } else {
            // The holders and mic_in_use keep the values of the last good scan; only the time and
            // the error change.
            last_error = scan.error().message;
        }
    }

    void begin(std::shared_ptr<Run> run)
    {
        ASSERT_ON_SEQUENCE(sequence);
        runs.push_back(run);
        scan(std::move(run));
    }

    void scan(std::shared_ptr<Run> run)
    {
        ASSERT_ON_SEQUENCE(sequence);
        // A stop can arrive before the posted begin or during a pause, so this is checked before
        // the source is asked.
        if (!current(*run))
            return finish(run);
        run->scanning = true;
        // The completion holds the core and the run strongly, so both are still there when the
        // answer comes.
        source->scan(runtime, sequence,
            [self = shared_from_this(), run](ErrorOr<std::vector<MicHolder>> result) { self->scanned(run, result); });
    }

    void scanned(std::shared_ptr<Run> const& run, ErrorOr<std::vector<MicHolder>> const& scan)
    {
        ASSERT_ON_SEQUENCE(sequence);
        run->scanning = false;
        record(scan);
        if (!scan) {
            if (run->logged != scan.error().message) {
                log::warn(
                    "app_core::call_detection", "call detection: microphone probe failed: {}", scan.error().message);
                run->logged = scan.error().message;
            }
        } else {
            // A success forgets the logged failure, so the same message is logged again if it
            // returns later.
            run->logged.reset();
            // Only the change between no holder and some holder matters: if one application takes
            // over from another between two scans, the same call goes on.
            if (!scan->empty() && !run->open_call) {
                run->open_call = "native:" + std::to_string(++calls);
                auto holder = pick_call_holder(*scan);
                {
                    // The lock ends before emit runs, so a receiver may ask for a snapshot without
                    // deadlocking.
                    std::lock_guard lock(mutex);
                    open_call = run->open_call;
                    last_call_at = now_ms();
                    last_call_provider = holder.provider;
                }
                OrderedJson event;
                event["id"] = *run->open_call;
                event["provider"] = holder.provider;
                event["label"] = holder.label;
                run->emit("call-started", std::move(event));
            } else if (scan->empty() && run->open_call) {
                close_call(*run);
            }
        }
        // A stop during the scan is noticed here, and finish then closes the run's open call.
        if (!current(*run))
            return finish(run);
        // The run owns this timer and the core owns the run, so strong captures would form a cycle
        // that keeps them alive.
        run->pause = clock.start_timer(
            period,
            [weak_self = weak_from_this(), weak_run = std::weak_ptr<Run>(run)] {
                auto self = weak_self.lock();
                auto run = weak_run.lock();
                if (self && run)
                    self->scan(std::move(run));
            },
            sequence);
    }

    // Needs run.open_call to be set. The event's payload is the bare id, so it is sent before the
    // id is cleared.
    void close_call(Run& run)
    {
        {
            std::lock_guard lock(mutex);
            // A newer run's call is not ours to close.
            if (open_call == run.open_call)
                open_call.reset();
        }
        run.emit("call-ended", OrderedJson(*run.open_call));
        run.open_call.reset();
    }

    void finish(std::shared_ptr<Run> const& run)
    {
        ASSERT_ON_SEQUENCE(sequence);
        // From within the pause's own task this only marks it.
        run->pause.reset();
        if (run->open_call)
            close_call(*run);
        std::erase(runs, run);
    }

    // Ends the runs that a stop or a newer start made stale, unless a scan of theirs is
    // in flight: its completion ends them.
    void reap()
    {
        ASSERT_ON_SEQUENCE(sequence);
        // finish erases from runs, so the loop walks a copy, which also keeps each run alive while
        // it is finished.
        auto all = runs;
        for (auto& run : all) {
            if (!current(*run) && !run->scanning)
                finish(run);
        }
    }
};

static OrderedJson status_of(CallDetector::Core const&);

CallDetector::CallDetector(
    Runtime& runtime, Clock& clock, std::shared_ptr<MicrophoneSource> source, std::chrono::milliseconds period)
    : m_core(std::make_shared<Core>(runtime, clock, std::move(source), period))
{
}

CallDetector::~CallDetector() { stop(); }

void CallDetector::start(Emit emit)
{
    // While already running, a second start does nothing and its emit is dropped.
    if (m_core->running.exchange(true))
        return;
    auto run = std::make_shared<Run>();
    run->generation = ++m_core->generation;
    run->emit = std::move(emit);
    // Reaping first lets a stale pausing run send its call-ended before the new run can send a
    // call-started.
    m_core->sequence.post([core = m_core, run] {
        core->reap();
        core->begin(run);
    });
}

void CallDetector::stop()
{
    // Cleared before the task is posted, so reap sees the runs as stale.
    m_core->running = false;
    // A pausing run closes its call now rather than after its pause.
    m_core->sequence.post([core = m_core] { core->reap(); });
}

void CallDetector::probe(std::function<void(OrderedJson)> done)
{
    // The completion captures the core, not the detector, so a probe in flight survives the
    // detector's destruction.
    auto core = m_core;
    core->source->scan(
        core->runtime, core->sequence, [core, done = std::move(done)](ErrorOr<std::vector<MicHolder>> scan) {
            core->record(scan);
            if (!scan)
                log::warn(
                    "app_core::call_detection", "call detection: microphone probe failed: {}", scan.error().message);
            done(status_of(*core));
        });
}

OrderedJson CallDetector::snapshot() const { return status_of(*m_core); }

static OrderedJson status_of(CallDetector::Core const& core)
{
    OrderedJson status;
    {
        std::lock_guard lock(core.mutex);
        OrderedJson holders = OrderedJson::array();
        for (auto const& holder : core.holders) {
            OrderedJson entry;
            entry["label"] = holder.label;
            entry["provider"] = holder.provider;
            holders.push_back(std::move(entry));
        }
        // Reserves the first place for "running" in the ordered object; the real value is filled
        // in below, as the atomic flag needs no lock.
        status["running"] = false;
        status["supported"] = true;
        status["micInUse"] = core.mic_in_use;
        status["holders"] = std::move(holders);
        status["inCall"] = core.open_call.has_value();
        status["scannedAt"] = optional_json(core.scanned_at);
        status["lastError"] = optional_json(core.last_error);
        status["lastCallAt"] = optional_json(core.last_call_at);
        status["lastCallProvider"] = optional_json(core.last_call_provider);
    }
    status["running"] = core.running.load();
    return status;
}

std::shared_ptr<CallDetector> call_detector(shell::App& app)
{
    if (auto existing = app.state<CallDetector>())
        return existing;
    (void)app.manage(std::make_shared<CallDetector>(app.runtime(), app.clock(), make_sound_server_source()));
    // Reads the state back, so the caller gets the detector that the app holds.
    return app.state<CallDetector>();
}

void stop_call_detection(shell::App& app)
{
    // Looks the detector up without creating one, so stopping before first use does nothing.
    if (auto existing = app.state<CallDetector>())
        existing->stop();
}

namespace {

    Task<shell::CommandResult> probe_call_detection(shell::Arguments& arguments)
    {
        // This local shared pointer lives in the coroutine's frame and keeps the detector alive
        // until the probe answers.
        auto detector = call_detector(arguments.app());
        co_return co_await completion_of<OrderedJson>(
            [&](std::function<void(OrderedJson)> done) { detector->probe(std::move(done)); });
    }

} // namespace

void bind_call_detection_commands(shell::CommandSet& dispatcher)
{
    using shell::Arguments;
    using shell::CommandResult;
    MUST(dispatcher.bind("start_call_detection", [](Arguments& arguments) -> CommandResult {
        // Events are sent long after this command has returned, so the callback captures the app
        // and not the arguments; the app must outlive the runs.
        shell::App* app = &arguments.app();
        call_detector(*app)->start(
            [app](std::string const& event, OrderedJson payload) { app->emit(event, std::move(payload)); });
        return OrderedJson();
    }));
    MUST(dispatcher.bind("stop_call_detection", [](Arguments& arguments) -> CommandResult {
        stop_call_detection(arguments.app());
        return OrderedJson();
    }));
    MUST(dispatcher.bind("probe_call_detection", probe_call_detection));
    // Creates the detector if needed, so a status asked before any start still answers, with
    // "running" false.
    MUST(dispatcher.bind("call_detection_status",
        [](Arguments& arguments) -> CommandResult { return call_detector(arguments.app())->snapshot(); }));
}

} // namespace zephrin::call_detection
