/*
 * Asks release endpoints for an update, downloads its package to a temporary file and passes it to
 * an install step once its signature holds. UpdaterBuilder checks the settings and yields an
 * Updater, whose check tries the endpoints in order and copies what later steps need into a
 * PendingUpdate, which then works without the Updater. A download's request handlers and write
 * completions share state without a lock, so they must run on one sequence; file work and
 * signature checks go to the blocking pool. An install verifies the signature first, then the
 * release named in its comment, and only then runs the step.
 */
#include "core/updater/updater.h"

#include "base/files/file_read.h"
#include "base/files/paths.h"
#include "base/http/http_async.h"
#include "base/http/http_status.h"
#include "base/log.h"
#include "base/text/ascii.h"
#include "base/text/url.h"
#include "core/updater/minisign.h"
#include "core/updater/update_waits.h"

#include <algorithm>
#include <charconv>
#include <fmt/format.h>

namespace zephrin::updater {

namespace {

    constexpr std::string_view LOG_TARGET = "updater";
    constexpr auto DEFAULT_CHECK_TIMEOUT = std::chrono::seconds(30);

    void replace_all(std::string& text, std::string_view from, std::string_view to)
    {
        size_t at = 0;
        while ((at = text.find(from, at)) != std::string::npos) {
            text.replace(at, from.size(), to);
            // Goes on behind the inserted text, so a value that itself contains the placeholder is
            // not replaced again and the loop ends.
            at += to.size();
        }
    }

    // The placeholder written plainly, or percent-encoded as a URL parser leaves it in a
    // path (either case of hex digit).
    void replace_placeholder(std::string& url, std::string_view name, std::string_view value)
    {
        // fmt reads a doubled brace as one literal brace, so this pattern turns the name `target`
        // into `{{target}}`.
        replace_all(url, fmt::format("{{{{{}}}}}", name), value);
        replace_all(url, fmt::format("%7B%7B{}%7D%7D", name), value);
        replace_all(url, fmt::format("%7b%7b{}%7d%7d", name), value);
    }

    bool has_header(std::vector<std::pair<std::string, std::string>> const& headers, std::string_view name)
    {
        for (auto const& [key, value] : headers) {
            if (ascii::equals_ignoring_case(key, name))
                return true;
        }
        return false;
    }

    // "Content-Length" as a decimal unsigned 64-bit number, an optional "+" first.
    std::optional<uint64_t> content_length(http::ResponseHead const& head)
    {
        auto header = head.header("content-length");
        if (!header)
            return std::nullopt;
        std::string_view text = *header;
        // from_chars accepts no plus sign, so it is dropped first: "+5" gives 5, while "+" alone
        // leaves an empty text and gives none.
        if (text.starts_with('+'))
            text.remove_prefix(1);
        uint64_t value = 0;
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        // The whole text must be one number in range. "12, 12" stops at the comma and
        // "99999999999999999999" overflows; both give no total rather than a wrong one.
        if (text.empty() || error != std::errc() || end != text.data() + text.size())
            return std::nullopt;
        return value;
    }

