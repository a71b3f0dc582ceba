#pragma once

#include "base/error.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zephrin::shell {

class App;

// A picture for the clipboard: encoded file bytes (PNG, JPEG, ...) or raw RGBA pixels
// with their size.
struct ClipboardImage {
    std::vector<uint8_t> bytes;
    // Set for raw RGBA pixels (4 bytes a pixel), absent for encoded bytes.
    std::optional<uint32_t> width;
    std::optional<uint32_t> height;
};

// The desktop's clipboard. Any thread: a desktop implementation does its work on the
// UI thread.
class Clipboard {
public:
    virtual ~Clipboard() = default;
    // Nothing when the clipboard holds no text.
    virtual ErrorOr<std::optional<std::string>> read_text() = 0;
    virtual ErrorOr<void> write_text(std::string text) = 0;
    virtual ErrorOr<void> write_image(ClipboardImage) = 0;
    // The local paths of the files a file manager copied (its text/uri-list), in their
    // order; empty when it holds none.
    virtual ErrorOr<std::vector<std::string>> read_file_paths() { return std::vector<std::string> {}; }
};

// A backend with a real clipboard installs it as the application's; otherwise the
// application gets one in memory, which the harness reads and fills through the
// controls "clipboard" (its text and picture) and "clipboard_set" {text} or {files}
// (a list of copied paths).
void install_clipboard(App&, std::shared_ptr<Clipboard>);
Clipboard& clipboard(App&);

} // namespace zephrin::shell
