/*
 * Checks over real TLS connections which servers the HTTP client trusts as the CA bundle comes and
 * goes. The fixture makes two unrelated roots, installs one as the system store and starts a
 * loopback server under each. Tests then put a bundle in place, call restart() to choose the trust
 * again, and request both servers. The chosen roots and SSL_CERT_FILE are process-wide, so they
 * carry over from one restart() to the next within a test, and TearDown has to reset them.
 */
#include "base/http/http_client.h"
#include "core/network/trusted_ca_commands.h"
#include "core/network/trusted_ca_fixture.h"
#include "core/network/trusted_ca_startup.h"
#include "support/http_fetch.h"
#include "support/http_test_server.h"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace zephrin::network {
namespace {

    using namespace zephrin::network::testing;

    // An HTTPS server on loopback (Python's ssl module) presenting a certificate of ours.
    class HttpsServer {
    public:
        static bool python_available() { return std::system("python3 -c 'import ssl' >/dev/null 2>&1") == 0; }

        static std::optional<HttpsServer> start(Issued const& server)
        {
            // The script receives the certificate path first and the key path second.
            // ZEPHRIN_SOURCE_DIR must expand to a string literal, since it is joined to the next
            // one at compile time.
            auto child = test_support::TestHttpServer::start_script(ZEPHRIN_SOURCE_DIR
                "/tests/core/network/fixtures_ca/https_server.py",
                { server.certificate.string(), server.key.string() });
            if (!child)
                return std::nullopt;
            return HttpsServer(std::move(*child));
        }

        // The address matches the IP entry that Kind::Server puts in the certificate, so a refusal
        // comes from the unknown issuer and not from a name mismatch.
        std::string url() const { return m_server.url("/", "127.0.0.1", "https"); }

    private:
        explicit HttpsServer(test_support::TestHttpServer server)
            : m_server(std::move(server))
        {
        }

        test_support::TestHttpServer m_server;
    };

    class TrustForHttpClients : public TrustedCaEnvironment {
    protected:
        void SetUp() override
        {
            // Must come first: factory() and root() below depend on the folder it assigns.
            TrustedCaEnvironment::SetUp();
            // Skipping leaves SetUp at once and the test body doesn't run, but TearDown still
            // does, so TearDown must cope with servers that were never started.
            if (!HttpsServer::python_available())
                GTEST_SKIP() << "python3 with its ssl module is missing";
            auto& pki = factory();
            // Kept as a member because the tests later install this root's PEM; the public root is
            // needed only during setup.
            m_private_root = pki.root("/CN=Corporate Private Root");
            auto private_server = pki.issue(*m_private_root, "/CN=appliance.corp.test", Kind::Server);
            auto public_root = pki.root("/CN=Public Test Root");
            auto public_server = pki.issue(public_root, "/CN=public.example.test", Kind::Server);

            // The system's store of this test: the public root only.
            write_file(root() / "system-store.pem", public_root.pem());
            http::set_system_root_certificates_file(root() / "system-store.pem");

            m_private_server = HttpsServer::start(private_server);
            m_public_server = HttpsServer::start(public_server);
            // A fatal failure here keeps the test body from running, which is why the tests
            // dereference both optionals without checking them.
            ASSERT_TRUE(m_private_server && m_public_server) << "python3 could not start the HTTPS servers";
        }

        void TearDown() override
        {
            // Both settings belong to the process, not to the fixture, and would otherwise decide
            // the trust of the next test.
            http::set_extra_root_certificates({});
            http::set_system_root_certificates_file(std::nullopt);
            TrustedCaEnvironment::TearDown();
        }

        // A start of the program: the trust is chosen from the files as they are now.
        std::string restart()
        {
            ::testing::internal::CaptureStderr();
            // Only the trust is chosen again; the process, its environment and m_turned live on.
            // GoogleTest allows one stderr capture at a time, so a caller must end its own before
            // calling restart().
            configure_native_http_tls(folders(), PlatformCaBundles {});
            return ::testing::internal::GetCapturedStderr();
        }

        // On one runtime for the whole test, whose requests may keep their connections.
        ErrorOr<http::Response> get(std::string const& url, std::string extra_roots = {})
        {
            http::Request request;
            request.url = url;
            request.timeout = std::chrono::seconds(30);
            // These roots travel with this one request and leave the process-wide set alone.
            request.extra_root_certificates = std::move(extra_roots);
            return test_support::fetch_to_end(m_turned, std::move(request));
        }

        void expect_accepted(std::string const& url, std::string const& when, std::string extra_roots = {})
        {
            auto response = get(url, std::move(extra_roots));
            // A fatal assertion in a helper returns from the helper alone. It guards the
            // dereferences below, while the calling test carries on.
            ASSERT_TRUE(response) << when << ": " << response.error().message;
            EXPECT_EQ(response->status, 200) << when;
            EXPECT_EQ(response->body, "ok") << when;
        }

        void expect_refused(std::string const& url, std::string const& when)
        {
            auto response = get(url);
            ASSERT_FALSE(response) << when;
            // Checking the kind keeps a timeout or a dead server from passing as a refused
            // certificate.
            EXPECT_EQ(response.error().kind, ErrorKind::Tls) << when << ": " << response.error().message;
        }

