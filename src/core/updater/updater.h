#pragma once

#include "base/async/runtime.h"
#include "base/async/task.h"
#include "base/error.h"
#include "base/http/http_client.h"
#include "base/json/json.h"
#include "core/updater/package_file.h"
#include "core/updater/release_manifest.h"
#include "core/updater/semver.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// The updater: reads release manifests from a list of URLs, offers the release that the
// version rule accepts, downloads its package and hands it, once its minisign signature
// has been checked against the configured public key, to the install step. Each wait is
// a step (base/async/task.h) on the runtime: requests hold no thread while their peers answer,
// and the callbacks of a download run on the sequence of the step that awaits it. A
// step keeps copies of what it needs, so it may outlive the Updater or PendingUpdate
// that made it. An Updater and a PendingUpdate are immutable once made, so any thread
// may use them, several at once.
//
// Errors carry a text for the user (the "display text") and a kind; debug_text() gives
// the diagnostic form. A check that finds no usable manifest, or no package for this
// machine, fails with kind NotFound.
namespace zephrin::updater {

// This machine as update servers name it.
struct UpdatePlatform {
    std::string target;
    std::string arch;
    // The kind of package the program was installed from, when its packaging recorded one.
    std::optional<std::string> installer_kind;

    // "linux" and the processor this program was built for.
    static UpdatePlatform current();
};

// The trusted comment a release's signature carries, in the one form scripts/package
// writes: "zephrin 5.1.0 linux-x86_64". The signature covers it, so the version and the
// machine it names are the publisher's word, where a manifest's are anyone's.
std::string release_comment(std::string_view version, UpdatePlatform const&);

// What a package was offered as, once its signature has shown that it is that release.
struct InstallOffer {
    std::string version;
};

// Takes over a package whose signature holds and names the offered version. On success
// the program normally ends inside the step, with the new version in place.
using InstallStep = std::function<Task<ErrorOr<void>>(Runtime&, Package, InstallOffer)>;

// Keeps the reason an offered package was refused for the next start to tell.
using RefusalReport = std::function<void(std::string const& reason)>;

// Called once per chunk of a download: its length and the response's content length.
using ChunkCallback = std::function<void(uint64_t chunk_length, std::optional<uint64_t> content_length)>;
// Called once after the last chunk.
using FinishCallback = std::function<void()>;

// Whether a release announced by a manifest is offered to a program running `current`.
using VersionComparator = std::function<bool(SemVer const& current, ReleaseManifest const& release)>;

// Who puts new versions of the program's files in place.
enum class InstallOwner {
    // The updater, into the program's own folder.
    Updater,
    // The system's package manager: the program came in a system package, or sits in a
    // folder its user cannot write. Releases are still offered, but none is downloaded or
    // installed.
    SystemPackageManager,
};

// What the updater takes from the program and its settings.
struct UpdaterEnvironment {
    std::string current_version;
    UpdatePlatform platform;
    InstallStep install_step;
    InstallOwner install_owner = InstallOwner::Updater;
    // None: a refusal is the call's failure alone.
    RefusalReport report_refusal;
};

// A download slower than this on average over any stall window is a stalled one: a
// server that drips a byte now and then would otherwise hold it without end.
inline constexpr uint64_t DOWNLOAD_MINIMUM_RATE = 1024; // bytes a second
inline constexpr std::chrono::milliseconds DEFAULT_DOWNLOAD_STALL_LIMIT = std::chrono::seconds(60);

// The stall rule of a download: it fails once a window of `window`, from its start on,
// received less than the minimum rate's worth. Fed the time and size of each chunk, it
// judges the window that ends with that chunk; a window with no chunk to end it is a
// silence, which the request's idle time-out (set to the window) ends. So a drip is
// caught at its first chunk past a thin window, however long it keeps the line alive.
class StallRule {
public:
    using Clock = std::chrono::steady_clock;

    StallRule(std::chrono::milliseconds window, Clock::time_point start);

    // False when the window that ends with this chunk, at `now`, had too little.
    [[nodiscard]] bool take(Clock::time_point now, uint64_t bytes);
    std::chrono::milliseconds window() const { return m_window; }

private:
    std::chrono::milliseconds m_window;
    Clock::time_point m_start;
    // The chunks of the last window, oldest first, and their sum.
    std::vector<std::pair<Clock::time_point, uint64_t>> m_recent;
    size_t m_first = 0;
    uint64_t m_in_window = 0;
};

// The updater's part of the "updater" settings entry.
struct UpdaterSettings {
    std::vector<std::string> endpoints;
    // The minisign public key (Base64 of the key file).
    std::string pubkey;
    // Whether packages may be downloaded over plain HTTP.
    bool insecure_transport = false;
    // The window of the stall rule: a download that receives less than the minimum rate
    // over any window of this length fails, and so does one silent for that long.
    std::chrono::milliseconds download_stall_limit = DEFAULT_DOWNLOAD_STALL_LIMIT;

