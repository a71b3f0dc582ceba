/*
 * Downloads update packages from local servers and checks the bytes, the hash, the refusals and
 * what is left on disk. download_on_runtime turns one download to its end on the test's thread and
 * adds up the chunk lengths it was told of. SecureServer serves https under an authority made for
 * the test, which it adds to the extra root certificates, and DownloadFolder directs temporary
 * files to a folder whose entries can be counted. Both must exist before the download starts. The
 * last test feeds StallRule invented times and needs no server.
 */
#include "base/async/runtime.h"
#include "base/files/file_read.h"
#include "base/http/http_async.h"
#include "base/http/http_client.h"
#include "core/updater/updater.h"
#include "support/eventually.h"
#include "support/http_test_server.h"
#include "support/scoped_env.h"
#include "support/silent_listener.h"
#include "support/temp_dir.h"
#include "support/turned_runtime.h"

#include <fcntl.h>
#include <filesystem>
#include <future>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <unistd.h>

using namespace zephrin;
using namespace zephrin::updater;
using namespace zephrin::test_support;
using namespace std::chrono_literals;

namespace {

// A download on a runtime the test's thread turns.
ErrorOr<Package> download_on_runtime(PendingUpdate const& update, uint64_t* chunks_seen = nullptr)
{
    // This runtime ends with the function, yet callers go on to read the package's file, so a
    // Package must not depend on it.
    TurnedRuntime turned;
    return turned.run(update.download(turned.runtime,
        [chunks_seen](uint64_t length, std::optional<uint64_t>) {
            if (chunks_seen)
                *chunks_seen += length;
        },
        {}));
}

// The process's peak resident memory (VmHWM), in bytes, and a fresh start of it.
uint64_t peak_resident_bytes()
{
    auto status = read_file_at_most("/proc/self/status", 64 * 1024);
    if (!status)
        return 0;
    auto at = status->find("VmHWM:");
    // The kernel gives the figure in KiB, hence the 1024. The 6 skips the label itself, and
    // strtoull passes over the blanks after it. An unreadable status or a missing label gives 0.
    return at == std::string::npos ? 0 : std::strtoull(status->c_str() + at + 6, nullptr, 10) * 1024;
}
bool reset_peak_resident()
{
    // Writing 5 here makes the kernel lower the recorded peak to the present resident size. Where
    // that is not possible the result is false and the caller skips its test.
    auto written = ::open("/proc/self/clear_refs", O_WRONLY | O_CLOEXEC);
    bool const reset = written >= 0 && ::write(written, "5", 1) == 1;
    if (written >= 0)
        ::close(written);
    return reset;
}

// The update downloads a test makes are files of their own in this folder.
struct DownloadFolder {
    TempDir dir;
    // Must follow dir, whose path it reads; it is then also destroyed before the folder is.
    ScopedEnv tmpdir { "TMPDIR", dir.path.string() };
    size_t entries() const
    {
        // A default-made iterator marks the end, so this counts the direct entries and does not
        // look into subfolders.
        return static_cast<size_t>(
            std::distance(std::filesystem::directory_iterator(dir.path), std::filesystem::directory_iterator()));
    }
};

struct SecureServer {
    TempDir dir;
    // The order of the members matters: the authority writes its files into dir, and the server is
    // started with those files. Without an authority there is no server either, so tests look at
    // the authority first and skip, and only then assert the server.
    std::optional<TestAuthority> authority = TestAuthority::make(dir.path, "updater");
    std::optional<TestHttpServer> server = authority
        ? TestHttpServer::start({ "--cert", authority->cert_file.string(), "--key", authority->key_file.string() })
        : std::nullopt;
    SecureServer()
    {
        if (authority)
            http::set_extra_root_certificates(authority->ca_pem);
    }
    // The extra roots are shared by the whole process. Clearing them here also covers a test that
    // leaves early through a skip or a failed assertion.
    ~SecureServer() { http::set_extra_root_certificates({}); }
    // Reads server without checking it, so call it only after asserting that the server started.
    std::string url(std::string const& path) const { return server->url(path, "127.0.0.1", "https"); }
};

} // namespace

