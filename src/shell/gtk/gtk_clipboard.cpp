/*
 * Serves the application's clipboard interface from GTK's clipboard: text both ways, images in and
 * file paths out. Each method packs its work into a lambda and returns what App::run_on_ui gives
 * back, so GTK is touched only inside those lambdas. A write sets the content and then stores it;
 * a read copies GTK's allocations into C++ values and frees them.
 */
#include "shell/gtk/gtk_clipboard.h"

#include "shell/app.h"

#include <gtk/gtk.h>

namespace zephrin::shell {

namespace {

    class GtkClipboard final : public Clipboard {
    public:
        explicit GtkClipboard(App& app)
            : m_app(app)
        {
        }

        ErrorOr<std::optional<std::string>> read_text() override
        {
            return m_app.run_on_ui([]() -> ErrorOr<std::optional<std::string>> {
                ::GtkClipboard* board = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
                // Waiting for the text runs the main loop inside this call, so other events can be
                // handled before it returns. Null means there is no text, which gives an empty
                // optional and not an error.
                gchar* text = gtk_clipboard_wait_for_text(board);
                if (!text)
                    return std::optional<std::string> {};
                std::string copy(text);
                g_free(text);
                return std::optional<std::string>(std::move(copy));
            });
        }

        ErrorOr<void> write_text(std::string text) override
        {
            return m_app.run_on_ui([text = std::move(text)]() -> ErrorOr<void> {
                ::GtkClipboard* board = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
                gtk_clipboard_set_text(board, text.data(), static_cast<gint>(text.size()));
                // Offers the content to the desktop's clipboard manager, if there is one, so that
                // it can outlive the program.
                gtk_clipboard_store(board);
                return {};
            });
        }

        ErrorOr<void> write_image(ClipboardImage image) override
        {
            return m_app.run_on_ui([image = std::move(image)]() -> ErrorOr<void> {
                GdkPixbuf* pixbuf = nullptr;
                // With both sizes the bytes are raw RGBA pixels of 8 bits a channel, so a row
                // takes width * 4 bytes, 400 for a width of 100. Otherwise they are an encoded
                // image, whose format the loader detects.
                if (image.width && image.height) {
                    GBytes* bytes = g_bytes_new(image.bytes.data(), image.bytes.size());
                    pixbuf
                        = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(*image.width),
                            static_cast<int>(*image.height), static_cast<int>(*image.width) * 4);
                    g_bytes_unref(bytes);
                } else {
                    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
                    GError* error = nullptr;
                    if (gdk_pixbuf_loader_write(loader, image.bytes.data(), image.bytes.size(), &error)
                        && gdk_pixbuf_loader_close(loader, &error)) {
                        // The loader owns this pixbuf; the extra reference keeps it past the
                        // loader's release below.
                        pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
                        if (pixbuf)
                            g_object_ref(pixbuf);
                    } else {
                        // A loader has to be closed before it is released, even after a failed
                        // write. Null is passed because error may already be set.
                        gdk_pixbuf_loader_close(loader, nullptr);
                    }
                    if (error)
                        g_error_free(error);
                    g_object_unref(loader);
                }
                if (!pixbuf)
                    return make_error("the image could not be read");
                ::GtkClipboard* board = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
                gtk_clipboard_set_image(board, pixbuf);
                gtk_clipboard_store(board);
                g_object_unref(pixbuf);
                return {};
            });
        }

        ErrorOr<std::vector<std::string>> read_file_paths() override
        {
            return m_app.run_on_ui([]() -> ErrorOr<std::vector<std::string>> {
                ::GtkClipboard* board = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
                std::vector<std::string> paths;
                // Only a file list is asked for; text on the clipboard gives none.
                if (!gtk_clipboard_wait_is_uris_available(board))
                    return paths;
                gchar** uris = gtk_clipboard_wait_for_uris(board);
                // The list ends with a null entry, and can itself be null if the content changed
                // after the check above.
                for (gchar** uri = uris; uri && *uri; ++uri) {
                    // Only local files have a path; other addresses are passed over.
                    if (gchar* path = g_filename_from_uri(*uri, nullptr, nullptr)) {
                        paths.emplace_back(path);
                        g_free(path);
                    }
                }
                g_strfreev(uris);
                return paths;
            });
        }

    private:
        App& m_app;
    };

} // namespace

std::shared_ptr<Clipboard> make_gtk_clipboard(App& app) { return std::make_shared<GtkClipboard>(app); }

} // namespace zephrin::shell
