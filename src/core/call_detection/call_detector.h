#pragma once

#include "base/error.h"
#include "base/json.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zephrin::bridge {
class Dispatcher;
}

// Call detection from microphone use: while it runs, a detector thread asks a source
// which applications record from the microphone, once at start and then after each
// pause; a call starts when some application begins to hold the microphone and ends
// when none does. Known meeting applications are named by their provider; every other
// holder counts as "generic".
namespace zephrin::call_detection {

struct MicHolder {
    std::string label;
    std::string provider;
    bool operator==(MicHolder const&) const = default;
};

// Who holds the microphone now. Implementations block (they may run a child) and are
// called from the detector thread and from probes, one call at a time per caller.
class MicrophoneSource {
public:
    virtual ~MicrophoneSource() = default;
    virtual ErrorOr<std::vector<MicHolder>> scan() = 0;
};

// The desktop's sound server: the recording streams that `pactl list source-outputs`
// reports, by application; none where pactl is missing.
std::unique_ptr<MicrophoneSource> make_sound_server_source();

// "zoom", "teams", "webex", "slack", "discord" or "generic", from a lower-cased name.
std::string provider_of(std::string_view name);
// The label and provider of a consent-store style key name ("C:#Program Files#Zoom#bin#Zoom.exe").
MicHolder holder_from_key_name(std::string_view key);
// The holder that names a call: the first known provider, else the first holder.
MicHolder pick_call_holder(std::vector<MicHolder> const&);

// Milliseconds since 1970 (UTC).
uint64_t now_ms();

// The detector and its shared state. Thread-safe. Owns its threads: a stopped thread
// ends at its next wake (which a stop brings forward) and is joined by the next start
// or by the destructor.
class CallDetector {
public:
    using Emit = std::function<void(std::string const& event, OrderedJson payload)>;

    CallDetector(std::shared_ptr<MicrophoneSource>, std::chrono::milliseconds period = std::chrono::seconds(3));
    ~CallDetector();

    static CallDetector& process();

    void start(Emit);
    void stop();
    // Stops and waits for every thread it started; the program's exit calls it, so no
    // thread is left to emit into an application that is going away.
    void stop_and_join();
    // One scan now, recorded; opens or closes no call.
    OrderedJson probe();
    OrderedJson snapshot() const;

private:
    void loop(Emit, uint64_t generation);
    void record(ErrorOr<std::vector<MicHolder>> const&);
    bool current(uint64_t generation) const;

    std::shared_ptr<MicrophoneSource> m_source;
    std::chrono::milliseconds m_period;

    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::optional<uint64_t> m_scanned_at;
    std::vector<MicHolder> m_holders;
    bool m_mic_in_use = false;
    std::optional<std::string> m_last_error;
    // The open call's id; only the thread that opened it may close it.
    std::optional<std::string> m_open_call;
    std::optional<uint64_t> m_last_call_at;
    std::optional<std::string> m_last_call_provider;

    std::atomic<bool> m_running { false };
    std::atomic<uint64_t> m_generation { 0 };
    // Call numbers run on across threads, so a restart never repeats an id.
    std::atomic<uint64_t> m_calls { 0 };
    std::mutex m_threads_mutex;
    std::vector<std::thread> m_threads;
};

void bind_call_detection_commands(bridge::Dispatcher&);

} // namespace zephrin::call_detection