TEST(UpdaterDownload, a_package_is_written_to_a_file_of_its_own_hashed_as_it_arrives_and_goes_with_its_last_holder)
{
    NoProxyEnvironment no_proxy;
    SecureServer secure;
    DownloadFolder folder;
    if (!secure.authority)
        GTEST_SKIP() << "the openssl program could not make test certificates";
    ASSERT_TRUE(secure.server);
    // This is 5242883, the n in both addresses below, so change them together. The number is odd,
    // so no buffer of a power-of-two size above 1 divides it evenly.
    constexpr uint64_t SIZE = 5 * 1024 * 1024 + 3;
    for (auto const* path : { "/bytes?n=5242883", "/unsized?n=5242883" }) {
        PendingUpdate update;
        update.download_url = secure.url(path);
        uint64_t seen = 0;
        auto package = download_on_runtime(update, &seen);
        ASSERT_TRUE(package) << path << ": " << package.error().message;
        EXPECT_EQ(seen, SIZE) << path;
        EXPECT_EQ((*package)->size(), SIZE) << path;
        // The limit is one byte over the expected size, so that a file that is too long cannot
        // pass for a right one.
        auto bytes = read_file_at_most((*package)->path(), SIZE + 1);
        ASSERT_TRUE(bytes) << path << bytes.error().message;
        ASSERT_EQ(bytes->size(), SIZE) << path;
        // BLAKE2b-512 gives 64 raw bytes, and the package's hash is compared in that form, not as
        // hex digits.
        std::string hash(64, '\0');
        unsigned int length = 0;
        ASSERT_EQ(EVP_Digest(bytes->data(), bytes->size(), reinterpret_cast<unsigned char*>(hash.data()), &length,
                      EVP_blake2b512(), nullptr),
            1);
        EXPECT_EQ((*package)->blake2b_512(), hash) << path;
        // Exactly one file exists while the package is held. Dropping its only holder removes the
        // file at once, so the next count needs no waiting.
        EXPECT_EQ(folder.entries(), 1u) << path;
        package->reset();
        EXPECT_EQ(folder.entries(), 0u) << path;
    }
}

TEST(UpdaterDownload, a_download_without_a_length_past_the_cap_is_refused_in_bounded_memory_and_leaves_no_file)
{
    NoProxyEnvironment no_proxy;
    SecureServer secure;
    DownloadFolder folder;
    if (!secure.authority)
        GTEST_SKIP() << "the openssl program could not make test certificates";
    ASSERT_TRUE(secure.server);
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer keeps freed pieces resident in its quarantine";
#endif
    if (!reset_peak_resident())
        GTEST_SKIP() << "the peak of resident memory cannot be reset here";
    // Read after the reset, so that the difference further down is the growth during this download
    // and not an earlier test's peak.
    uint64_t const before = peak_resident_bytes();
    PendingUpdate update;
    // Without an announced length the cap can only be applied to bytes that have already arrived.
    // More than half the cap must therefore be seen before the refusal, while resident memory may
    // grow by less than 64 MiB, which a body held in memory would exceed.
    update.download_url = secure.url("/unsized?n=" + std::to_string(2ull * 1000 * 1000 * 1000));
    uint64_t seen = 0;
    auto package = download_on_runtime(update, &seen);
    ASSERT_FALSE(package);
    EXPECT_EQ(package.error().message, "the update package is larger than the updater accepts");
    EXPECT_GT(seen, MAX_PACKAGE_SIZE / 2);
    EXPECT_LT(peak_resident_bytes() - before, 64ull * 1024 * 1024);
    // Polled, because the file need not be gone yet at the moment the error is returned.
    EXPECT_TRUE(eventually([&] { return folder.entries() == 0; }));
}

TEST(UpdaterDownload, an_https_package_address_that_redirects_to_http_is_refused_before_any_byte)
{
    NoProxyEnvironment no_proxy;
    TempDir dir;
    auto authority = TestAuthority::make(dir.path, "updater");
    if (!authority)
        GTEST_SKIP() << "the openssl program could not make test certificates";
    auto secure
        = TestHttpServer::start({ "--cert", authority->cert_file.string(), "--key", authority->key_file.string() });
    auto plain = TestHttpServer::start();
    ASSERT_TRUE(secure && plain);
    http::set_extra_root_certificates(authority->ca_pem);

    // Each call is itself a request to the plain server and raises its count, so two calls with
    // nothing between them differ by one. A failed request gives -1, and two failures cannot pass
    // the comparison below, since -1 is not -1 + 1.
    auto count_of_plain = [&] {
        TurnedRuntime turned;
        http::Request request;
        request.url = plain->url("/count");
        auto response = turned.wait<ErrorOr<http::Response>>(
            [&](Sequence sequence, http::Completion done) { http::start(turned.runtime, request, sequence, done); });
        return response ? nlohmann::json::parse(response->body)["count"].get<int>() : -1;
    };

    struct Case {
        char const* what;
        std::string url;
        std::string refusal;
    };
    // Both refusals can be decided from the head of the response, which is why no chunk may be
    // seen: one from the target of the redirect, the other from an announced length of 10000000000
    // bytes.
    std::vector<Case> const cases = {
        { "a redirect to plain http", secure->url("/redirect?to=" + plain->url("/bytes?n=10"), "127.0.0.1", "https"),
            "redirect to an address that does not use https" },
        { "a Content-Length past the cap", secure->url("/claim?length=10000000000", "127.0.0.1", "https"),
            "the update package is larger than the updater accepts" },
    };
    for (auto const& each : cases) {
        int before = count_of_plain();
        PendingUpdate update;
        update.download_url = each.url;
        uint64_t seen = 0;
        auto started = std::chrono::steady_clock::now();
        auto package = download_on_runtime(update, &seen);
        ASSERT_FALSE(package) << each.what;
        EXPECT_EQ(package.error().message, each.refusal) << each.what;
        EXPECT_EQ(seen, 0u) << each.what;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << each.what;
        // Only the counting request reached the plain server.
        EXPECT_EQ(count_of_plain(), before + 1) << each.what;
    }
    http::set_extra_root_certificates({});
}

