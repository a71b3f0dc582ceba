#pragma once

#include "base/error.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zephrin {
class Runtime;
}

namespace zephrin::shell {

class AssetScope;

// The local-file protocol over plain HTTP on 127.0.0.1, for a web view's media engine:
// WebKitGTK's player loads only http(s), blob, data and file addresses, so an <audio>
// or <video> given an asset address would never reach the protocol's scheme handler.
// The page's asset addresses are carried to this server (media_address) and answered
// exactly as the scheme handler answers them: the same scope, ranges and refusals.
//
// Every address holds a random token drawn at start, so another user of the machine,
// or a page of some other browser, cannot read a granted file through the port. Each
// connection runs on a strand of the runtime's workers and reads files on the blocking
// pool; a client that stalls is dropped when its time runs out. A connection must send
// its first request head within seconds, and one whose request lacks the token is
// answered 403 and closed; when the server is full, a new connection takes the place
// of a waiting one, one that never showed the token first, so connections of any
// number from other local programs cannot keep the page's players out. The server
// lives until stop() or the runtime's shutdown.
class AssetMediaServer : public std::enable_shared_from_this<AssetMediaServer> {
public:
    // The scope must outlive the runtime's tasks (the application's own scope does).
    static ErrorOr<std::shared_ptr<AssetMediaServer>> start(Runtime&, AssetScope const&);
    ~AssetMediaServer();

    AssetMediaServer(AssetMediaServer const&) = delete;
    AssetMediaServer& operator=(AssetMediaServer const&) = delete;

    // "http://127.0.0.1:<port>/<token>": an asset path appended to it is served.
    std::string const& origin() const { return m_origin; }
    uint16_t port() const { return m_port; }
    void stop();

private:
    struct Io;
    struct Connection;
    AssetMediaServer() = default;
    void accept_next();
    void admit(std::shared_ptr<Connection>);
    static std::shared_ptr<Connection> connection_to_close(std::vector<std::shared_ptr<Connection>> const& live);
    void read_request(std::shared_ptr<Connection>);
    void answer(std::shared_ptr<Connection>);

    Runtime* m_runtime = nullptr;
    AssetScope const* m_scope = nullptr;
    std::unique_ptr<Io> m_io;
    std::string m_token;
    std::string m_origin;
    uint16_t m_port = 0;
};

// The server's address for an asset address of either form ("asset://localhost/<path>",
// "http://asset.localhost/<path>"), or nothing when `url` is not one.
std::optional<std::string> media_address(std::string_view origin, std::string_view url);

} // namespace zephrin::shell
