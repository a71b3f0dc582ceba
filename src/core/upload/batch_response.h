#pragma once

#include "base/error.h"
#include "core/upload/upload_sessions.h"
#include "records/upload.h"

#include <cstdint>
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

// The checked answer to one batch.
struct BatchUploadOutcome {
    std::string message;
    std::vector<std::string> uploaded_client_ids;
    std::vector<records::RejectedFile> failed_files;
    uint64_t uploaded_count = 0;
    uint64_t failed_count = 0;
    bool all_accepted = false;
};

// Checks the platform's reply (read by records::read_batch_upload_response) against what
// the batch sent; pure.
ErrorOr<BatchUploadOutcome> check_batch_upload_response(
    records::ServerBatchUploadResponse const&, std::vector<BatchFile> const& files);
std::string describe_unaccepted_file(records::ServerBatchUploadResponse const&, BatchFile const&);

} // namespace zephrin::upload
