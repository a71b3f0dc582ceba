#pragma once

#include "base/async/clock.h"
#include "base/async/runtime.h"
#include "base/error.h"
#include "base/json/json.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zephrin::shell {
class App;
class CommandSet;
}

// Call detection from microphone use: while it runs, the detector asks a source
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

// Who holds the microphone now. A scan answers through its completion, so a source
// that asks a child or a service holds no thread while it waits.
class MicrophoneSource {
public:
    using ScanDone = std::function<void(ErrorOr<std::vector<MicHolder>>)>;
    virtual ~MicrophoneSource() = default;
    // `done` gets the holders or the failure on `reply_on`, exactly once unless the
    // runtime shuts down first.
    virtual void scan(Runtime&, Sequence reply_on, ScanDone done) = 0;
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

// The detector and its shared state. Runtime work owned by the detector: each start
// begins a run that asks the source (a child's run awaited on the runtime) and then
// pauses for the period on a timer of the clock, all on the detector's sequence; a
// stop ends the run at once when it is pausing, or when its scan in flight completes,
// and closes the run's open call. Nothing waits on a thread. Members may be called
// from any thread. A run ends with the runtime: its work goes when the runtime stops.
class CallDetector {
public:
    using Emit = std::function<void(std::string const& event, OrderedJson payload)>;

    CallDetector(Runtime&, Clock&, std::shared_ptr<MicrophoneSource>,
        std::chrono::milliseconds period = std::chrono::seconds(3));
    ~CallDetector();
    CallDetector(CallDetector const&) = delete;
    CallDetector& operator=(CallDetector const&) = delete;

    void start(Emit);
    void stop();
    // One scan now, recorded; opens or closes no call. `done` gets the status then, on
    // the detector's sequence.
    void probe(std::function<void(OrderedJson)> done);
    OrderedJson snapshot() const;

    struct Core;

private:
    std::shared_ptr<Core> m_core;
};

// The application's detector over the sound server, made on first use (managed state).
std::shared_ptr<CallDetector> call_detector(shell::App&);
// Stops the application's detector, if one was made: its open call is closed.
void stop_call_detection(shell::App&);

void bind_call_detection_commands(shell::CommandSet&);

} // namespace zephrin::call_detection
