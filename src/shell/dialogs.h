#pragma once

#include "base/error.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zephrin::shell {

class App;

struct FileFilter {
    std::string name;
    // Without the dot: "png", "txt"; "*" admits every file.
    std::vector<std::string> extensions;
};

struct FileDialogOptions {
    enum class Kind {
        OpenFile,
        OpenFolder,
        Save,
    };
    enum class Selection {
        Single,
        Multiple,
    };
    Kind kind = Kind::OpenFile;
    Selection selection = Selection::Single;
    std::string title;
    // A folder to start in, or for a save dialog also a file path or name to propose.
    std::optional<std::filesystem::path> default_path;
    std::vector<FileFilter> filters;
    // The label of the window the dialog belongs to; none for a free-standing dialog.
    std::optional<std::string> parent_window;
};

struct MessageDialogOptions {
    enum class Kind {
        Info,
        Warning,
        Error,
    };
    Kind kind = Kind::Info;
    std::string title;
    std::string message;
    // Button labels, the first one the default; empty gives one "Ok" button.
    std::vector<std::string> buttons;
    std::optional<std::string> parent_window;
};

// The chosen paths, or nothing when the user cancelled.
using FileDialogAnswer = ErrorOr<std::optional<std::vector<std::filesystem::path>>>;
// The label of the chosen button, or nothing when the dialog was dismissed.
using MessageDialogAnswer = ErrorOr<std::optional<std::string>>;

// Native dialogs (the GTK file chooser on the desktop backend; scripted answers in the
// harness). Both calls return at once; the answer arrives exactly once, on the UI thread
// or, in the harness, before the call returns.
class DialogHost {
public:
    virtual ~DialogHost() = default;
    virtual void pick_files(App&, FileDialogOptions, std::function<void(FileDialogAnswer)>) = 0;
    virtual void show_message(App&, MessageDialogOptions, std::function<void(MessageDialogAnswer)>) = 0;
};

// The dialogs of the application's backend.
DialogHost& dialogs(App&);

} // namespace zephrin::shell