    // The switch has no default, so a compiler that warns about unhandled enumerators points here
    // when a kind is added. A value outside the list reads as "Failed".
    std::string_view kind_name(ErrorKind kind)
    {
        switch (kind) {
        case ErrorKind::Failed:
            return "Failed";
        case ErrorKind::InvalidInput:
            return "InvalidInput";
        case ErrorKind::NotFound:
            return "NotFound";
        case ErrorKind::PermissionDenied:
            return "PermissionDenied";
        case ErrorKind::AlreadyExists:
            return "AlreadyExists";
        case ErrorKind::Unsupported:
            return "Unsupported";
        case ErrorKind::Io:
            return "Io";
        case ErrorKind::Connect:
            return "Connect";
        case ErrorKind::Timeout:
            return "Timeout";
        case ErrorKind::Tls:
            return "Tls";
        case ErrorKind::Proxy:
            return "Proxy";
        case ErrorKind::Redirect:
            return "Redirect";
        case ErrorKind::Protocol:
            return "Protocol";
        case ErrorKind::Body:
            return "Body";
        case ErrorKind::Cancelled:
            return "Cancelled";
        }
        return "Failed";
    }

} // namespace

// The text a package's signature must carry as its comment, such as `zephrin 1.4.0 linux-x86_64`.
// check_signed_release compares the whole of it, so a change to this format refuses packages
// signed with the former one.
std::string release_comment(std::string_view version, UpdatePlatform const& platform)
{
    return fmt::format("zephrin {} {}-{}", version, platform.target, platform.arch);
}

StallRule::StallRule(std::chrono::milliseconds window, Clock::time_point start)
    : m_window(window)
    , m_start(start)
{
}

// Records a chunk and tells whether the download still moves fast enough. Until one whole window
// has passed since the start the answer is true, however few bytes came. It judges only when a
// chunk arrives; complete silence is left to the request's idle time-out.
bool StallRule::take(Clock::time_point now, uint64_t bytes)
{
    auto const since = now - m_window;
    // Old chunks are passed by index and their bytes taken off the sum, so m_in_window equals the
    // total of the entries from m_first on. A chunk exactly one window old no longer counts.
    while (m_first < m_recent.size() && m_recent[m_first].first <= since) {
        m_in_window -= m_recent[m_first].second;
        ++m_first;
    }
    // Compacted now and then, so the record holds one window's chunks.
    if (m_first > 64 && m_first * 2 > m_recent.size()) {
        // With 65 of 100 entries passed, 130 exceeds 100 and the remaining 35 move to the front.
        // More entries are dropped than moved each time, which keeps the average cost per chunk
        // constant.
        m_recent.erase(m_recent.begin(), m_recent.begin() + static_cast<ptrdiff_t>(m_first));
        m_first = 0;
    }
    m_recent.emplace_back(now, bytes);
    m_in_window += bytes;
    // Multiplied before divided, so a window that is no whole number of seconds keeps its share:
    // at a rate of 1024, 1500 ms need 1536 bytes, where dividing first would ask for 1024.
    auto const needed = DOWNLOAD_MINIMUM_RATE * static_cast<uint64_t>(m_window.count()) / 1000;
    return now - m_start < m_window || m_in_window >= needed;
}

// The architecture is the one the program was compiled for, not one asked of the machine. The
// installer kind stays empty here, and manifest_request then writes it as "unknown".
UpdatePlatform UpdatePlatform::current()
{
#if defined(__x86_64__)
    constexpr std::string_view ARCH = "x86_64";
#elif defined(__aarch64__)
    constexpr std::string_view ARCH = "aarch64";
#elif defined(__arm__)
    constexpr std::string_view ARCH = "armv7";
#elif defined(__i386__)
    constexpr std::string_view ARCH = "i686";
#elif defined(__riscv)
    constexpr std::string_view ARCH = "riscv64";
#else
    constexpr std::string_view ARCH = "unknown";
#endif
    return UpdatePlatform { "linux", std::string(ARCH), std::nullopt };
}

// Only settings that are no object, or endpoints of the wrong type, are errors. A mistyped key,
// transport flag or stall limit is passed over and its default stays. An empty endpoint list or
// key is refused later, by UpdaterBuilder::build.
ErrorOr<UpdaterSettings> UpdaterSettings::from_json(Json const& value)
{
    if (!value.is_object())
        return make_error("the updater settings are not an object", ErrorKind::InvalidInput);
    UpdaterSettings settings;
    if (auto endpoints = value.find("endpoints"); endpoints != value.end()) {
        if (!endpoints->is_array())
            return make_error("the updater endpoints are not a list", ErrorKind::InvalidInput);
        for (auto const& endpoint : *endpoints) {
            if (!endpoint.is_string())
                return make_error("an updater endpoint is not a text", ErrorKind::InvalidInput);
            settings.endpoints.push_back(endpoint.get<std::string>());
        }
    }
    if (auto pubkey = value.find("pubkey"); pubkey != value.end() && pubkey->is_string())
        settings.pubkey = pubkey->get<std::string>();
    if (auto insecure = value.find("dangerousInsecureTransportProtocol");
        insecure != value.end() && insecure->is_boolean())
        settings.insecure_transport = insecure->get<bool>();
    if (auto linux_settings = value.find("linux"); linux_settings != value.end() && linux_settings->is_object()) {
        auto stall = linux_settings->find("downloadStallTimeoutMs");
        // Zero, negative and fractional numbers keep the default. Anything above a day is cut to
        // it, so 90000000 becomes 86400000, which also keeps the cast to milliseconds and the
        // product in StallRule::take within range.
        if (stall != linux_settings->end() && stall->is_number_unsigned() && stall->get<uint64_t>() > 0)
            settings.download_stall_limit
                = std::chrono::milliseconds(std::min<uint64_t>(stall->get<uint64_t>(), 24ull * 3600 * 1000));
    }
    return settings;
}

// The message is quoted and escaped, giving text such as `Timeout("no answer")`.
std::string debug_text(Error const& error) { return fmt::format("{}({:?})", kind_name(error.kind), error.message); }

std::string status_text(int status) { return http::status_text(status); }

// Sends nothing itself: an address it refuses comes back as an error, which download_package
// answers with before it creates a file.
ErrorOr<http::Request> PendingUpdate::download_request() const
{
    auto url = Url::parse(download_url);
    if (!url)
        return make_error(
            fmt::format("the update download URL is invalid: {}", url.error().message), ErrorKind::InvalidInput);
    // A package from a plain-HTTP address could be swapped on the way; the signature
    // would catch it, but only after the whole download, so it is refused up front, and
    // on every redirect too.
    if (url->scheme() != "https" && !m_insecure_transport)
        return make_error(fmt::format("the update download URL {} does not use the `https` protocol", download_url),
            ErrorKind::InvalidInput);

    http::Request request;
    request.url = download_url;
    for (auto const& [name, value] : headers)
        request.headers.push_back({ name, value });
    // The caller's own headers win. A default is added only where no name matches in any letter
    // case, so it never stands beside the caller's value.
    if (!has_header(headers, "accept"))
        request.headers.push_back({ "Accept", "application/octet-stream" });
    if (!has_header(headers, "user-agent"))
        request.headers.push_back({ "User-Agent", m_user_agent });
    // No total bound: a large package on a slow line takes its time, and the stall rule
    // ends one that does not move.
    request.timeout = timeout.value_or(std::chrono::milliseconds::zero());
    // A silence of a whole window is the stall rule's too. Any byte restarts it, and so
    // does a pause while the package is written.
    request.idle_timeout = stall_limit;
    if (!m_insecure_transport)
        request.transport = http::Transport::HttpsOnly;
    // A package larger than the cap is refused from its Content-Length before any of
    // it is read, and one that sends more than it announced ends at the cap.
    request.max_body = MAX_PACKAGE_SIZE;
    return request;
}

namespace {

