#pragma once

#include "base/error.h"
#include "base/json_record.h"
#include "core/upload/upload_sessions.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zephrin::upload {

// One file of a batch as it is sent.
struct BatchFile {
    std::string path;
    std::string name;
    std::string client_id;
    std::string relative_path;
    // The file's length when the batch was prepared; 0 when it could not be read.
    uint64_t size = 0;
};

struct ServerUploadedFile {
    std::optional<std::string> client_id;
    static constexpr auto json_record()
    {
        return json::record(
            "ServerUploadedFile", json::Absent::Null, json::field("client_id", &ServerUploadedFile::client_id));
    }
};

struct ServerRejectedFile {
    std::string filename;
    std::optional<std::string> client_id;
    std::optional<std::string> reason;
    std::optional<std::string> message;
    static constexpr auto json_record()
    {
        return json::record("ServerRejectedFile", json::Absent::Null,
            json::field("filename", &ServerRejectedFile::filename),
            json::field("client_id", &ServerRejectedFile::client_id),
            json::field("reason", &ServerRejectedFile::reason), json::field("message", &ServerRejectedFile::message));
    }
};

// The platform's answer to one batch.
struct ServerBatchUploadResponse {
    std::string status;
    std::optional<std::string> message;
    uint64_t accepted_files = 0;
    std::vector<ServerUploadedFile> file_metadata;
    std::vector<std::string> skipped_files;
    std::vector<ServerRejectedFile> rejected_files;
    static constexpr auto json_record()
    {
        return json::record("ServerBatchUploadResponse", json::Absent::Null,
            json::field("status", &ServerBatchUploadResponse::status),
            json::field("message", &ServerBatchUploadResponse::message),
            json::defaulted("accepted_files", &ServerBatchUploadResponse::accepted_files),
            json::defaulted("file_metadata", &ServerBatchUploadResponse::file_metadata),
            json::defaulted("skipped_files", &ServerBatchUploadResponse::skipped_files),
            json::defaulted("rejected_files", &ServerBatchUploadResponse::rejected_files))
            .min_array_length(2);
    }
};

// The checked answer to one batch.
struct BatchUploadOutcome {
    std::string message;
    std::vector<std::string> uploaded_client_ids;
    std::vector<RejectedFile> failed_files;
    uint64_t uploaded_count = 0;
    uint64_t failed_count = 0;
    bool all_accepted = false;
};

// Reads a reply body; the reader's error names the problem and its line and column.
ErrorOr<ServerBatchUploadResponse> read_batch_upload_response(std::string_view body);
// Checks the reply against what the batch sent; pure.
ErrorOr<BatchUploadOutcome> check_batch_upload_response(
    ServerBatchUploadResponse const&, std::vector<BatchFile> const& files);
std::string describe_unaccepted_file(ServerBatchUploadResponse const&, BatchFile const&);

} // namespace zephrin::upload
