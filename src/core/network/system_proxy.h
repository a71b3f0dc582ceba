#pragma once

#include "base/async/runtime.h"
#include "base/process/process.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

// The proxy settings of the user's desktop, read only, and the desktop's answer to
// "which proxy for this address". The program's proxy code reads them through
// SystemProxySource, so tests give it a fake; the desktop source reads GNOME's
// settings and asks libproxy.
namespace zephrin::network {

// The desktop's proxy settings in the form the proxy code reads them, the same for
// every desktop:
struct SystemProxySettings {
    bool enabled = false; // a fixed proxy server is switched on
    std::string proxy_server; // "http=a:3128;https=b:3129", or one address for every scheme
    std::string proxy_override; // the bypass list, entries separated by ";"
    std::string auto_config_url; // address of an automatic configuration script

    bool operator==(SystemProxySettings const&) const = default;
};

// What the desktop answered when asked for the proxy of one address. A successful
// query prints "DIRECT" or "PROXY <address>".
struct SystemProxyAnswer {
    enum class Kind {
        StartFailed, // the query could not be started or read; `error` says why
        TimedOut, // the time limit ran out; the query was killed
        Finished, // the query ended; `status` and both streams tell how
    };
    Kind kind = Kind::Finished;
    Error error;
    process::ExitStatus status;
    std::string stdout_text;
    std::string stderr_text;
};

// Reads the desktop's settings and asks it about one address. Implementations are
// safe to call from any thread at the same time.
class SystemProxySource {
public:
    virtual ~SystemProxySource() = default;
    // Nothing when the desktop has no proxy settings to offer.
    virtual std::optional<SystemProxySettings> read_settings() = 0;
    // Asks about one address, for at most `limit`, without a thread held while the
    // desktop thinks: `done` gets the answer on `reply_on`.
    virtual void query(Runtime&, std::string const& url, std::chrono::milliseconds limit, Sequence reply_on,
        std::function<void(SystemProxyAnswer)> done)
        = 0;
    // The name the failure texts give the query ("libproxy").
    virtual std::string query_name() const = 0;
};

// GNOME's org.gnome.system.proxy, read in-process through GIO's GSettings schemas and
// back-end (the desktop's own settings store), and libproxy's `proxy` program for single
// addresses. A read leaves nothing running. A desktop without that schema has no
// settings here.
class DesktopProxySource final : public SystemProxySource {
public:
    struct Options {
        // Compiled schemas (a folder holding gschemas.compiled) to read instead of the
        // installed ones.
        std::optional<std::filesystem::path> schema_folder {};
        // A key file of values ("[system/proxy]" groups, GVariant texts) to read instead
        // of the desktop's settings store.
        std::optional<std::filesystem::path> settings_file {};
        std::string proxy = "proxy";
    };
    DesktopProxySource() = default;
    explicit DesktopProxySource(Options options)
        : m_options(std::move(options))
    {
    }

    std::optional<SystemProxySettings> read_settings() override;
    // libproxy's program runs on the runtime, its output and exit awaited there.
    void query(Runtime&, std::string const& url, std::chrono::milliseconds limit, Sequence reply_on,
        std::function<void(SystemProxyAnswer)> done) override;
    std::string query_name() const override { return "libproxy"; }

private:
    process::RunOptions query_options(std::string const& url, std::chrono::milliseconds limit) const;

    Options m_options;
};

// The process-wide source: the desktop's unless a test or the harness put another.
SystemProxySource& system_proxy_source();
void set_system_proxy_source(std::shared_ptr<SystemProxySource>);

// The HTTP and HTTPS proxy of a proxy server list: "scheme=address" entries for http
// and https, a bare address for every scheme without its own entry.
std::pair<std::optional<std::string>, std::optional<std::string>> parse_proxy_server(std::string_view list);

// The values of org.gnome.system.proxy and its children that the common record is
// made of, as GSettings holds them. A key the desktop's schema lacks reads empty (0 for
// a port).
struct GnomeProxyValues {
    struct Server {
        std::string host;
        int port = 0;
    };
    std::string mode; // "none", "manual" or "auto"
    std::string autoconfig_url;
    std::vector<std::string> ignore_hosts;
    Server http;
    Server https;
    Server socks;
};
SystemProxySettings gnome_proxy_settings(GnomeProxyValues const&);

// libproxy's answer for one address ("direct://", or proxies separated by blanks) in
// the form of a successful query: "DIRECT" or "PROXY <address>". Anything else is
// passed on as it came, to be refused by the reader of the answer.
std::string translate_libproxy_answer(std::string_view output);

// How the proxy resolution reads an answer: direct, a proxy, or why neither (a query
// that could not start keeps its kind and OS error, one past its limit is a Timeout, an
// answer that cannot be read a Protocol error).
struct SystemAnswerDirect { };
struct SystemAnswerProxy {
    std::string address;
};
using SystemAnswer = std::variant<SystemAnswerDirect, SystemAnswerProxy>;
ErrorOr<SystemAnswer> read_system_answer(SystemProxyAnswer const&, std::string_view query_name);

} // namespace zephrin::network
