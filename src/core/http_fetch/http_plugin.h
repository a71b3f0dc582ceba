#pragma once

#include "shell/plugin.h"

namespace zephrin::http_fetch {

// Name prefix of every request and response resource of the HTTP plug-in.
inline constexpr std::string_view RESOURCE_PREFIX = "plugin-http:";

// The "http" plug-in: network requests that the interface makes from native code,
// over the program's HTTP client (its proxies and trusted roots).
//   fetch {clientConfig}   judges the URL by the call's scope, then starts the request
//                          and answers with the request's id;
//   fetch_send {rid}       waits for the response head: status, status text, headers,
//                          final URL and the response's id;
//   fetch_read_body {rid}  what of the body has arrived (at once, or when the next
//                          bytes come) as bytes, followed by one byte that is 0; at the
//                          end of the body the one byte 1 alone;
//   fetch_cancel {rid}     stops a request; fetch_cancel_body {rid} stops a body.
// Requests and responses are resources of the calling web view. Transfers run on the
// runtime's network pool; a stop reaches a running transfer at once.
class HttpPlugin final : public shell::Plugin {
public:
    HttpPlugin();
    std::string_view name() const override { return "http"; }
    void setup(shell::App&) override;
    shell::CommandSet const& commands() const override { return m_commands; }
    void on_window_destroyed(shell::App&, std::string_view label) override;

private:
    shell::CommandSet m_commands;
};

// "http-reload-cleanup": when a web view starts loading a page, the HTTP resources
// the previous page left open are closed, so a reload or navigation never leaves
// requests behind. The end of a load changes nothing; other resources stay.
class HttpReloadCleanupPlugin final : public shell::Plugin {
public:
    std::string_view name() const override { return "http-reload-cleanup"; }
    void on_page_load(shell::App&, shell::PageLoadEvent const&) override;
};

// The cleanup itself; returns how many resources it closed.
size_t release_reloaded_page_resources(shell::App&, std::string_view label);

} // namespace zephrin::http_fetch
