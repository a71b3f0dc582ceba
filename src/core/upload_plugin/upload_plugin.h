#pragma once

#include "shell/plugin.h"

namespace zephrin::upload_plugin {

// The "upload" plug-in: moves one file over HTTP with the program's HTTP client.
//   upload {url, filePath, headers?, onProgress?}   sends the file as the body of a
//       POST and answers with the response's text;
//   download {url, filePath, headers?, body?, onProgress?}  writes the response body
//       to the file (through a temporary file beside it, renamed at the end, so a
//       failed download never leaves a torn file).
// Progress goes to the page's channel as {progress, progressTotal, total,
// transferSpeed}. A status outside 200-299 is a failure. Work runs on the blocking pool.
//
// The file's path is judged by the file-system scope, as the "fs" plug-in judges its
// own: the call's path entries when its grant has any, else the scope the calling page's
// fs read_file (upload) or write_file (download) would get; files and folders picked in
// a dialog are admitted. A path with a NUL, a relative path, or one whose links lead
// out of the scope is refused with "forbidden path: <path>". The file used is the one
// judged: the path with its links resolved (the last component's too), checked again
// through the open descriptor. An upload sends regular files only.
class UploadPlugin final : public shell::Plugin {
public:
    UploadPlugin();
    std::string_view name() const override { return "upload"; }
    shell::CommandSet const& commands() const override { return m_commands; }

private:
    shell::CommandSet m_commands;
};

} // namespace zephrin::upload_plugin