    // Reads "endpoints", "pubkey", "dangerousInsecureTransportProtocol" and, in "linux",
    // "downloadStallTimeoutMs" (a positive number of milliseconds).
    [[nodiscard]] static ErrorOr<UpdaterSettings> from_json(Json const&);
};

// "Name(\"display text\")": the error's kind and its text.
std::string debug_text(Error const&);

// "404 Not Found", as status lines write it.
std::string status_text(int status);

// The largest package the updater takes.
inline constexpr uint64_t MAX_PACKAGE_SIZE = 1024ull * 1024 * 1024;

// A release offered by a check, with what is needed to download and install it.
class PendingUpdate {
public:
    std::string current_version;
    std::string version;
    std::optional<std::string> body;
    std::optional<OffsetDateTime> date;
    std::string download_url;
    std::string signature;
    // The manifest as received.
    Json raw_json;
    // Request headers of the check, sent again with the download.
    std::vector<std::pair<std::string, std::string>> headers;
    // The call's own bound of the download, when it gave one; a download has no total
    // limit of its own, only the stall rule.
    std::optional<std::chrono::milliseconds> timeout;
    // The stall rule's window (the settings' stall limit).
    std::chrono::milliseconds stall_limit = DEFAULT_DOWNLOAD_STALL_LIMIT;
    // The stall rule's clock; tests give their own.
    std::function<StallRule::Clock::time_point()> clock = [] { return StallRule::Clock::now(); };

    // The package, written to a file of its own as it arrives (PackageFile), so memory
    // stays bounded whatever its size. Plain HTTP is refused unless the settings allow
    // it, on every redirect too, before anything is sent to it; a status outside 200-299
    // fails with "Download request failed with status: 404 Not Found" before any
    // callback; a package announced larger than MAX_PACKAGE_SIZE is refused before its
    // body is read, and one that sends more ends there; a broken transfer, or one whose
    // server sends less than the minimum rate over a stall window, fails without the
    // finish callback. A failed download leaves no file behind.
    [[nodiscard]] Task<ErrorOr<Package>> download(Runtime&, ChunkCallback, FinishCallback) const;
    // Checks the signature over the package and that its signed comment names this
    // offer's version and this machine, and that the version is newer than the running
    // one (unless the offer was made for a rollback), then runs the install step.
    // Nothing is written or started for a package that fails; a package whose signature
    // holds but names another release is reported for the next start too.
    [[nodiscard]] Task<ErrorOr<void>> install(Runtime&, Package) const;
    [[nodiscard]] Task<ErrorOr<void>> download_and_install(Runtime&, ChunkCallback, FinishCallback) const;

private:
    friend class Updater;
    ErrorOr<http::Request> download_request() const;

    std::string m_pubkey;
    bool m_insecure_transport = false;
    InstallStep m_install_step;
    RefusalReport m_report_refusal;
    UpdatePlatform m_platform;
    // Whether an older or equal version may be installed: a rollback's offer.
    bool m_may_install_older = false;
    // Where the system's package manager owns the install, download() and install() fail
    // (kind Unsupported) saying so, before anything is sent or written.
    InstallOwner m_install_owner = InstallOwner::Updater;
    std::string m_user_agent;
};

class Updater {
public:
    // Asks the endpoints in order: 204 means no update; another failure is logged and
    // the next one asked. Nothing when the version rule refuses the release.
    [[nodiscard]] Task<ErrorOr<std::shared_ptr<PendingUpdate const>>> check(Runtime&) const;

private:
    friend class UpdaterBuilder;
    Updater() = default;

    static Task<ErrorOr<std::shared_ptr<PendingUpdate const>>> check_endpoints(Updater, Runtime&);

    struct NoUpdate { };
    struct NextEndpoint { };
    using ManifestAnswer = std::variant<NoUpdate, NextEndpoint, ReleaseManifest>;
    ErrorOr<SemVer> current_version() const;
    http::Request manifest_request(std::string const& endpoint) const;
    ManifestAnswer read_manifest_answer(ErrorOr<http::Response>) const;
    ErrorOr<std::shared_ptr<PendingUpdate const>> offer(SemVer const& current, std::optional<ReleaseManifest>) const;

    UpdaterEnvironment m_environment;
    UpdaterSettings m_settings;
    VersionComparator m_comparator;
    bool m_allow_older = false;
    std::optional<std::chrono::milliseconds> m_timeout;
    std::vector<std::pair<std::string, std::string>> m_headers;
};

class UpdaterBuilder {
public:
    // Starts from the settings' endpoints and key, and the default rule: strictly newer.
    UpdaterBuilder(UpdaterEnvironment, UpdaterSettings);

    // Replaces the manifest URLs; refuses a list with a URL that is not http or https.
    [[nodiscard]] ErrorOr<void> endpoints(std::vector<std::string>);
    void version_comparator(VersionComparator);
    // Lets the offers install a version older than (or equal to) the running one: for a
    // rollback the user asked for. The manifest cannot ask for it.
    void allow_older(bool);
    void timeout(std::chrono::milliseconds);
    void header(std::string name, std::string value);

    // Fails without endpoints or without a readable public key.
    [[nodiscard]] ErrorOr<Updater> build() const;

private:
    Updater m_updater;
};

} // namespace zephrin::updater
