#pragma once

#include "base/async/runtime.h"
#include "base/error.h"
#include "base/json/json.h"
#include "core/upload/batch_response.h"
#include "core/upload/upload_selection.h"

#include <chrono>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <vector>

namespace zephrin {
class Clock;
}

namespace zephrin::upload {

// Where an upload works and reports: the runtime and clock it waits on, the window's
// events, the desktop notification and the console lines. Copies share everything.
struct UploadEnvironment {
    Runtime* runtime = nullptr;
    Clock* clock = nullptr;
    std::function<void(std::string event, OrderedJson payload)> emit;
    std::function<void(std::string title, std::string body)> notify;
    PrintLine print;
    // Waits between attempts of one batch: 1 and then 2 of these.
    std::chrono::milliseconds retry_unit = std::chrono::seconds(1);
};

// Why a batch failed. Only a 413 reply, or a reply whose text says "too many files",
// asks for a smaller batch: the digits 413 elsewhere in a text do not.
// The Error::detail of a failed batch that asks for a smaller one: a 413, or a reply
// whose own words say "too many files".
inline constexpr unsigned char BATCH_TOO_MANY_FILES = 1;

using BatchResult = ErrorOr<BatchUploadOutcome>;

// The content type of a file part by the file's extension.
std::string mime_type_for_file_name(std::string_view name);
// "413 Payload Too Large"; "<unknown status code>" stands in for a phrase we lack.
std::string status_text(int status);
// An elapsed time as "1.5s", "12.3ms", "40µs" or "7ns".
std::string format_elapsed(std::chrono::nanoseconds);

// Sends one batch as a multipart POST to `server_url` + "/api/upload/batch", with up to
// three attempts for transient transport failures, and checks the answer. Emits the
// files' "upload-file-status" events. `done` runs once, on `reply_on`. Requests end
// early when `stop` is requested (the program exits).
void upload_batch(UploadEnvironment const&, std::string session_id, std::vector<BatchFile> files,
    std::string server_url, std::string collection, std::map<std::string, std::string> headers, uint64_t batch_number,
    std::stop_token stop, Sequence reply_on, std::function<void(BatchResult)> done);

// The "upload-file-status" payload.
OrderedJson file_status(std::string const& session_id, BatchFile const&, uint64_t total_bytes, std::string_view status,
    std::optional<std::string> message);

} // namespace zephrin::upload
