#pragma once

#include "base/error.h"
#include "base/json/json.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zephrin {
class Clock;
class Runtime;
}

// The hand-over of a finished recording to the appliance: a resumable, checksummed
// transfer in chunks (with the plain one-request upload as its fall-back), or the plain
// upload alone. An upload is a task on a sequence of its own: its requests wait on the
// runtime, its pauses and watches are timers of a Clock, and only its file work (the
// size, the checksum pass, a chunk's read) visits the blocking pool, so no thread waits
// for the appliance. The file is only ever read.
namespace zephrin::recordings {

inline constexpr char const* UPLOAD_CANCELLED_TEXT = "Invio sospeso. La copia locale è conservata.";

// The cancel flag of one upload. Thread-safe; only goes from clear to set. Setting it
// calls the upload's watcher once, on the setting thread, so the upload ends at once
// instead of noticing the flag at its next step.
class CancelFlag {
public:
    void set();
    bool is_set() const;
    // Called once when the flag is set; at once when it is set already. One watcher.
    void on_set(std::function<void()>);

private:
    mutable std::mutex m_mutex;
    bool m_set = false;
    std::function<void()> m_on_set;
};

// The running uploads by id. Thread-safe; an entry lives exactly as long as its upload.
class UploadRegistry {
public:
    static UploadRegistry& process();

    // "Invio già in corso" when an upload of that id runs.
    ErrorOr<std::shared_ptr<CancelFlag>> begin(std::string const& id);
    void end(std::string const& id);
    // An id that no upload runs under is ignored.
    void cancel(std::string const& id);

private:
    std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<CancelFlag>> m_uploads;
};

struct UploadArguments {
    std::string file_path;
    std::string server_url;
    std::map<std::string, std::string> auth_headers;
    std::string file_name;
    bool recording_upload = false;
    std::optional<std::string> upload_id;
};

// The waits and limits of an upload; tests shorten them.
struct UploadTimings {
    // The wait after failed attempt n is 2^n units.
    std::chrono::milliseconds retry_unit { 1000 };
    std::chrono::milliseconds tick { 1000 };
    std::chrono::milliseconds stall { 120000 };
    std::chrono::milliseconds answer_body { 30000 };
    std::chrono::milliseconds transfer_connect { 15000 };
    std::chrono::milliseconds transfer_request { 120000 };
};

// Where an upload reports: progress messages ({sentBytes, totalBytes, awaitingResponse})
// and its console lines.
struct UploadReporter {
    std::function<void(OrderedJson)> progress;
    std::function<void(std::string_view line)> print;
};

using UploadDone = std::function<void(ErrorOr<std::string>)>;

// Starts the whole upload (registry entry, checks, the chosen mode) and returns at
// once; `done` gets the URL or the user's text, exactly once, on the upload's own
// sequence, after the registry entry is gone. When the runtime shuts down first, the
// upload and `done` are dropped unanswered.
void upload_recording(Runtime&, Clock&, UploadArguments, UploadReporter, UploadDone, UploadTimings = {},
    UploadRegistry& = UploadRegistry::process());

// The pieces, for tests.
std::string upload_content_type(std::string_view file_name);
std::string sha256_hex(std::string_view bytes);
std::string random_uuid_v4();

} // namespace zephrin::recordings
