/*
 * Checks which certificate bundles the agent's HTTP client picks up, how they are read, and which
 * TLS connections succeed as a result. Several tests make throwaway authorities with the openssl
 * program, and skip themselves if that fails; some then start a local HTTPS server with such a
 * certificate. The bundle file and its variable have to be in place before a client is built,
 * because the roots are gathered at that point. The shared client's life hangs on the holds and
 * pointers to it, so the order in which these are released is part of what is tested.
 */
#include "agent/provider/agent_http_client.h"
#include "agent/runtime/runtime_settings.h"
#include "base/async/runtime.h"
#include "base/http/http_async.h"
#include "base/json/json.h"
#include "support/http_fetch.h"
#include "support/http_test_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <gtest/gtest.h>
#include <unistd.h>

using namespace zephrin;
using namespace zephrin::agent;
using namespace zephrin::test_support;
using zephrin::test_support::ScopedEnv;
using zephrin::test_support::TempDir;

namespace {

// No bundle variable of the machine, no proxy and no configuration folder with files.
struct CleanEnvironment {
    // Declared before the variables because the HOME entry reads its path during initialisation.
    TempDir home;
    ScopedEnv variables[9] = { { "TAVO_CA_BUNDLE", std::nullopt }, { "NODE_EXTRA_CA_CERTS", std::nullopt },
        { "SSL_CERT_FILE", std::nullopt }, { "VELTRIX_CA_BUNDLE", std::nullopt }, { "HOME", home.path.string() },
        { "TAVO_HOME", std::nullopt }, { "TAVO_CONFIG_DIR", std::nullopt }, { "HTTPS_PROXY", std::nullopt },
        { "https_proxy", std::nullopt } };
};

http::Request get(std::string url)
{
    http::Request request;
    request.url = std::move(url);
    // Shorter than the 20 seconds fetch_with waits, so a stalled server shows up as the request's
    // own failure first.
    request.timeout = std::chrono::seconds(10);
    return request;
}

} // namespace

TEST(AgentCaBundles, candidates_come_from_the_variables_then_each_configuration_folder_each_once)
{
    CleanEnvironment clean;
    ScopedEnv first("TAVO_CA_BUNDLE", "  /x/ca.pem  ");
    // Names the same file as the variable above but without the blanks, so the two match only once
    // the value is trimmed, and the path is listed once.
    ScopedEnv same("NODE_EXTRA_CA_CERTS", "/x/ca.pem");
    ScopedEnv blank("SSL_CERT_FILE", "   ");
    ScopedEnv last("VELTRIX_CA_BUNDLE", "/y/ca.pem");
    agent_runtime_settings_set({ .config_dir = "/conf" });
    auto candidates = agent_ca_bundle_candidates();
    // Emptied before the comparison, so the host's folder does not carry over into later tests.
    agent_runtime_settings_set({});
    EXPECT_EQ(candidates,
        (std::vector<std::filesystem::path> {
            "/x/ca.pem", "/y/ca.pem", "/conf/trusted-ca-bundle.pem", "/conf/system-ca-bundle.pem" }));
}

TEST(AgentCaBundles, an_empty_configuration_folder_variable_adds_no_bundle_from_the_current_folder)
{
    CleanEnvironment clean;
    // An empty value counts as a chosen folder. Joined with a bundle name it would give a relative
    // path such as "trusted-ca-bundle.pem", found in whatever directory the program runs in; no
    // such candidate may appear.
    ScopedEnv empty("TAVO_CONFIG_DIR", "");
    EXPECT_TRUE(agent_ca_bundle_candidates().empty());
}

