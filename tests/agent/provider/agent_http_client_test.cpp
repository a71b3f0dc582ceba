#include "agent/provider/agent_http_client.h"
#include "agent/runtime/runtime_settings.h"
#include "base/json.h"
#include "support/http_fetch.h"
#include "support/http_test_server.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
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
    request.timeout = std::chrono::seconds(10);
    return request;
}

} // namespace

TEST(AgentCaBundles, candidates_come_from_the_variables_then_each_configuration_folder_each_once)
{
    CleanEnvironment clean;
    ScopedEnv first("TAVO_CA_BUNDLE", "  /x/ca.pem  ");
    ScopedEnv same("NODE_EXTRA_CA_CERTS", "/x/ca.pem");
    ScopedEnv blank("SSL_CERT_FILE", "   ");
    ScopedEnv last("VELTRIX_CA_BUNDLE", "/y/ca.pem");
    agent_runtime_settings_set({ .config_dir = "/conf" });
    auto candidates = agent_ca_bundle_candidates();
    agent_runtime_settings_set({});
    EXPECT_EQ(candidates,
        (std::vector<std::filesystem::path> {
            "/x/ca.pem", "/y/ca.pem", "/conf/trusted-ca-bundle.pem", "/conf/system-ca-bundle.pem" }));
}

TEST(AgentCaBundles, an_empty_configuration_folder_variable_adds_no_bundle_from_the_current_folder)
{
    CleanEnvironment clean;
    ScopedEnv empty("TAVO_CONFIG_DIR", "");
    EXPECT_TRUE(agent_ca_bundle_candidates().empty());
}

TEST(AgentCaBundles, a_bundle_is_read_up_to_two_mebibytes_and_only_when_every_certificate_decodes)
{
    TempDir dir;
    auto authority = TestAuthority::make(dir.path, "bundle");
    if (!authority)
        GTEST_SKIP() << "the openssl program could not make test certificates";

    auto padded = [&](std::string const& name, size_t size) {
        auto path = dir.path / name;
        std::string text = authority->ca_pem;
        text += std::string(size - text.size(), '\n');
        std::ofstream(path, std::ios::binary) << text;
        return path;
    };
    EXPECT_FALSE(read_ca_bundle(padded("exact.pem", CA_BUNDLE_SIZE_LIMIT)).empty());
    EXPECT_TRUE(read_ca_bundle(padded("over.pem", CA_BUNDLE_SIZE_LIMIT + 1)).empty());
    EXPECT_TRUE(read_ca_bundle(dir.path).empty()) << "a folder adds nothing";
    EXPECT_TRUE(read_ca_bundle(dir.path / "missing.pem").empty());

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

    auto plain = agent_http_client_build();
    auto refused = fetch_to_end(turned, *plain, get(echo));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::Tls);

    // Too large a bundle is passed over, the next one is used.
    auto large = dir.path / "large.pem";
    std::ofstream(large, std::ios::binary) << authority->ca_pem << std::string(CA_BUNDLE_SIZE_LIMIT + 1, '\n');
    {
        ScopedEnv oversized("TAVO_CA_BUNDLE", large.string());
        EXPECT_FALSE(fetch_to_end(turned, *agent_http_client_build(), get(echo)))
            << "a bundle over the limit is ignored";
    }

    ScopedEnv bundle("TAVO_CA_BUNDLE", "  " + authority->ca_file.string() + "  ");
    auto client = agent_http_client_build();
    auto answer = fetch_to_end(turned, *client, get(echo));
    ASSERT_TRUE(answer) << answer.error().message;
    auto seen = Json::parse(answer->body);
    std::string user_agent;
    for (auto const& header : seen["headers"]) {
        if (header[0].get<std::string>() == "user-agent" || header[0].get<std::string>() == "User-Agent")
            user_agent = header[1].get<std::string>();
    }
    EXPECT_EQ(user_agent, "tavo-agent/0.1.0");

    // A second request rides the connection the first one opened.
    auto first = fetch_to_end(turned, *client, get(server->url("/peer", "127.0.0.1", "https")));
    auto second = fetch_to_end(turned, *client, get(server->url("/peer", "127.0.0.1", "https")));
    ASSERT_TRUE(first && second);
    EXPECT_EQ(Json::parse(first->body)["peer"], Json::parse(second->body)["peer"]);
}
