/* The reference for bench/startup_to_ready.py: the least a WebKitGTK 4.1 program does
 * to show a page of its own. One GtkWindow holding one WebKitWebView that loads a page
 * from a custom URI scheme (as the program serves its interface); once the page has
 * loaded, it posts "frontend-ready" through a script message handler, and the native
 * side shows the window and writes the same protocol line the program writes:
 *
 *     {"event":"frontend-ready","window":"main","payload":null}
 *
 * to file descriptor 3 when it is open, otherwise to standard output. The program then
 * runs until its standard input ends, so the benchmark ends both the same way.
 *
 *     bare_window [--transparent] [FOLDER]
 *
 * Given a folder, it shows that folder's index.html instead, with the files the page
 * asks for, so that it can show the program's own start page (ui/): the same markup,
 * style sheet and script, laid out and run alike. That page talks to the program
 * through window.zephrin; here a script of a few lines stands in for it, answering the
 * page's two questions itself and posting its ready signal to the native side like the
 * built-in page.
 *
 * --transparent makes the window as the program makes its main window, whose
 * configuration asks for a transparent one: an RGBA visual, a clear page background,
 * and the native window made when the window is, not when it is first shown. An X
 * server maps such a window markedly later than an opaque one (it composites it
 * itself when no compositing manager does).
 *
 *     cc -O2 bare_window.c -o bare_window $(pkg-config --cflags --libs webkit2gtk-4.1)
 */

#include <fcntl.h>
#include <gtk/gtk.h>
#include <string.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

static char const PAGE[] = "<!doctype html>\n"
                           "<html><head><meta charset=\"utf-8\"><title>Bare</title></head>\n"
                           "<body><p id=\"status\">Starting…</p>\n"
                           "<script>\n"
                           "window.addEventListener('load', function () {\n"
                           "  document.getElementById('status').textContent = 'Ready';\n"
                           "  window.webkit.messageHandlers.bare.postMessage('frontend-ready');\n"
                           "}, { once: true });\n"
                           "</script></body></html>\n";

/* What the program's page finds in window.zephrin, reduced to what its start page asks. */
static char const STAND_IN[] = "window.zephrin = {\n"
                               "  invoke: function (command) {\n"
                               "    return Promise.resolve(command === 'plugin:app|version' ? '0' : 'Bare');\n"
                               "  },\n"
                               "  emit: function (event) {\n"
                               "    window.webkit.messageHandlers.bare.postMessage(event);\n"
                               "    return Promise.resolve(null);\n"
                               "  }\n"
                               "};\n";

static GtkWidget* s_window;
static int s_output = STDOUT_FILENO;
static char const* s_folder;

static char const* content_type(char const* path)
{
    if (g_str_has_suffix(path, ".css"))
        return "text/css";
    if (g_str_has_suffix(path, ".js"))
        return "text/javascript";
    return "text/html";
}

static void serve_page(WebKitURISchemeRequest* request, gpointer data)
{
    (void)data;
    char const* path = webkit_uri_scheme_request_get_path(request);
    gchar* contents = NULL;
    gsize size = sizeof PAGE - 1;
    if (s_folder) {
        /* The page's own files only: no "..", nothing outside the folder. */
        gchar* file = strstr(path, "..") ? NULL : g_build_filename(s_folder, path, NULL);
        gboolean found = file && g_file_get_contents(file, &contents, &size, NULL);
        g_free(file);
        if (!found) {
            GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
    }
    GInputStream* body = contents ? g_memory_input_stream_new_from_data(contents, (gssize)size, g_free)
                                  : g_memory_input_stream_new_from_data(PAGE, sizeof PAGE - 1, NULL);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, (gint64)size);
    webkit_uri_scheme_response_set_content_type(response, s_folder ? content_type(path) : "text/html");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", "default-src 'self' 'unsafe-inline'");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(body);
}

static void on_message(WebKitUserContentManager* content, WebKitJavascriptResult* result, gpointer data)
{
    (void)content;
    (void)result;
    (void)data;
    gtk_widget_show(s_window);
    static char const LINE[] = "{\"event\":\"frontend-ready\",\"window\":\"main\",\"payload\":null}\n";
    ssize_t written = write(s_output, LINE, sizeof LINE - 1);
    (void)written;
}

static gboolean on_input(GIOChannel* channel, GIOCondition condition, gpointer data)
{
    (void)condition;
    (void)data;
    char buffer[4096];
    gsize count = 0;
    GIOStatus status = g_io_channel_read_chars(channel, buffer, sizeof buffer, &count, NULL);
    if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

/* WebKit draws nothing through DMA-BUF without a GPU render node (Xvfb, a virtual
 * machine); the program makes the same choice before it starts GTK. */
static void choose_web_renderer(void)
{
    if (g_getenv("WEBKIT_DISABLE_DMABUF_RENDERER"))
        return;
    GDir* devices = g_dir_open("/dev/dri", 0, NULL);
    if (devices) {
        char const* name;
        while ((name = g_dir_read_name(devices))) {
            if (g_str_has_prefix(name, "renderD")) {
                g_dir_close(devices);
                return;
            }
        }
        g_dir_close(devices);
    }
    g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
}

int main(int argc, char** argv)
{
    if (fcntl(3, F_GETFD) != -1)
        s_output = 3;
    choose_web_renderer();
    gtk_init(&argc, &argv);
    gboolean transparent = FALSE;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--transparent") == 0)
            transparent = TRUE;
        else
            s_folder = argv[i];
    }

    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, "bare", serve_page, NULL, NULL);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "bare");

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler(content, "bare");
    if (s_folder) {
        WebKitUserScript* stand_in = webkit_user_script_new(
            STAND_IN, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
        webkit_user_content_manager_add_script(content, stand_in);
        webkit_user_script_unref(stand_in);
    }
    g_signal_connect(content, "script-message-received::bare", G_CALLBACK(on_message), NULL);
    GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);

    s_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(s_window), "Bare");
    /* The program's main window: 1000 x 1500, without decorations. */
    gtk_window_set_default_size(GTK_WINDOW(s_window), 1000, 1500);
    gtk_window_set_decorated(GTK_WINDOW(s_window), FALSE);
    if (transparent) {
        GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(s_window));
        if (visual)
            gtk_widget_set_visual(s_window, visual);
        gtk_widget_set_app_paintable(s_window, TRUE);
        GdkRGBA clear = { 0, 0, 0, 0 };
        webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &clear);
    }
    gtk_container_add(GTK_CONTAINER(s_window), view);
    gtk_widget_show(view);
    g_signal_connect(s_window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    if (transparent)
        gtk_widget_realize(s_window);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://localhost/index.html");

    GIOChannel* input = g_io_channel_unix_new(STDIN_FILENO);
    g_io_channel_set_encoding(input, NULL, NULL);
    g_io_add_watch(input, G_IO_IN | G_IO_HUP | G_IO_ERR, on_input, NULL);

    gtk_main();
    g_io_channel_unref(input);
    return 0;
}