TEST(UpdaterDownload, a_download_overtaken_by_its_deadline_ends_its_request)
{
    NoProxyEnvironment no_proxy;
    // The package's server takes the connection and never answers.
    auto silent = SilentListener::start();
    ASSERT_TRUE(silent);
    // This runtime has worker threads of its own, because the test's thread has to move the clock
    // while the download is under way.
    Runtime runtime { RuntimeOptions { .workers = 2 } };
    ManualClock clock;
    PendingUpdate update;
    // Dropping the first four characters, http, and putting https in front changes the scheme and
    // keeps the rest. The listener speaks no TLS, so the request stays open until something ends
    // it.
    update.download_url = "https" + silent->url("/package.tar.gz").substr(4);
    bool chunk_seen = false;

    std::promise<std::optional<ErrorOr<Package>>> ended;
    runtime.make_sequence().post([&] {
        with_deadline(
            clock, 10s, update.download(runtime, [&](uint64_t, std::optional<uint64_t>) { chunk_seen = true; }, {}))
            .start([&](auto raced) { ended.set_value(std::move(raced)); },
                [&](std::exception_ptr failure) { ended.set_exception(failure); });
    });
    // The clock may move only once the request is in flight; moved sooner, the deadline could pass
    // with no request there to be ended.
    ASSERT_TRUE(eventually([&] { return http::requests_in_flight(runtime) == 1; }));
    clock.advance(10s);
    auto raced = ended.get_future();
    // These 20 s are real time, while the deadline's 10 s pass at once on the manual clock.
    ASSERT_EQ(raced.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(raced.get().has_value()) << "the download ended before its deadline";
    // Nothing is left reading for a step that no longer waits.
    EXPECT_TRUE(eventually([&] { return http::requests_in_flight(runtime) == 0; }));
    EXPECT_FALSE(chunk_seen);
}

TEST(UpdaterDownload, a_server_that_stops_sending_fails_the_download_after_the_stall_limit_and_leaves_no_file)
{
    NoProxyEnvironment no_proxy;
    SecureServer secure;
    DownloadFolder folder;
    if (!secure.authority)
        GTEST_SKIP() << "the openssl program could not make test certificates";
    ASSERT_TRUE(secure.server);
    // The package's server takes the connection and never answers.
    auto silent = SilentListener::start();
    ASSERT_TRUE(silent);
    struct Case {
        char const* what;
        std::string url;
        uint64_t bytes_before;
    };
    // Each server holds its connection for a minute after its last byte.
    std::vector<Case> const cases = {
        { "silent after 30 %", secure.url("/claim?length=1000&send=300"), 300 },
        { "silent after 99 %", secure.url("/claim?length=1000&send=990"), 990 },
        { "silent before the head", "https" + silent->url("/package.tar.gz").substr(4), 0 },
    };
    for (auto const& each : cases) {
        PendingUpdate update;
        update.download_url = each.url;
        // At 1 KiB/s a window of 400 ms must hold 1024 * 0.4 = 409.6 bytes. The 300 bytes fall
        // short of that in the very first window. The 990 bytes satisfy it, so that download
        // stalls in a later one, and the time taken is only required to be at least 400 ms.
        update.stall_limit = 400ms;
        uint64_t seen = 0;
        auto started = std::chrono::steady_clock::now();
        auto package = download_on_runtime(update, &seen);
        auto const took = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(package) << each.what;
        EXPECT_EQ(package.error().message, "the update download stalled: it received less than 1 KiB/s over 400 ms")
            << each.what;
        EXPECT_EQ(package.error().kind, ErrorKind::Timeout) << each.what;
        EXPECT_EQ(seen, each.bytes_before) << each.what;
        EXPECT_GE(took, 400ms) << each.what;
        EXPECT_LT(took, 10s) << each.what;
        EXPECT_TRUE(eventually([&] { return folder.entries() == 0; })) << each.what;
    }
}

TEST(UpdaterDownload, a_body_that_drips_fails_at_its_first_window_under_the_minimum_rate_and_leaves_no_file)
{
    NoProxyEnvironment no_proxy;
    SecureServer secure;
    DownloadFolder folder;
    if (!secure.authority)
        GTEST_SKIP() << "the openssl program could not make test certificates";
    ASSERT_TRUE(secure.server);
    // A byte every 50 ms never lets the connection fall silent, and is far below 1 KiB/s.
    PendingUpdate update;
    // The whole body would take 100 * 0.05 = 5 s, and a window of 400 ms holds about 8 of its
    // bytes where 409.6 are needed. Ending in under 4 s with fewer than 100 bytes shows that the
    // rate ended the download, not the end of the body.
    update.download_url = secure.url("/drip?n=100&every=0.05");
    update.stall_limit = 400ms;
    uint64_t seen = 0;
    auto started = std::chrono::steady_clock::now();
    auto package = download_on_runtime(update, &seen);
    auto const took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(package) << "the whole dripped body was taken";
    EXPECT_EQ(package.error().message, "the update download stalled: it received less than 1 KiB/s over 400 ms");
    EXPECT_EQ(package.error().kind, ErrorKind::Timeout);
    EXPECT_LT(seen, 100u);
    EXPECT_LT(took, 4s);
    EXPECT_TRUE(eventually([&] { return folder.entries() == 0; }));
}

TEST(StallRule, a_download_stalls_once_any_window_from_its_start_on_holds_less_than_the_minimum_rate)
{
    using Clock = StallRule::Clock;
    struct Case {
        char const* what;
        // Seconds after the start and bytes of each chunk.
        std::vector<std::pair<double, uint64_t>> chunks;
        // The chunk the rule stops at, or none.
        std::optional<size_t> stalls_at;
    };
    auto steady = [](double every, uint64_t bytes, int count) {
        std::vector<std::pair<double, uint64_t>> chunks;
        for (int i = 1; i <= count; ++i)
            chunks.push_back({ every * i, bytes });
        return chunks;
    };
    // Thirty chunks fill seconds 1 to 30, then single bytes arrive 59 s apart. The first of them
    // has index 30 and comes at 30 + 59 = 89 s. The minute before it reaches back to 29 s and
    // holds at most 2 * 2048 + 1 = 4097 bytes, where 60 * 1024 = 61440 are needed.
    auto burst_then_drip = steady(1, 2048, 30);
    for (int i = 0; i < 5; ++i)
        burst_then_drip.push_back({ 30 + 59.0 * (i + 1), 1 });
    // Indexes count from 0, and no chunk is judged before a full minute has passed. A byte at 59 s
    // is therefore accepted and the one at 118 s, index 1, stalls. With 1000 bytes a second, index
    // 59 arrives at 60 s with 60000 bytes, under 61440, whereas 1024 a second reaches exactly
    // 61440 and passes. In the slow case index 5 arrives at 60 s with only 600 bytes.
    Case const cases[] = {
        // One byte every 59 s never leaves the connection silent for a minute.
        { "a byte every 59 s", steady(59, 1, 10), 1 },
        { "2 KiB/s for ten minutes", steady(1, 2048, 600), std::nullopt },
        { "exactly 1 KiB/s", steady(1, 1024, 300), std::nullopt },
        { "just under 1 KiB/s", steady(1, 1000, 300), 59 },
        // The first minute is fast; the rate is judged over every window, not the whole.
        { "fast, then a drip", burst_then_drip, 30 },
        { "a slow first minute", steady(10, 100, 20), 5 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        auto const start = Clock::time_point {} + std::chrono::hours(1);
        // The rule learns the time only from its arguments, so ten minutes of traffic are judged
        // without waiting for them.
        StallRule rule(60s, start);
        std::optional<size_t> stalled;
        for (size_t i = 0; i < c.chunks.size() && !stalled; ++i) {
            auto at
                = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(c.chunks[i].first));
            // The loop ends at the first refusal, so stalled is the earliest chunk the rule stops
            // at, and stays empty if every chunk is accepted.
            if (!rule.take(at, c.chunks[i].second))
                stalled = i;
        }
        EXPECT_EQ(stalled, c.stalls_at);
    }
}
