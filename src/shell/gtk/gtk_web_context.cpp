// The web context the windows share: the program's own origin and the local-file
// protocol as URI schemes, the network proxy, and downloads. UI thread, apart from the
// asset reads it hands to the runtime's blocking pool.

#include "shell/gtk/gtk_backend_impl.h"

#include "base/files/paths.h"
#include "base/log.h"
#include "shell/app.h"
#include "shell/asset_media_server.h"
#include "shell/asset_protocol.h"
#include "shell/assets.h"
#include "shell/gtk/webview_routing.h"
#include "shell/origin.h"
#include "shell/webview_downloads.h"
#include "shell/webview_proxy.h"

#include <filesystem>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace zephrin::shell::gtk {

namespace {

    // The scheme of the program's own origin, "zephrin" of "zephrin://localhost".
    std::string local_scheme() { return std::string(LOCAL_ORIGIN.substr(0, LOCAL_ORIGIN.find("://"))); }

    // Answers a scheme request with a response made on the UI thread; the response
    // takes the headers over.
    void finish_scheme_request(WebKitURISchemeRequest* request, AssetResponse const& answer)
    {
        auto* bytes = g_bytes_new(answer.body.data(), answer.body.size());
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        g_bytes_unref(bytes);
        WebKitURISchemeResponse* response
            = webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
        g_object_unref(stream);
        webkit_uri_scheme_response_set_status(response, answer.status, soup_status_get_phrase(answer.status));
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        for (auto const& [name, value] : answer.headers) {
            if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0)
                webkit_uri_scheme_response_set_content_type(response, value.c_str());
            soup_message_headers_append(headers, name.c_str(), value.c_str());
        }
        webkit_uri_scheme_response_set_http_headers(response, headers);
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
    }

    // The program's own origin, served from the application's asset source. Reading an
    // asset decodes it, so that happens on the runtime's blocking pool; the answer is made
    // on the UI thread.
    void on_scheme_request(WebKitURISchemeRequest* request, gpointer data)
    {
        auto* backend = static_cast<GtkBackend*>(data);
        std::string uri = webkit_uri_scheme_request_get_uri(request);
        char const* raw_path = webkit_uri_scheme_request_get_path(request);
        std::string path = raw_path && *raw_path ? raw_path : "/";

        App* app = backend->app();
        std::shared_ptr<AssetSource const> assets = app ? app->context().assets : nullptr;
        if (!is_local_url(uri) || !assets) {
            AssetResponse missing {
                .status = 404, .headers = { { "Content-Type", "text/plain; charset=utf-8" } }, .body = "not found"
            };
            finish_scheme_request(request, missing);
            return;
        }

        // Assets may be read from disk: on the blocking pool, answered on the UI thread.
        g_object_ref(request);
        app->runtime().run_blocking([assets, path] { return assets->serve(path); }, app->ui_sequence(),
            [request](AssetResponse asset) {
                finish_scheme_request(request, asset);
                g_object_unref(request);
            });
    }

    // The local-file protocol: granted files only, read on the blocking pool and
    // answered on the UI thread. The request's Range header reaches the server, so a
    // media element can seek.
    void on_asset_request(WebKitURISchemeRequest* request, gpointer data)
    {
        auto* backend = static_cast<GtkBackend*>(data);
        App* app = backend->app();
        if (!app) {
            finish_scheme_request(request, AssetResponse { .status = 403, .headers = {}, .body = {} });
            return;
        }
        std::string uri = webkit_uri_scheme_request_get_uri(request);
        std::optional<std::string> range;
        if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
            if (char const* value = soup_message_headers_get_one(headers, "Range"))
                range = value;
        }
        g_object_ref(request);
        app->runtime().run_blocking([app, uri, range] { return serve_asset_file(asset_scope(*app), uri, range); },
            app->ui_sequence(),
            [request](AssetResponse answer) {
                finish_scheme_request(request, answer);
                g_object_unref(request);
            });
    }

    // With the media server running, its loopback address stays off any proxy, which
    // could not reach it.
    void apply_proxy(WebKitWebContext* context, std::optional<std::string> const& browser_args, bool media_server)
    {
        WebviewProxy proxy = webview_proxy_from_browser_args(browser_args);
        WebKitWebsiteDataManager* manager = webkit_web_context_get_website_data_manager(context);
        switch (proxy.mode) {
        case WebviewProxy::Mode::System:
            webkit_website_data_manager_set_network_proxy_settings(manager, WEBKIT_NETWORK_PROXY_MODE_DEFAULT, nullptr);
            return;
        case WebviewProxy::Mode::Direct:
            webkit_website_data_manager_set_network_proxy_settings(
                manager, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
            return;
        case WebviewProxy::Mode::Manual:
            break;
        }
        std::vector<char const*> ignore;
        for (auto const& host : proxy.ignore_hosts)
            ignore.push_back(host.c_str());
        if (media_server)
            ignore.push_back("127.0.0.1");
        ignore.push_back(nullptr);
        WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(
            proxy.default_proxy.empty() ? nullptr : proxy.default_proxy.c_str(), ignore.data());
        for (auto const& [scheme, uri] : proxy.scheme_proxies)
            webkit_network_proxy_settings_add_proxy_for_scheme(settings, scheme.c_str(), uri.c_str());
        webkit_website_data_manager_set_network_proxy_settings(manager, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
        webkit_network_proxy_settings_free(settings);
    }

    // A download in flight, kept on the download object itself.
    struct DownloadState {
        GtkBackend* backend = nullptr;
        std::string label;
        std::string url;
        std::optional<std::filesystem::path> destination;
        bool failed = false;
    };

    std::optional<std::filesystem::path> path_from_destination(char const* destination)
    {
        if (!destination || !*destination)
            return std::nullopt;
        if (g_str_has_prefix(destination, "file://")) {
            char* path = g_filename_from_uri(destination, nullptr, nullptr);
            if (!path)
                return std::nullopt;
            std::filesystem::path result(path);
            g_free(path);
            return result;
        }
        return std::filesystem::path(destination);
    }

    gboolean on_decide_destination(WebKitDownload* download, gchar* suggested_filename, gpointer data)
    {
        auto* state = static_cast<DownloadState*>(data);
        App* app = state->backend->app();
        std::optional<std::filesystem::path> destination;
        if (app)
            destination = route_download_requested(
                *app, state->label, state->url, suggested_filename ? suggested_filename : "");
        if (!destination) {
            webkit_download_cancel(download);
            return TRUE;
        }
        // Never over an existing file: the first free name in the same folder.
        std::filesystem::path free = free_download_path(*destination);
        std::error_code error;
        std::filesystem::create_directories(free.parent_path(), error);
        webkit_download_set_allow_overwrite(download, FALSE);
        char* uri = g_filename_to_uri(free.c_str(), nullptr, nullptr);
        webkit_download_set_destination(download, uri ? uri : free.c_str());
        g_free(uri);
        state->destination = free;
        return TRUE;
    }

    void on_created_destination(WebKitDownload*, gchar* destination, gpointer data)
    {
        auto* state = static_cast<DownloadState*>(data);
        if (auto path = path_from_destination(destination))
            state->destination = std::move(path);
    }

    void on_download_failed(WebKitDownload*, GError* error, gpointer data)
    {
        auto* state = static_cast<DownloadState*>(data);
        state->failed = true;
        if (error && !g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER))
            log::warn("webview", "download failed: {}", error->message);
    }

    void on_download_finished(WebKitDownload* download, gpointer data)
    {
        auto* state = static_cast<DownloadState*>(data);
        if (App* app = state->backend->app()) {
            std::optional<std::filesystem::path> path = state->destination;
            if (auto reported = path_from_destination(webkit_download_get_destination(download)))
                path = std::move(reported);
            route_download_finished(*app, state->label, state->url, path, !state->failed);
        }
    }

    void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data)
    {
        auto* backend = static_cast<GtkBackend*>(data);
        auto* state = new DownloadState;
        state->backend = backend;
        if (WebKitWebView* view = webkit_download_get_web_view(download)) {
            if (auto const* label = static_cast<std::string const*>(g_object_get_data(G_OBJECT(view), "zephrin-label")))
                state->label = *label;
        }
        char const* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
        state->url = uri ? uri : "";
        g_object_set_data_full(
            G_OBJECT(download), "zephrin-download", state, [](gpointer p) { delete static_cast<DownloadState*>(p); });
        g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), state);
        g_signal_connect(download, "created-destination", G_CALLBACK(on_created_destination), state);
        g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), state);
        g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), state);
    }

} // namespace

