#include "base/http_client.h"
#include "base/runtime.h"
#include "core/updater/updater.h"
#include "support/http_test_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <future>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace zephrin;
using namespace zephrin::updater;
using namespace zephrin::test_support;
using namespace std::chrono_literals;

namespace {

// A download on the runtime, waited for by the test's thread.
ErrorOr<std::string> download_on_runtime(PendingUpdate const& update, uint64_t* chunks_seen = nullptr)
{
    Runtime runtime { RuntimeOptions { .workers = 2 } };
    auto sequence = runtime.make_sequence();
    std::promise<ErrorOr<std::string>> done;
    update.download(
        runtime, sequence,
        [chunks_seen](uint64_t length, std::optional<uint64_t>) {
            if (chunks_seen)
                *chunks_seen += length;
        },
        {}, [&done](ErrorOr<std::string> package) { done.set_value(std::move(package)); });
    auto future = done.get_future();
    EXPECT_EQ(future.wait_for(20s), std::future_status::ready);
    return future.get();
}

struct NoProxy {
    ScopedEnv http { "HTTP_PROXY", std::nullopt }, http_lower { "http_proxy", std::nullopt },
        https { "HTTPS_PROXY", std::nullopt }, https_lower { "https_proxy", std::nullopt };
};

} // namespace

TEST(UpdaterDownload, an_https_package_address_that_redirects_to_http_is_refused_before_any_byte)
{
    NoProxy no_proxy;
    TempDir dir;
    auto authority = TestAuthority::make(dir.path, "updater");
    if (!authority)
        GTEST_SKIP() << "the openssl program could not make test certificates";
    auto secure
        = TestHttpServer::start({ "--cert", authority->cert_file.string(), "--key", authority->key_file.string() });
    auto plain = TestHttpServer::start();
    ASSERT_TRUE(secure && plain);
    http::set_extra_root_certificates(authority->ca_pem);

    auto count_of_plain = [&] {
        auto response = http::fetch([&] {
            http::Request request;
            request.url = plain->url("/count");
            return request;
        }());
        return response ? nlohmann::json::parse(response->body)["count"].get<int>() : -1;
    };

    struct Case {
        char const* what;
        std::string url;
        std::string refusal;
    };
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
