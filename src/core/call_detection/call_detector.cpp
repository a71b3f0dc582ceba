#include "core/call_detection/call_detector.h"

#include "base/ascii.h"
#include "base/log.h"
#include "base/process.h"
#include "bridge/dispatcher.h"
#include "shell/app.h"

#include <algorithm>
#include <system_error>

namespace zephrin::call_detection {

namespace {

    OrderedJson optional_json(auto const& value) { return value ? OrderedJson(*value) : OrderedJson(); }

    // `pactl list source-outputs`: blocks of "Source Output #N" with a Properties list of
    // `key = "value"` lines; each block is one recording stream of an application.
    class SoundServerSource final : public MicrophoneSource {
    public:
        ErrorOr<std::vector<MicHolder>> scan() override
        {
            process::RunOptions options;
            options.spawn.program = "pactl";
            options.spawn.arguments = { "list", "source-outputs" };
            options.spawn.environment.push_back({ "LC_ALL", "C" });
            options.timeout = std::chrono::seconds(2);
            options.stdout_limit = 1024 * 1024;
            auto output = process::run(options);
            // No sound server tools: nobody can be seen holding the microphone.
            if (!output)
                return std::vector<MicHolder> {};
            if (output->ending != process::Output::Ending::Completed || output->status.code != 0)
                return make_error("pactl list source-outputs failed: " + std::string(ascii::trim(output->stderr_text)));
            return holders_of(output->stdout_text);
        }