TEST(AgentCaBundles, a_bundle_is_read_up_to_two_mebibytes_and_only_when_every_certificate_decodes)
{
    TempDir dir;
    auto authority = TestAuthority::make(dir.path, "bundle");
    if (!authority)
        GTEST_SKIP() << "the openssl program could not make test certificates";

    // Line breaks after the certificate change the file's size but not what it decodes to. The
    // size must be at least the certificate's own length, since the subtraction is unsigned and
    // would wrap around.
    auto padded = [&](std::string const& name, size_t size) {
        auto path = dir.path / name;
        std::string text = authority->ca_pem;
        text += std::string(size - text.size(), '\n');
        std::ofstream(path, std::ios::binary) << text;
        return path;
    };
    // The limit itself is still accepted; one byte more and the bundle yields nothing.
    EXPECT_FALSE(read_ca_bundle(padded("exact.pem", CA_BUNDLE_SIZE_LIMIT)).empty());
    EXPECT_TRUE(read_ca_bundle(padded("over.pem", CA_BUNDLE_SIZE_LIMIT + 1)).empty());
    EXPECT_TRUE(read_ca_bundle(dir.path).empty()) << "a folder adds nothing";
    EXPECT_TRUE(read_ca_bundle(dir.path / "missing.pem").empty());

    // A good certificate comes first, so the empty result shows that one bad entry discards the
    // whole bundle and not just itself.
    std::ofstream(dir.path / "broken.pem")
        << authority->ca_pem << "-----BEGIN CERTIFICATE-----\nnot base64!\n-----END CERTIFICATE-----\n";
    EXPECT_TRUE(read_ca_bundle(dir.path / "broken.pem").empty()) << "a bundle that cannot be decoded adds nothing";
}

TEST(AgentHttpClient, trusts_a_private_root_only_when_a_bundle_names_it_and_names_itself)
{
    CleanEnvironment clean;
    TempDir dir;
    auto authority = TestAuthority::make(dir.path, "agent");
    if (!authority)
        GTEST_SKIP() << "the openssl program could not make test certificates";
    auto server
        = TestHttpServer::start({ "--cert", authority->cert_file.string(), "--key", authority->key_file.string() });
    ASSERT_TRUE(server);
    auto echo = server->url("/echo", "127.0.0.1", "https");
    TurnedRuntime turned;

    // Built while no variable names a bundle, so the private root is unknown. Checking for a Tls
    // error tells a refused certificate from a server that could not be reached.
    auto plain = agent_http_client_build();
    auto refused = fetch_to_end(turned, *plain, get(echo));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::Tls);

    // Too large a bundle is passed over, the next one is used.
    auto large = dir.path / "large.pem";
    // The certificate sits at the very start, so a reader that merely stopped at the limit would
    // still find it. The refusal below shows the file is dropped as a whole.
    std::ofstream(large, std::ios::binary) << authority->ca_pem << std::string(CA_BUNDLE_SIZE_LIMIT + 1, '\n');
    {
        ScopedEnv oversized("TAVO_CA_BUNDLE", large.string());
        EXPECT_FALSE(fetch_to_end(turned, *agent_http_client_build(), get(echo)))
            << "a bundle over the limit is ignored";
    }

    // Blanks around the path are trimmed here too. The client has to be built after this line to
    // carry the root.
    ScopedEnv bundle("TAVO_CA_BUNDLE", "  " + authority->ca_file.string() + "  ");
    auto client = agent_http_client_build();
    auto answer = fetch_to_end(turned, *client, get(echo));
    ASSERT_TRUE(answer) << answer.error().message;
    auto seen = Json::parse(answer->body);
    std::string user_agent;
    // Each header is a pair of name and value. Names are compared in two spellings because HTTP
    // does not fix their letter case.
    for (auto const& header : seen["headers"]) {
        if (header[0].get<std::string>() == "user-agent" || header[0].get<std::string>() == "User-Agent")
            user_agent = header[1].get<std::string>();
    }
    EXPECT_EQ(user_agent, "tavo-agent/0.1.0");

    // A second request rides the connection the first one opened.
    auto first = fetch_to_end(turned, *client, get(server->url("/peer", "127.0.0.1", "https")));
    // Sent once the first answer has been read to its end, so that connection is free to be used
    // again. A new connection would normally come from another local port and give a different
    // peer.
    auto second = fetch_to_end(turned, *client, get(server->url("/peer", "127.0.0.1", "https")));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(Json::parse(first->body)["peer"], Json::parse(second->body)["peer"]);
}