ErrorOr<void> GtkBackend::make_web_context(std::string const& identifier)
{
    std::filesystem::path data = paths::webview_data_dir(identifier);
    std::error_code error;
    std::filesystem::create_directories(data, error);
    if (error)
        return make_error(fmt::format("cannot create the web view data folder {}: {}", data.string(), error.message()));
    // Cookies and storage of the signed-in interface: the user's alone.
    std::filesystem::permissions(
        data, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace, error);

    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", (data / "cache").c_str(), nullptr);
    m_web_context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);

    std::string scheme = local_scheme();
    webkit_web_context_register_uri_scheme(m_web_context, scheme.c_str(), on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(m_web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    std::string asset(ASSET_SCHEME);
    webkit_web_context_register_uri_scheme(m_web_context, asset.c_str(), on_asset_request, this, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(security, asset.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, asset.c_str());
    g_signal_connect(m_web_context, "download-started", G_CALLBACK(on_download_started), this);
    return {};
}

void GtkBackend::prepare_web_context(std::string const& identifier)
{
    // A folder that cannot be made is reported by the first window.
    if (!m_web_context)
        (void)make_web_context(identifier);
}

ErrorOr<WebKitWebContext*> GtkBackend::web_context(WindowState const& state)
{
    if (m_web_context_complete) {
        // One persistent session serves every window, since the pages of the program's
        // own origin share their storage; its proxy is the first window's.
        if (state.browser_args != m_context_browser_args
            && webview_proxy_from_browser_args(state.browser_args)
                != webview_proxy_from_browser_args(m_context_browser_args))
            log::warn("webview",
                "window {} asks for other proxy settings than the first window; the first window's apply", state.label);
        return m_web_context;
    }
    if (!m_app)
        return make_error("the desktop backend makes windows only while it runs");
    if (!m_web_context)
        TRY(make_web_context(m_app->config().identifier));

    // The media engine never asks a scheme handler, so media elements reach the same
    // files through the loopback server instead.
    if (auto server = AssetMediaServer::start(m_app->runtime(), asset_scope(*m_app)))
        m_media_server = std::move(*server);
    else
        log::warn("webview", "{}; recordings cannot be played in the page", server.error().message);

    // The first setting of the network session starts WebKit's network process, which
    // inherits the environment as the start-up has left it.
    apply_proxy(m_web_context, state.browser_args, m_media_server != nullptr);
    m_context_browser_args = state.browser_args;
    m_web_context_complete = true;
    return m_web_context;
}

void GtkBackend::persist_cookies()
{
    if (m_cookies_persisted || !m_web_context || !m_app)
        return;
    m_cookies_persisted = true;
    // Cookies stay in memory unless they are given a file; the signed-in session of the
    // interface has to survive a restart.
    std::filesystem::path data = paths::webview_data_dir(m_app->config().identifier);
    webkit_cookie_manager_set_persistent_storage(
        webkit_website_data_manager_get_cookie_manager(webkit_web_context_get_website_data_manager(m_web_context)),
        (data / "cookies.sqlite").c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
}

} // namespace zephrin::shell::gtk