    // "60 seconds", or milliseconds for a limit that is no whole number of seconds.
    std::string duration_text(std::chrono::milliseconds limit)
    {
        // Only 1000 ms takes the singular, and 1500 stays "1500 ms" rather than being rounded.
        if (limit.count() % 1000 == 0)
            return fmt::format("{} second{}", limit.count() / 1000, limit.count() == 1000 ? "" : "s");
        return fmt::format("{} ms", limit.count());
    }

    Error stall_failure(std::chrono::milliseconds window)
    {
        return Error { fmt::format(
                           "the update download stalled: it received less than 1 KiB/s over {}", duration_text(window)),
            ErrorKind::Timeout };
    }

    // Puts two failures of the HTTP client in the updater's words. An idle time-out reads like a
    // stall found by StallRule, since both mean a window with too few bytes. A time-out without
    // that detail, such as the bound on the whole request, keeps its own message.
    Error download_failure(Error const& error, std::chrono::milliseconds stall_limit)
    {
        if (http::is_body_too_large(error))
            return Error { "the update package is larger than the updater accepts", ErrorKind::Protocol };
        if (error.kind == ErrorKind::Timeout && error.detail == http::IDLE_TIMEOUT_DETAIL)
            return stall_failure(stall_limit);
        return error;
    }

    Error status_failure(int status)
    {
        return Error { fmt::format("Download request failed with status: {}", status_text(status)),
            ErrorKind::Protocol };
    }

} // namespace

namespace {

    bool is_success(int status) { return status >= 200 && status <= 299; }

    // The download's bytes on their way to the package file: handed to the blocking pool
    // a batch at a time, in order, with the request paused while a write is under way,
    // so what waits in memory is what arrived during one write. Lives on the download
    // step's sequence, where the request's handlers and the writes' completions run.
    class PackageSink final : public std::enable_shared_from_this<PackageSink> {
    public:
        PackageSink(Runtime& runtime, Sequence sequence, std::shared_ptr<PackageFile> file,
            std::shared_ptr<http::RequestHandle> hold)
            : m_runtime(runtime)
            , m_sequence(std::move(sequence))
            , m_file(std::move(file))
            , m_hold(std::move(hold))
        {
        }

