#pragma once

#include "base/error.h"
#include "base/json.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

// The hand-over of a finished recording to the appliance: a resumable, checksummed
// transfer in chunks (with the plain one-request upload as its fall-back), or the plain
// upload alone. An upload runs on the thread that calls `upload_recording` (the
// blocking pool) and blocks it until the end; it waits only on the network, with time
// limits, and on its cancel flag. The file is only ever read.
namespace zephrin::recordings {

inline constexpr char const* UPLOAD_CANCELLED_TEXT = "Invio sospeso. La copia locale è conservata.";

// The cancel flag of one upload. Setting it wakes every wait of the upload at once and
// stops its request in flight. Thread-safe; only goes from clear to set.
class CancelFlag {
public:
    void set();
    bool is_set() const;
    // Waits up to `delay`; true when the flag is (or becomes) set.
    bool wait_for(std::chrono::steady_clock::duration delay) const;
    std::stop_token token() const { return m_stop.get_token(); }

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    bool m_set = false;
    std::stop_source m_stop;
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

// The whole upload: registry entry, checks, the chosen mode. The URL or the user's text.
ErrorOr<std::string> upload_recording(UploadArguments const&, UploadReporter const&, UploadTimings const& = {},
    UploadRegistry& = UploadRegistry::process());

// The pieces, for tests.
std::string upload_content_type(std::string_view file_name);
std::string sha256_hex(std::string_view bytes);
std::string random_uuid_v4();
bool is_transient_transport_error(Error const&);

// How the resumable transfer ended.
struct TransferOutcome {
    enum class Kind {
        Uploaded,
        Unsupported,
        Failed,
    };
    Kind kind;
    // The URL when uploaded, the error text when failed.
    std::string text;
};

TransferOutcome transfer_recording_resumable(
    UploadArguments const&, CancelFlag const&, UploadReporter const&, UploadTimings const&);
ErrorOr<std::string> upload_recording_plain(
    UploadArguments const&, uint64_t file_size, CancelFlag const&, UploadReporter const&, UploadTimings const&);

} // namespace zephrin::recordings