        std::optional<Issued> m_private_root;
        std::optional<HttpsServer> m_private_server;
        std::optional<HttpsServer> m_public_server;
        // Declared last, so it is destroyed before the servers its connections lead to.
        test_support::TurnedRuntime m_turned;
    };

    TEST_F(TrustForHttpClients, an_imported_root_is_trusted_after_a_restart_beside_the_system_roots)
    {
        auto const& appliance = m_private_server->url();
        auto const& public_site = m_public_server->url();

        // The baseline: with no bundle the system store decides alone, so the private server is
        // refused and the public one accepted.
        EXPECT_EQ(restart(), "native_http tls using platform defaults ca_bundle=none ca_bundle_errors=none\n");
        expect_refused(appliance, "before the import");
        expect_accepted(public_site, "before the import");

        auto source = root() / "Downloads/corp-root.pem";
        write_file(source, m_private_root->pem());
        ::testing::internal::CaptureStderr();
        auto imported = import_trusted_ca_command(folders(), source.string());
        ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(imported) << imported.error().message;
        EXPECT_EQ((*imported)["restartRequired"], true);
        // The running process keeps the trust it started with.
        expect_refused(appliance, "after the import, before a restart");

        EXPECT_EQ(
            restart(), "native_http tls configured ca_bundle=" + shared_bundle().string() + " ca_certificates=1\n");
        // The start itself exports the bundle's path; the fixture had cleared this variable.
        EXPECT_EQ(std::string(std::getenv("SSL_CERT_FILE")), shared_bundle().string());
        expect_accepted(appliance, "after the import and a restart");
        // The imported root is added to the system's roots and doesn't replace them.
        expect_accepted(public_site, "after the import and a restart");

        auto status = get_trusted_ca_status(folders());
        ASSERT_TRUE(status) << status.error().message;
        EXPECT_EQ((*status)["active"], true);
        EXPECT_EQ((*status)["restartRequired"], false);

        ::testing::internal::CaptureStderr();
        auto removed = remove_trusted_ca(folders());
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "trusted_ca removed\n");
        ASSERT_TRUE(removed) << removed.error().message;
        status = get_trusted_ca_status(folders());
        ASSERT_TRUE(status) << status.error().message;
        EXPECT_EQ((*status)["installed"], false);

        // SSL_CERT_FILE still names the removed bundle: the next start drops it.
        EXPECT_EQ(restart(), "native_http tls using platform defaults ca_bundle=none ca_bundle_errors=none\n");
        EXPECT_EQ(std::getenv("SSL_CERT_FILE"), nullptr);
        expect_refused(appliance, "after the removal and a restart");
        expect_accepted(public_site, "after the removal and a restart");
    }

    // A later start takes the bundle an earlier one decoded on that start's record and
    // leaves the decoding to the clients: the trust is the same.
    TEST_F(TrustForHttpClients, a_bundle_taken_on_an_earlier_start_s_record_is_trusted_like_a_decoded_one)
    {
        // Written directly instead of imported, so there is no metadata file; the bundle alone is
        // enough for a start to use it.
        write_file(shared_bundle(), m_private_root->pem());
        std::string const line
            = "native_http tls configured ca_bundle=" + shared_bundle().string() + " ca_certificates=1\n";
        EXPECT_EQ(restart(), line);
        finish_native_http_tls_start();
        // The first start decodes the bundle, and the record is expected on disk once the
        // finishing step has run.
        ASSERT_TRUE(fs::exists(folders().cache() / "checked-ca-bundle"));

        EXPECT_EQ(restart(), line);
        // The roots handed to the clients are the bundle's text unchanged, although this start
        // left the decoding to them.
        EXPECT_EQ(http::extra_root_certificates(), m_private_root->pem());
        expect_accepted(m_private_server->url(), "on the record, decoded by the first request");
        expect_accepted(m_public_server->url(), "on the record, beside the system roots");

        // The third start runs the finishing step before any request, whereas the second went
        // straight to a request. Both orders must end in the same trust.
        EXPECT_EQ(restart(), line);
        finish_native_http_tls_start();
        expect_accepted(m_private_server->url(), "on the record, decoded once the window is up");
    }

    TEST_F(TrustForHttpClients, the_probe_adds_the_bundle_to_its_own_requests)
    {
        write_file(shared_bundle(), m_private_root->pem());
        // Loading returns the roots to the caller without installing them, as the refusal below
        // shows.
        auto load = load_trusted_ca_certificates(folders(), PlatformCaBundles {});
        ASSERT_EQ(load.ca_bundle_path, shared_bundle().string());
        EXPECT_EQ(load.ca_certificates, 1u);

        // No process-wide extra roots: only the request's own make the appliance trusted.
        expect_refused(m_private_server->url(), "without the probe's roots");
        expect_accepted(m_private_server->url(), "with the probe's roots", load.root_certificates_pem);
        // Roots given with a request also add to the system store, so the public server stays
        // reachable.
        expect_accepted(m_public_server->url(), "with the probe's roots", load.root_certificates_pem);
    }

} // namespace
} // namespace zephrin::network