        // Starts a write at once when none is under way, else keeps the chunk and pauses the
        // request. If "a" is being written when "b" and "c" arrive, the request is paused at "b",
        // "c" still joins it, and "bc" goes out as the next batch. After a failed write chunks are
        // dropped, since the file already has a gap.
        void take(std::string chunk)
        {
            if (m_failure)
                return;
            if (m_pending.empty())
                m_pending = std::move(chunk);
            else
                m_pending.append(chunk);
            if (!m_writing)
                return write_pending();
            if (!m_paused) {
                m_paused = true;
                m_hold->pause();
            }
        }

        // Calls `done` once nothing is left to write.
        void when_written(std::function<void()> done)
        {
            // Bytes are pending only while a write runs, so this flag alone tells whether work is
            // left. To be called after the request has ended, as a later chunk would start another
            // write; a second call while one waits would replace the first callback.
            if (!m_writing)
                return done();
            m_on_written = std::move(done);
        }

        std::optional<Error> const& failure() const { return m_failure; }
        std::shared_ptr<PackageFile> const& file() const { return m_file; }

    private:
        // One append runs at a time, which keeps the bytes in order. The job owns its batch and a
        // share of the file, so it touches no member from the pool. The completion keeps the sink
        // alive, which therefore has to be owned by a shared_ptr.
        void write_pending()
        {
            m_writing = true;
            m_runtime.run_blocking(
                [file = m_file, bytes = std::exchange(m_pending, {})] { return file->append(bytes); }, m_sequence,
                [self = shared_from_this()](ErrorOr<void> written) { self->written(std::move(written)); });
        }

        // Back on the sequence after each append. A waiting batch starts the next write with the
        // request still paused; the resume and the waiting callback come only when nothing is
        // pending.
        void written(ErrorOr<void> written)
        {
            m_writing = false;
            if (!written) {
                // Kept so that download_package can report the write error instead of the
                // cancellation it causes below.
                m_failure = std::move(written.error());
                m_pending.clear();
                m_hold->cancel();
            } else if (!m_pending.empty()) {
                return write_pending();
            }
            if (m_paused) {
                m_paused = false;
                m_hold->resume();
            }
            // Taken out of the member before the call, so it runs only once and whatever it sets
            // off finds the member empty.
            if (m_on_written)
                std::exchange(m_on_written, {})();
        }

        // Held by reference, so the runtime has to outlive the sink.
        Runtime& m_runtime;
        Sequence m_sequence;
        std::shared_ptr<PackageFile> m_file;
        // Names no request until fetched starts it; the handlers that feed the sink run after
        // that.
        std::shared_ptr<http::RequestHandle> m_hold;
        // Bytes that arrived during the current write, the next batch.
        std::string m_pending;
        bool m_writing = false;
        // Set from a pause until its resume, so several chunks during one write pause the request
        // once.
        bool m_paused = false;
        // Once set it stays, and take accepts nothing more.
        std::optional<Error> m_failure;
        std::function<void()> m_on_written;
    };

    // What a download has received so far; its handlers run on the step's sequence.
    struct Received {
        // Zero until a response head arrives, which is how download_package tells a refused
        // request from one that got no answer.
        int status = 0;
        std::optional<uint64_t> total;
        StallRule stall;
        std::function<StallRule::Clock::time_point()> clock;
        // Remembers why the request was cancelled, for the failure's text.
        bool stalled = false;
    };

    // The head has to come first: its status decides whether chunks are kept, and while it is
    // still zero they are dropped.
    http::Handlers package_handlers(std::shared_ptr<Received> const& received,
        std::shared_ptr<http::RequestHandle> const& hold, std::shared_ptr<PackageSink> const& sink,
        ChunkCallback on_chunk)
    {
        http::Handlers handlers;
        handlers.on_head = [received, hold](http::ResponseHead const& head) {
            received->status = head.status;
            received->total = content_length(head);
            // The body of a refusal is of no use: the transfer ends here.
            if (!is_success(head.status))
                hold->cancel();
        };
        handlers.on_chunk = [received, hold, sink, on_chunk = std::move(on_chunk)](std::string chunk) {
            // A chunk delivered after a cancel is dropped here, so the page sent with a 404 does
            // not end up in the package file.
            if (!is_success(received->status) || received->stalled)
                return;
            if (!received->stall.take(received->clock(), chunk.size())) {
                // Set before the cancel, so that whatever the cancel sets off already finds the
                // cause.
                received->stalled = true;
                hold->cancel();
                return;
            }
            // Reported before the chunk is moved into the sink, while its size can still be read.
            // It therefore counts bytes received, not bytes written.
            if (on_chunk)
                on_chunk(chunk.size(), received->total);
            sink->take(std::move(chunk));
        };
        return handlers;
    }

