/*
 * Parses a batch upload's reply body through the ServerBatchUploadResponse field table.
 */
#include "records/upload.h"

namespace zephrin::records {

ErrorOr<ServerBatchUploadResponse> read_batch_upload_response(std::string_view body)
{
    return json::read_text<ServerBatchUploadResponse>(body);
}

} // namespace zephrin::records