        static std::vector<MicHolder> holders_of(std::string_view text)
        {
            std::vector<MicHolder> holders;
            std::string binary;
            std::string name;
            auto flush = [&] {
                if (!binary.empty() || !name.empty()) {
                    MicHolder holder { name.empty() ? binary : name,
                        provider_of(ascii::to_lower(binary + " " + name)) };
                    if (std::find(holders.begin(), holders.end(), holder) == holders.end())
                        holders.push_back(std::move(holder));
                }
                binary.clear();
                name.clear();
            };
            while (!text.empty()) {
                auto end = text.find('\n');
                auto line = ascii::trim(text.substr(0, end));
                text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
                if (line.starts_with("Source Output #")) {
                    flush();
                    continue;
                }
                auto equals = line.find(" = \"");
                if (equals == std::string_view::npos || !line.ends_with('"'))
                    continue;
                auto key = line.substr(0, equals);
                auto value = line.substr(equals + 4, line.size() - equals - 5);
                if (key == "application.process.binary")
                    binary = value;
                else if (key == "application.name")
                    name = value;
            }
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
    static constexpr Rule RULES[] = { { "zoom", "zoom" }, { "teams", "teams" }, { "webex", "webex" },
        { "ciscocollab", "webex" }, { "atmgr", "webex" }, { "slack", "slack" }, { "discord", "discord" } };
    for (auto const& rule : RULES) {
        if (name.find(rule.needle) != std::string_view::npos)
            return rule.provider;
    }
    return "generic";
}

MicHolder holder_from_key_name(std::string_view key)
{
    std::string label;
    if (auto hash = key.rfind('#'); hash != std::string_view::npos) {
        label = key.substr(hash + 1);
        if (ascii::to_lower(label).ends_with(".exe"))
            label.resize(label.size() - 4);
    } else {
        label = key.substr(0, key.find('_'));
    }
    return { std::move(label), provider_of(ascii::to_lower(key)) };
}

MicHolder pick_call_holder(std::vector<MicHolder> const& holders)
{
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
    return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

CallDetector::CallDetector(std::shared_ptr<MicrophoneSource> source, std::chrono::milliseconds period)
    : m_source(std::move(source))
    , m_period(period)
{
}

CallDetector::~CallDetector() { stop_and_join(); }

void CallDetector::stop_and_join()
{
    stop();
    std::lock_guard lock(m_threads_mutex);
    for (auto& thread : m_threads) {
        if (thread.joinable())
            thread.join();
    }
    m_threads.clear();
}

CallDetector& CallDetector::process()
{
    // Lives as long as the process, with the threads it started.
    static CallDetector* detector = new CallDetector(make_sound_server_source());
    return *detector;
}

void CallDetector::start(Emit emit)
{
    if (m_running.exchange(true))
        return;
    uint64_t generation = ++m_generation;
    try {
        std::lock_guard lock(m_threads_mutex);
        m_threads.emplace_back([this, emit = std::move(emit), generation] { loop(emit, generation); });
    } catch (std::system_error const& error) {
        log::warn("app_core::call_detection", "call detection: cannot start: {}", error.what());
        m_running = false;
    }
}

void CallDetector::stop()
{
    m_running = false;
    // Wakes a sleeping thread so it closes its call now rather than after its pause.
    std::lock_guard lock(m_mutex);
    m_wake.notify_all();
}

bool CallDetector::current(uint64_t generation) const { return m_running && m_generation == generation; }

void CallDetector::record(ErrorOr<std::vector<MicHolder>> const& scan)
{
    std::lock_guard lock(m_mutex);
    m_scanned_at = now_ms();
    if (scan) {
        m_holders = *scan;
        m_mic_in_use = !scan->empty();
        m_last_error.reset();
    } else {
        m_last_error = scan.error().message;
    }
}

void CallDetector::loop(Emit emit, uint64_t generation)
{
    std::optional<std::string> logged;
    std::optional<std::string> open_call;
    auto close_call = [&] {
        {
            std::lock_guard lock(m_mutex);
            // A newer thread's call is not ours to close.
            if (m_open_call == open_call)
                m_open_call.reset();
        }
        emit("call-ended", OrderedJson(*open_call));
        open_call.reset();
    };
    while (current(generation)) {
        auto scan = m_source->scan();
        record(scan);
        if (!scan) {
            if (logged != scan.error().message) {
                log::warn(
                    "app_core::call_detection", "call detection: microphone probe failed: {}", scan.error().message);
                logged = scan.error().message;
            }
        } else {
            logged.reset();
            if (!scan->empty() && !open_call) {
                open_call = "native:" + std::to_string(++m_calls);
                auto holder = pick_call_holder(*scan);
                {
                    std::lock_guard lock(m_mutex);
                    m_open_call = open_call;
                    m_last_call_at = now_ms();
                    m_last_call_provider = holder.provider;
                }
                OrderedJson event;
                event["id"] = *open_call;
                event["provider"] = holder.provider;
                event["label"] = holder.label;
                emit("call-started", std::move(event));
            } else if (scan->empty() && open_call) {
                close_call();
            }
        }
        std::unique_lock lock(m_mutex);
        m_wake.wait_for(lock, m_period, [&] { return !current(generation); });
    }
    if (open_call)
        close_call();
}

OrderedJson CallDetector::probe()
{
    auto scan = m_source->scan();
    record(scan);
    if (!scan)
        log::warn("app_core::call_detection", "call detection: microphone probe failed: {}", scan.error().message);
    return snapshot();
}

OrderedJson CallDetector::snapshot() const
{
    OrderedJson status;
    {
        std::lock_guard lock(m_mutex);
        OrderedJson holders = OrderedJson::array();
        for (auto const& holder : m_holders) {
            OrderedJson entry;
            entry["label"] = holder.label;
            entry["provider"] = holder.provider;
            holders.push_back(std::move(entry));
        }
        status["running"] = false;
        status["supported"] = true;
        status["micInUse"] = m_mic_in_use;
        status["holders"] = std::move(holders);
        status["inCall"] = m_open_call.has_value();
        status["scannedAt"] = optional_json(m_scanned_at);
        status["lastError"] = optional_json(m_last_error);
        status["lastCallAt"] = optional_json(m_last_call_at);
        status["lastCallProvider"] = optional_json(m_last_call_provider);
    }
    status["running"] = m_running.load();
    return status;
}

void bind_call_detection_commands(bridge::Dispatcher& dispatcher)
{
    using bridge::Arguments;
    using bridge::CommandResult;
    MUST(dispatcher.bind("start_call_detection", [](Arguments& arguments) -> CommandResult {
        shell::App* app = &arguments.app();
        CallDetector::process().start(
            [app](std::string const& event, OrderedJson payload) { app->emit(event, std::move(payload)); });
        return OrderedJson();
    }));
    MUST(dispatcher.bind("stop_call_detection", [](Arguments&) -> CommandResult {
        CallDetector::process().stop();
        return OrderedJson();
    }));
    MUST(dispatcher.bind(
        "probe_call_detection", [](Arguments&) -> CommandResult { return CallDetector::process().probe(); }));
    MUST(dispatcher.bind(
        "call_detection_status", [](Arguments&) -> CommandResult { return CallDetector::process().snapshot(); }));
}

} // namespace zephrin::call_detection