    // The object goes on the blocking pool: the close of a removed file frees its blocks,
    // which takes a while for a large one.
    void let_go(Runtime& runtime, std::shared_ptr<PackageFile> file)
    {
        runtime.run_blocking(
            [file = std::move(file)]() mutable {
                file.reset();
                return true;
            },
            runtime.make_sequence(), [](bool) {});
    }

    // Creates the file, runs the request into it, waits for the last write, then finishes the file
    // or discards it. The arguments come by value because they must last as long as the coroutine;
    // the runtime alone is a reference and has to outlive it.
    Task<ErrorOr<Package>> download_package(Runtime& runtime, ErrorOr<http::Request> request,
        std::function<StallRule::Clock::time_point()> clock, ChunkCallback on_chunk, FinishCallback on_finish)
    {
        if (!request)
            co_return std::unexpected(std::move(request.error()));
        // Read now because the request is moved into fetched below. The same span serves as the
        // stall rule's window and in the failure's text.
        auto const stall_limit = request->idle_timeout;
        auto current = co_await this_sequence();
        Sequence sequence = current ? *current : runtime.make_sequence();
        auto creating
            = []() -> ErrorOr<std::shared_ptr<PackageFile>> { return TRY(PackageFile::create(paths::temp_dir())); };
        auto created = CO_TRY(co_await on_blocking_pool(runtime, creating));
        // The stall rule's start is taken before the request is sent, so time spent connecting
        // counts toward its first window.
        auto received
            = std::make_shared<Received>(Received { 0, std::nullopt, StallRule(stall_limit, clock()), clock });
        // One handle shared by the handlers, the sink and fetched, so each can act on the same
        // request.
        auto hold = std::make_shared<http::RequestHandle>();
        auto sink = std::make_shared<PackageSink>(runtime, sequence, std::move(created), hold);
        auto handlers = package_handlers(received, hold, sink, std::move(on_chunk));
        auto result = co_await fetched(runtime, std::move(*request), std::move(handlers), hold);
        // The response can end while the last batch is still being written. Neither finish nor
        // discard may run beside an append, and whether a write failed is settled only after this
        // wait.
        co_await completion_of<bool>(
            [&](std::function<void(bool)> done) { sink->when_written([done] { done(true); }); });
        auto file = sink->file();
        std::optional<Error> failure;
        // The handlers and the sink end the request themselves when something is wrong, which can
        // show as a failed request. The cause is therefore looked for first and the request's own
        // result last; otherwise a 404 could be told as a cancellation.
        if (received->status != 0 && !is_success(received->status)) {
            failure = status_failure(received->status);
        } else if (received->stalled) {
            failure = stall_failure(stall_limit);
        } else if (sink->failure()) {
            failure = *sink->failure();
        } else if (!result) {
            failure = download_failure(result.error(), stall_limit);
        } else {
            // An error from finish takes the same way out as a failed transfer: the file is
            // discarded and the error answered.
            auto finishing = [file] { return file->finish(); };
            auto finished = co_await on_blocking_pool(runtime, finishing);
            if (!finished)
                failure = std::move(finished.error());
        }
        if (failure) {
            // Gone before the failure is answered, so no caller finds a part of it left.
            auto removing = [file] {
                file->discard();
                return true;
            };
            co_await on_blocking_pool(runtime, removing);
            let_go(runtime, std::move(file));
            co_return std::unexpected(std::move(*failure));
        }
        // Reached only with a finished file; a failed download answers with its error alone. The
        // signature has not been checked at this point.
        if (on_finish)
            on_finish();
        co_return Package(std::move(file));
    }

    // What install_package needs of the offer, its own copies.
    struct OfferCheck {
        std::string pubkey;
        std::string signature;
        std::string version;
        std::string running_version;
        UpdatePlatform platform;
        // Lifts only the demand for a newer version; the signed comment must match the offer all
        // the same.
        bool may_install_older = false;
        InstallStep install_step;
        RefusalReport report_refusal;
    };

