/*
 * Gives the application one clipboard, kept as managed state and looked up through the App. A
 * backend can put its own there with install_clipboard(). Without one, the first call of
 * clipboard() creates a clipboard in memory and registers two harness controls that work on that
 * same object. Later calls find the managed slot and return what it holds.
 */
#include "shell/clipboard.h"

#include "base/json/json.h"
#include "shell/app.h"

#include <mutex>

namespace zephrin::shell {

namespace {

    // The clipboard of a process without a desktop: it lives as long as the application.
    class MemoryClipboard final : public Clipboard {
    public:
        ErrorOr<std::optional<std::string>> read_text() override
        {
            std::lock_guard lock(m_mutex);
            return m_text;
        }
        // Text, picture and files replace each other: each writer sets its own field and empties
        // the other two under one lock, so no reader sees a mix of old and new content.
        ErrorOr<void> write_text(std::string text) override
        {
            std::lock_guard lock(m_mutex);
            m_text = std::move(text);
            m_image.reset();
            m_files.clear();
            return {};
        }
        ErrorOr<void> write_image(ClipboardImage image) override
        {
            std::lock_guard lock(m_mutex);
            m_image = std::move(image);
            m_text.reset();
            m_files.clear();
            return {};
        }
        ErrorOr<std::vector<std::string>> read_file_paths() override
        {
            std::lock_guard lock(m_mutex);
            return m_files;
        }
        // Not part of the Clipboard interface: only the "clipboard_set" control calls it. An empty
        // list leaves the clipboard holding nothing at all.
        void set_files(std::vector<std::string> files)
        {
            std::lock_guard lock(m_mutex);
            m_files = std::move(files);
            m_text.reset();
            m_image.reset();
        }

        // Gives the picture's byte count instead of its bytes, and null for whatever is absent. A
        // raw picture of 2 by 1 pixels reads as size 8, width 2, height 1; an encoded one has null
        // for both dimensions. Copied files are not reported.
        Json describe()
        {
            std::lock_guard lock(m_mutex);
            Json image = nullptr;
            if (m_image) {
                image = Json {
                    { "size", m_image->bytes.size() },
                    { "width", m_image->width ? Json(*m_image->width) : Json() },
                    { "height", m_image->height ? Json(*m_image->height) : Json() },
                };
            }
            return Json { { "text", m_text ? Json(*m_text) : Json() }, { "image", std::move(image) } };
        }

    private:
        // Guards the three fields below. It is not recursive, so a method that holds it must not
        // call another one that locks.
        std::mutex m_mutex;
        std::optional<std::string> m_text;
        std::optional<ClipboardImage> m_image;
        std::vector<std::string> m_files;
    };

    // The installed clipboard, as managed state.
    struct ClipboardSlot {
        std::shared_ptr<Clipboard> clipboard;
    };

} // namespace

void install_clipboard(App& app, std::shared_ptr<Clipboard> clipboard)
{
    app.manage(std::make_shared<ClipboardSlot>(ClipboardSlot { std::move(clipboard) }));
}

// The reference points into the managed slot, so it is good only as long as the application keeps
// that slot.
Clipboard& clipboard(App& app)
{
    if (auto slot = app.state<ClipboardSlot>())
        return *slot->clipboard;
    auto memory = std::make_shared<MemoryClipboard>();
    // The controls are added only when this slot was accepted, which ties them to the clipboard
    // the application really uses.
    if (app.manage(std::make_shared<ClipboardSlot>(ClipboardSlot { memory }))) {
        // The controls hold the clipboard weakly, so they don't prolong its life; once it is gone
        // they answer with an error.
        std::weak_ptr<MemoryClipboard> weak = memory;
        app.add_control("clipboard", [weak](Json const&) -> ErrorOr<Json> {
            auto self = weak.lock();
            if (!self)
                return make_error("no clipboard");
            return self->describe();
        });
        app.add_control("clipboard_set", [weak](Json const& arguments) -> ErrorOr<Json> {
            auto self = weak.lock();
            if (!self)
                return make_error("no clipboard");
            // A list of files wins over a text given in the same message. Entries that are not
            // texts are skipped.
            if (arguments.contains("files") && arguments["files"].is_array()) {
                std::vector<std::string> files;
                for (auto const& file : arguments["files"]) {
                    if (file.is_string())
                        files.push_back(file.get<std::string>());
                }
                self->set_files(std::move(files));
                return Json(nullptr);
            }
            // Without a "text" member this stores an empty text, which read_text() reports as a
            // text that is present, not as nothing.
            TRY(self->write_text(arguments.value("text", "")));
            return Json(nullptr);
        });
    }
    // Looked up again instead of using `memory`, so the caller gets the clipboard that is managed
    // even if this one was not accepted.
    return *app.state<ClipboardSlot>()->clipboard;
}

} // namespace zephrin::shell