namespace {

// Turns the callback interface into a blocking call. This thread sleeps in wait_for while the
// request runs, so the callback has to arrive on one of the runtime's own threads; a runtime the
// caller must turn itself would get nowhere here.
ErrorOr<http::Response> fetch_with(http::Client const& client, Runtime& runtime, std::string url)
{
    std::promise<ErrorOr<http::Response>> promise;
    auto future = promise.get_future();
    http::start(client, runtime, get(std::move(url)), runtime.make_sequence(),
        [&promise](ErrorOr<http::Response> result) { promise.set_value(std::move(result)); });
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
        return make_error("the request never completed");
    return future.get();
}

// Replaces the whole file and closes it before returning, so a client built next reads the new
// text.
void write_bundle(std::filesystem::path const& path, std::string const& text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

} // namespace

TEST(AgentHttpClient, the_shared_client_goes_with_its_last_hold_and_comes_back_from_the_bundles_as_they_are_then)
{
    CleanEnvironment clean;
    TempDir dir;
    auto first = TestAuthority::make(dir.path, "first");
    auto second = TestAuthority::make(dir.path, "second");
    if (!first || !second)
        GTEST_SKIP() << "the openssl program could not make test certificates";
    auto bundle = dir.path / "bundle.pem";
    write_bundle(bundle, first->ca_pem);
    ScopedEnv variable("TAVO_CA_BUNDLE", bundle.string());

    auto hold = agent_http_client_hold();
    auto second_hold = agent_http_client_hold();
    auto held = agent_http_client();
    EXPECT_EQ(held->extra_root_count(), 1u);
    EXPECT_EQ(agent_http_client(), held) << "one client while a hold lives";
    // A weak pointer does not keep the client alive, so it can tell when the last owner has gone.
    // The test's own strong pointer has to be dropped first, or it would hide what the holds do.
    std::weak_ptr<http::Client const> watched = held;
    held.reset();
    hold.reset();
    EXPECT_FALSE(watched.expired()) << "another hold still keeps it";
    second_hold.reset();
    EXPECT_TRUE(watched.expired()) << "the last hold lets it go, with its connections and roots";

    // One PEM file may carry several certificates; two joined here give a count of 2.
    write_bundle(bundle, first->ca_pem + second->ca_pem);
    auto rebuilt = agent_http_client();
    EXPECT_EQ(rebuilt->extra_root_count(), 2u) << "built again from the bundle as it is now";
    // Without a hold, the pointer handed to the caller is the last thing that owns the client.
    std::weak_ptr<http::Client const> unheld = rebuilt;
    rebuilt.reset();
    EXPECT_TRUE(unheld.expired()) << "with no hold, nothing keeps a client";
}

TEST(AgentHttpClient, a_client_built_again_verifies_its_connections_with_the_roots_it_carries_now)
{
    CleanEnvironment clean;
    TempDir dir;
    auto trusted = TestAuthority::make(dir.path, "trusted");
    auto other = TestAuthority::make(dir.path, "other");
    if (!trusted || !other)
        GTEST_SKIP() << "the openssl program could not make test certificates";
    auto server = TestHttpServer::start({ "--cert", trusted->cert_file.string(), "--key", trusted->key_file.string() });
    ASSERT_TRUE(server);
    auto url = server->url("/echo", "127.0.0.1", "https");
    auto bundle = dir.path / "bundle.pem";
    write_bundle(bundle, trusted->ca_pem);
    ScopedEnv variable("TAVO_CA_BUNDLE", bundle.string());
    // One runtime serves both clients, so a connection that outlived the first client would be
    // there for the second to pick up.
    Runtime runtime { RuntimeOptions { .workers = 2, .blocking_threads = 1, .network_threads = 1 } };

    {
        // The hold ends with this block. If it lived on, the next call would return the same
        // client with the old root instead of building one from the rewritten bundle.
        auto hold = agent_http_client_hold();
        auto answer = fetch_with(*agent_http_client(), runtime, url);
        ASSERT_TRUE(answer) << answer.error().message;
        EXPECT_EQ(answer->status, 200);
    }
    // The connection the first client verified must not serve a client whose bundle no
    // longer names the server's root.
    write_bundle(bundle, other->ca_pem);
    // The server still presents the first authority's certificate, which the new bundle does not
    // cover. A success here would mean the check had been bypassed by an older connection.
    auto hold = agent_http_client_hold();
    auto refused = fetch_with(*agent_http_client(), runtime, url);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::Tls) << refused.error().message;
}