    // The signed comment names the release the package is; it must be the one offered,
    // and newer than the running one unless a rollback asked for it.
    ErrorOr<void> check_signed_release(OfferCheck const& offer, std::string const& comment)
    {
        auto refuse = [](std::string text) { return make_error(std::move(text), ErrorKind::InvalidInput); };
        // Ties the package to version, target and architecture at once. With 1.4.0 offered, a
        // properly signed package whose comment is `zephrin 1.3.0 linux-x86_64` is refused.
        if (comment != release_comment(offer.version, offer.platform))
            return refuse(fmt::format("the package is signed as `{}`, not as the offered version {} for {}-{}", comment,
                offer.version, offer.platform.target, offer.platform.arch));
        auto signed_version = SemVer::parse(offer.version);
        auto running = SemVer::parse(offer.running_version);
        if (!signed_version)
            return refuse(fmt::format("the offered version `{}` is not a semantic version", offer.version));
        // Strictly newer: with 1.4.0 running, an offered 1.4.0 is refused too, even if the
        // comparator let it through.
        if (!offer.may_install_older && running && !(*signed_version > *running))
            return refuse(fmt::format(
                "the package is version {}, not newer than the running {}", offer.version, offer.running_version));
        return {};
    }

    // The signature is checked on the blocking pool: a legacy signature reads the whole
    // package back. The check owns the key, the signature and the package while it runs.
    Task<ErrorOr<void>> install_package(Runtime& runtime, OfferCheck offer, Package package)
    {
        // Takes copies, since the offer and the package are needed again once the check is done.
        auto check = [pubkey = offer.pubkey, signature = offer.signature, package]() -> ErrorOr<std::string> {
            auto key = TRY(MinisignPublicKey::parse(pubkey));
            return verify_minisign_hashed(key, signature, package->blake2b_512(),
                [&] { return read_file_at_most(package->path(), MAX_PACKAGE_SIZE); });
        };
        auto comment = CO_TRY(co_await on_blocking_pool(runtime, check));
        // Only a mismatch of the release is reported for the next start. A signature that does not
        // hold has already returned its error above, without a report.
        if (auto release = check_signed_release(offer, comment); !release) {
            if (offer.report_refusal)
                offer.report_refusal(release.error().message);
            co_return std::unexpected(std::move(release.error()));
        }
        if (!offer.install_step)
            co_return make_error("this build has no install step for updates", ErrorKind::Unsupported);
        // Made apart from the co_await (see completion_of).
        InstallOffer installing { offer.version };
        co_return co_await offer.install_step(runtime, std::move(package), std::move(installing));
    }

    // The download arrives as a task and the offer as copies, so nothing here refers to the
    // PendingUpdate. A failed download ends it before any check or install.
    Task<ErrorOr<void>> download_then_install(Runtime& runtime, Task<ErrorOr<Package>> download, OfferCheck offer)
    {
        auto package = CO_TRY(co_await std::move(download));
        co_return co_await install_package(runtime, std::move(offer), std::move(package));
    }

    // Lets functions that are not coroutines themselves answer with a failed task, which owns its
    // error.
    template<typename T> Task<ErrorOr<T>> refused(Error error) { co_return std::unexpected(std::move(error)); }

    Error system_package_refusal(std::string const& version)
    {
        return Error { fmt::format("version {} comes through the system's package manager, which installed this copy "
                                   "of the program: update it there",
                           version),
            ErrorKind::Unsupported };
    }

} // namespace

// Not a coroutine: it copies what the download needs into the task's arguments, so this object may
// go before the task ends. An invalid address travels along as an error and is answered by the
// task.
Task<ErrorOr<Package>> PendingUpdate::download(Runtime& runtime, ChunkCallback on_chunk, FinishCallback on_finish) const
{
    // Refused before anything is fetched, as the package could not be installed from here anyway.
    if (m_install_owner == InstallOwner::SystemPackageManager)
        return refused<Package>(system_package_refusal(version));
    return download_package(runtime, download_request(), clock, std::move(on_chunk), std::move(on_finish));
}

namespace {

