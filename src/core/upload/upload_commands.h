#pragma once

namespace zephrin::shell {
class CommandSet;
}

namespace zephrin::upload {

// Binds the batch upload commands: batch_upload_files, pause_upload, resume_upload,
// cancel_upload, get_upload_sessions and is_safe_to_leave.
void bind_upload_commands(shell::CommandSet&);

} // namespace zephrin::upload
