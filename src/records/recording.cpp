/*
 * Reads the platform's upload replies from raw text, fixing the record type for each reply.
 */
#include "records/recording.h"

namespace zephrin::records {

ErrorOr<UploadResponse> read_upload_response(std::string_view body) { return json::read_text<UploadResponse>(body); }

ErrorOr<TransferState> read_transfer_state(std::string_view body) { return json::read_text<TransferState>(body); }

} // namespace zephrin::records
