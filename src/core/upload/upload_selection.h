#pragma once

#include "base/error.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zephrin::upload {

// One file of a new upload session: where it is read from, and the name ("/"
// separated) under which the platform files it.
struct PreparedUploadFile {
    std::string path;
    std::string relative_path;
    bool operator==(PreparedUploadFile const&) const = default;
};

using PrintLine = std::function<void(std::string_view)>;

// Expands the selected files and folders into the files of an upload session: folders
// depth first, entries in code-point order of their names, symbolic links skipped and
// never followed. Blocking; the first failure ends it with its text. Any thread that may
// wait on the disk (the command runs on the blocking pool), never the UI thread or a
// strand; `print` is called on the same thread, before it returns.
ErrorOr<std::vector<PreparedUploadFile>> prepare_upload_selection(
    std::vector<std::string> const& paths, PrintLine const& print);

} // namespace zephrin::upload