    OfferCheck offer_check(PendingUpdate const& update, std::string pubkey, UpdatePlatform platform,
        bool may_install_older, InstallStep step, RefusalReport report)
    {
        return OfferCheck { std::move(pubkey), update.signature, update.version, update.current_version,
            std::move(platform), may_install_older, std::move(step), std::move(report) };
    }

} // namespace

Task<ErrorOr<void>> PendingUpdate::install(Runtime& runtime, Package package) const
{
    if (m_install_owner == InstallOwner::SystemPackageManager)
        return refused<void>(system_package_refusal(version));
    return install_package(runtime,
        offer_check(*this, m_pubkey, m_platform, m_may_install_older, m_install_step, m_report_refusal),
        std::move(package));
}

Task<ErrorOr<void>> PendingUpdate::download_and_install(
    Runtime& runtime, ChunkCallback on_chunk, FinishCallback on_finish) const
{
    // When the package manager owns the install, download already gives the refusal, which ends
    // the whole task, so the owner needs no test here.
    return download_then_install(runtime, download(runtime, std::move(on_chunk), std::move(on_finish)),
        offer_check(*this, m_pubkey, m_platform, m_may_install_older, m_install_step, m_report_refusal));
}

ErrorOr<SemVer> Updater::current_version() const
{
    auto current = SemVer::parse(m_environment.current_version);
    if (!current)
        return make_error(
            fmt::format("the running version `{}` is not a semantic version", m_environment.current_version),
            ErrorKind::InvalidInput);
    return *current;
}

http::Request Updater::manifest_request(std::string const& endpoint) const
{
    std::string url = endpoint;
    // With version 1.4.0 on linux and x86_64, a path `/{{target}}-{{arch}}/{{current_version}}`
    // becomes `/linux-x86_64/1.4.0`. An endpoint without placeholders stays as it is.
    replace_placeholder(url, "current_version", m_environment.current_version);
    replace_placeholder(url, "target", m_environment.platform.target);
    replace_placeholder(url, "arch", m_environment.platform.arch);
    replace_placeholder(url, "bundle_type", m_environment.platform.installer_kind.value_or("unknown"));

    http::Request request;
    request.url = url;
    for (auto const& [name, value] : m_headers)
        request.headers.push_back({ name, value });
    if (!has_header(m_headers, "accept"))
        request.headers.push_back({ "Accept", "application/json" });
    // A check has a bound even when none was set, so a silent endpoint holds up the next one for
    // 30 seconds at most by default.
    request.timeout = m_timeout.value_or(DEFAULT_CHECK_TIMEOUT);
    request.max_body = MAX_MANIFEST_SIZE;
    return request;
}

// Sorts an answer by what the check does next. Anything unusable is logged and leads to the next
// endpoint instead of failing the check; a 204 or a valid manifest ends the search.
Updater::ManifestAnswer Updater::read_manifest_answer(ErrorOr<http::Response> response) const
{
    if (!response) {
        auto const& error = response.error();
        log::warn(LOG_TARGET, "update endpoint did not answer: {}",
            http::is_body_too_large(error) ? std::string("the release manifest is too large") : error.message);
        return NextEndpoint {};
    }
    // Has to come before the parsing: 204 lies in the success range, and its empty body would
    // count as an invalid manifest.
    if (response->status == 204)
        return NoUpdate {};
    if (response->status < 200 || response->status > 299) {
        log::warn(LOG_TARGET, "update endpoint answered {}", status_text(response->status));
        return NextEndpoint {};
    }
    auto parsed = parse_release_manifest(response->body);
    if (!parsed) {
        log::warn(LOG_TARGET, "update endpoint sent no valid release manifest: {}", parsed.error().message);
        return NextEndpoint {};
    }
    return std::move(*parsed);
}

// A null pointer is a success that means no update; an error means the question could not be
// answered. No manifest stands for endpoints that all gave nothing usable.
ErrorOr<std::shared_ptr<PendingUpdate const>> Updater::offer(
    SemVer const& current, std::optional<ReleaseManifest> manifest) const
{
    if (!manifest)
        return make_error("Could not fetch a valid release JSON from the remote", ErrorKind::NotFound);
    if (!m_comparator(current, *manifest))
        return nullptr;

    auto const& platform = m_environment.platform;
    // Looked up after the comparison, so a release that is not wanted never fails for lacking this
    // platform. A wanted one without an entry is an error, not "no update".
    auto entry
        = TRY(select_platform(*manifest, platform_keys(platform.target, platform.arch, platform.installer_kind)));

    auto update = std::make_shared<PendingUpdate>();
    update->current_version = m_environment.current_version;
    update->version = manifest->version_text;
    update->body = manifest->notes;
    update->date = manifest->pub_date;
    update->download_url = std::move(entry.url);
    update->signature = std::move(entry.signature);
    update->m_install_owner = m_environment.install_owner;
    update->raw_json = std::move(manifest->raw);
    update->headers = m_headers;
    // Left unset, the download has no bound on its whole length, unlike the manifest request.
    update->timeout = m_timeout;
    update->m_pubkey = m_settings.pubkey;
    update->m_insecure_transport = m_settings.insecure_transport;
    update->stall_limit = m_settings.download_stall_limit;
    update->m_install_step = m_environment.install_step;
    update->m_report_refusal = m_environment.report_refusal;
    update->m_platform = m_environment.platform;
    update->m_may_install_older = m_allow_older;
    update->m_user_agent = fmt::format("zephrin-updater/{}", m_environment.current_version);
    return update;
}

// Passes a copy of the updater into the coroutine, so this object may go while requests are under
// way.
Task<ErrorOr<std::shared_ptr<PendingUpdate const>>> Updater::check(Runtime& runtime) const
{
    return check_endpoints(*this, runtime);
}

// One endpoint after the other, each asked once the last has answered.
Task<ErrorOr<std::shared_ptr<PendingUpdate const>>> Updater::check_endpoints(Updater updater, Runtime& runtime)
{
    // Parsed ahead of the loop, so a running version that cannot be compared fails before any
    // request is sent.
    auto current = CO_TRY(updater.current_version());
    for (auto const& endpoint : updater.m_settings.endpoints) {
        auto answer = updater.read_manifest_answer(co_await fetched(runtime, updater.manifest_request(endpoint)));
        if (std::holds_alternative<NoUpdate>(answer))
            co_return nullptr;
        // The first valid manifest decides, even if offer then finds nothing newer or fails. With
        // a 500 from the first endpoint and a manifest from the second, the second is used and a
        // third is never asked.
        if (auto* manifest = std::get_if<ReleaseManifest>(&answer))
            co_return updater.offer(current, std::move(*manifest));
    }
    co_return updater.offer(current, std::nullopt);
}

UpdaterBuilder::UpdaterBuilder(UpdaterEnvironment environment, UpdaterSettings settings)
{
    m_updater.m_environment = std::move(environment);
    m_updater.m_settings = std::move(settings);
    // Stands until version_comparator replaces it; a release equal to the running version is not
    // offered.
    m_updater.m_comparator
        = [](SemVer const& current, ReleaseManifest const& release) { return release.version > current; };
}

// All or nothing: the addresses gather in a list of their own, so one bad entry leaves the former
// endpoints in place. An empty list passes here and is refused by build.
ErrorOr<void> UpdaterBuilder::endpoints(std::vector<std::string> urls)
{
    std::vector<std::string> parsed;
    for (auto const& text : urls) {
        auto url = Url::parse(text);
        if (!url)
            return make_error(
                fmt::format("invalid updater endpoint: {}", url.error().message), ErrorKind::InvalidInput);
        if (url->scheme() != "http" && url->scheme() != "https")
            return make_error("updater endpoints must use http or https", ErrorKind::InvalidInput);
        // The serialized form is kept, in which a placeholder may stand percent-encoded;
        // manifest_request finds it either way.
        parsed.push_back(url->serialize());
    }
    m_updater.m_settings.endpoints = std::move(parsed);
    return {};
}

// The comparator must be callable, since offer calls it without a test.
void UpdaterBuilder::version_comparator(VersionComparator comparator)
{
    m_updater.m_comparator = std::move(comparator);
}

// Affects the install check alone. The comparator still decides what is offered, so a rollback
// needs one that accepts older releases as well as this.
void UpdaterBuilder::allow_older(bool allowed) { m_updater.m_allow_older = allowed; }

// Bounds each manifest request and, through the offer, the whole of a later download.
void UpdaterBuilder::timeout(std::chrono::milliseconds timeout)
{
    // The HTTP client reads zero as "no limit"; a time-out of zero means none is waited for.
    m_updater.m_timeout = std::max(timeout, std::chrono::milliseconds(1));
}

// Sent with the manifest requests and with the download. A repeated name adds a second header
// rather than replacing the first.
void UpdaterBuilder::header(std::string name, std::string value)
{
    m_updater.m_headers.emplace_back(std::move(name), std::move(value));
}

ErrorOr<Updater> UpdaterBuilder::build() const
{
    if (m_updater.m_settings.endpoints.empty())
        return make_error("Updater does not have any endpoints set.", ErrorKind::InvalidInput);
    if (m_updater.m_settings.pubkey.empty())
        return make_error("the updater has no public key to check packages with", ErrorKind::InvalidInput);
    // Parsed only so that a malformed key fails now and not after a download; install_package
    // parses the text again.
    TRY(MinisignPublicKey::parse(m_updater.m_settings.pubkey));
    // Returns a copy, so the builder can be changed and used again without touching this updater.
    return m_updater;
}

} // namespace zephrin::updater
