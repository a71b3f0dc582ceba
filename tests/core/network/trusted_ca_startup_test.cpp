/*
 * Runs the start-up walk over the CA bundle candidates in a folder tree made for the test, and
 * compares the text on standard error, the SSL_CERT_FILE value left behind and the TLS value
 * returned. Tests write bundles, set the environment, then call start(), which does the walk in a
 * single call; two of them drive it as search, find and use instead. The probe,
 * load_trusted_ca_certificates, goes over the same places but hands its errors back in a list.
 * Files, environment variables and the HTTP client layer's extra roots outlive a call, so the
 * order of steps inside a test matters.
 */
#include "core/network/trusted_ca_fixture.h"
#include "core/network/trusted_ca_startup.h"

#include "base/http/http_client.h"

#include <gmock/gmock.h>

namespace zephrin::network {
namespace {

    using namespace zephrin::network::testing;

    class TlsStartup : public TrustedCaEnvironment {
    protected:
        // No bundle of the machine takes part unless a test puts one here.
        PlatformCaBundles platform() const
        {
            // The paths lie under root() and none of them exists until a test writes it. The host
            // list joins the candidates when FLATPAK_ID is set; the system list takes part either
            // way.
            return {
                .flatpak_host = { root() / "host/a.pem", root() / "host/b.pem", root() / "host/c.pem" },
                .system = { root() / "system/a.pem", root() / "system/b.pem", root() / "system/c.pem" },
            };
        }

        // Both results of one start. Despite its name, line holds the whole of standard error: two
        // lines when a migration is reported, with their line ends.
        struct Outcome {
            NativeHttpTls tls;
            std::string line;
        };

        // Works on the environment as the test left it and changes it in turn: a usable bundle is
        // published in SSL_CERT_FILE, otherwise the variable is removed. A second start() in the
        // same test therefore sees what the first one published unless the variable is set anew.
        Outcome start()
        {
            ::testing::internal::CaptureStderr();
            // Kept as a statement of its own so that the walk has ended before the captured text
            // is fetched. GoogleTest allows one capture of standard error at a time, so start()
            // must not be called while a test is capturing on its own.
            auto tls = configure_native_http_tls(folders(), platform());
            return { std::move(tls), ::testing::internal::GetCapturedStderr() };
        }

        // Tells an unset variable (nullopt) from an empty one. The text is copied, because the
        // pointer from getenv may go stale at the next setenv or unsetenv.
        static std::optional<std::string> ssl_cert_file()
        {
            char const* value = std::getenv("SSL_CERT_FILE");
            return value ? std::optional<std::string>(value) : std::nullopt;
        }

        std::string valid_pem(std::string const& name = "/CN=Startup Root") { return factory().root(name).pem(); }
    };

    TEST_F(TlsStartup, the_candidates_come_in_their_order_each_once)
    {
        ::setenv("VELTRIX_CA_BUNDLE", "/opt/ca.pem", 1);
        ::setenv("SSL_CERT_FILE", "/opt/ca.pem", 1);
        ::setenv("FLATPAK_ID", "", 1);
        // FLATPAK_ID is set to an empty text, and the host paths are still expected: being set is
        // what counts. The test writes none of these files, so the list holds places to try,
        // whether or not something lies there.
        auto candidates = trusted_ca_candidate_paths(folders(), platform());
        std::vector<fs::path> expected = {
            shared_bundle(),
            legacy_bundle(),
            "/opt/ca.pem", // SSL_CERT_FILE names the same file: tried once, at this place
            root() / "host/a.pem",
            root() / "host/b.pem",
            root() / "host/c.pem",
            root() / "system/a.pem",
            root() / "system/b.pem",
            root() / "system/c.pem",
        };
        EXPECT_EQ(candidates, expected);

        ::unsetenv("FLATPAK_ID");
        ::setenv("VELTRIX_CA_BUNDLE", "", 1);
        ::setenv("SSL_CERT_FILE", "/inherited.pem", 1);
        // With FLATPAK_ID gone the three host paths drop out, and the empty VELTRIX_CA_BUNDLE adds
        // no empty path. SSL_CERT_FILE moves up to third place, which leaves six candidates
        // instead of nine.
        candidates = trusted_ca_candidate_paths(folders(), platform());
        expected = { shared_bundle(), legacy_bundle(), "/inherited.pem", root() / "system/a.pem",
            root() / "system/b.pem", root() / "system/c.pem" };
        EXPECT_EQ(candidates, expected);
    }

    TEST_F(TlsStartup, the_default_platform_bundles_are_the_usual_linux_files)
    {
        auto defaults = PlatformCaBundles::defaults();
        // Two ends are pinned here, the last system path and the first host path. Paths between
        // them can change without failing this test, but a reordering that moves either of these
        // will.
        EXPECT_EQ(defaults.system.back(), "/etc/ssl/certs/ca-certificates.crt");
        EXPECT_EQ(defaults.flatpak_host.front(), "/run/host/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem");
    }

    TEST_F(TlsStartup, with_no_bundle_anywhere_the_platform_defaults_stay)
    {
        auto outcome = start();
        // A candidate that does not exist is passed over without an error, which is why the errors
        // read none although nothing was found.
        EXPECT_EQ(outcome.line, "native_http tls using platform defaults ca_bundle=none ca_bundle_errors=none\n");
        EXPECT_FALSE(ssl_cert_file());
        EXPECT_FALSE(outcome.tls.ca_bundle);
        EXPECT_TRUE(outcome.tls.extra_roots_pem.empty());
    }

    TEST_F(TlsStartup, an_inherited_variable_naming_a_missing_file_is_removed)
    {
        ::setenv("SSL_CERT_FILE", (root() / "gone.pem").c_str(), 1);
        auto outcome = start();
        EXPECT_EQ(outcome.line, "native_http tls using platform defaults ca_bundle=none ca_bundle_errors=none\n");
        // OpenSSL takes its default certificate file from SSL_CERT_FILE when that is set. Left in
        // place, the name of a missing file would stand in for the platform's own roots, and the
        // defaults announced in the line would not be in force.
        EXPECT_FALSE(ssl_cert_file());
    }

    TEST_F(TlsStartup, the_shared_bundle_wins_and_is_published)
    {
        // Two certificates here against one in named.pem, so the count of 2 below also tells which
        // file was taken.
        write_file(shared_bundle(), valid_pem("/CN=Shared") + valid_pem("/CN=Shared Two"));
        write_file(root() / "named.pem", valid_pem("/CN=Named"));
        ::setenv("VELTRIX_CA_BUNDLE", (root() / "named.pem").c_str(), 1);
        ::setenv("SSL_CERT_FILE", (root() / "named.pem").c_str(), 1);

        auto outcome = start();
        EXPECT_EQ(
            outcome.line, "native_http tls configured ca_bundle=" + shared_bundle().string() + " ca_certificates=2\n");
        // The inherited value is overwritten, not kept: whoever reads the variable after the start
        // finds the same file as the line reports.
        EXPECT_EQ(ssl_cert_file(), shared_bundle().string());
        EXPECT_EQ(outcome.tls.ca_certificates, 2u);
        // The extra roots are the bundle's certificates, in PEM, for the HTTP clients.
        EXPECT_EQ(outcome.tls.extra_roots_pem, test_support::read_file_text(shared_bundle()));
    }

    TEST_F(TlsStartup, refused_candidates_are_reported_only_when_none_is_usable)
    {
        fs::create_directories(root() / "system/a.pem"); // a folder: skipped silently
        write_file(root() / "system/b.pem", "no certificates here\n");
        write_file(root() / "system/c.pem", valid_pem());

        // The walk refuses b.pem before it reaches c.pem, yet the line carries no error. Refusals
        // are collected on the way and printed when the walk ends with nothing usable.
        auto usable = start();
        EXPECT_EQ(usable.line,
            "native_http tls configured ca_bundle=" + (root() / "system/c.pem").string() + " ca_certificates=1\n");

        // The first start has left c.pem in SSL_CERT_FILE. Both variables are given new values
        // below, so the second start does not depend on that.
        fs::remove(root() / "system/c.pem");
        auto named = root() / "named.der";
        write_file(named, factory().root("/CN=Binary").der());
        ::setenv("VELTRIX_CA_BUNDLE", named.c_str(), 1);
        ::setenv("SSL_CERT_FILE", "/inherited", 1);
        // Errors come in candidate order, joined by " | ": the named file first, then b.pem. The
        // missing /inherited and the folder a.pem leave no entry.
        auto none = start();
        // A DER certificate is not taken at start-up.
        EXPECT_EQ(none.line,
            "native_http tls using platform defaults ca_bundle=none ca_bundle_errors=" + named.string()
                + ": Il file non contiene certificati X.509 | " + (root() / "system/b.pem").string()
                + ": Il file non contiene certificati X.509\n");
        EXPECT_FALSE(ssl_cert_file());
    }

    TEST_F(TlsStartup, a_bundle_of_513_certificates_is_refused_by_both_walks)
    {
        auto pem = valid_pem();
        std::string bundle;
        // One certificate written 513 times, one past the limit of 512. Copies count separately;
        // if they were folded together, this bundle would pass as a single certificate.
        for (int i = 0; i < 513; ++i)
            bundle += pem;
        write_file(root() / "system/a.pem", bundle);
        auto limit = (root() / "system/a.pem").string() + ": Il bundle contiene troppi certificati (massimo 512)";

        auto outcome = start();
        EXPECT_EQ(
            outcome.line, "native_http tls using platform defaults ca_bundle=none ca_bundle_errors=" + limit + "\n");
        // For a refusal of the contents the probe uses the same words as the start, so one
        // expected text serves both. Failures to read are worded differently in the two walks.
        auto load = load_trusted_ca_certificates(folders(), platform());
        EXPECT_EQ(load.ca_bundle_errors, std::vector<std::string> { limit });
        EXPECT_FALSE(load.ca_bundle_path);
    }

    TEST_F(TlsStartup, a_bundle_past_the_size_bound_is_refused_before_it_is_read)
    {
        auto pem = valid_pem();
        auto bundle = root() / "system/a.pem";
        // Fills up to exactly size bytes: the certificate, then size - pem.size() - 1 marks, then
        // one line end. For a 1000-byte certificate and a size of 5000 that is 1000 + 3999 + 1.
        // The subtraction is unsigned, so size must be larger than pem.size().
        auto padded = [&](size_t size) { return pem + std::string(size - pem.size() - 1, '#') + "\n"; };

        // One byte past the bound. The certificate in front is valid, so the refusal can come from
        // the size alone.
        write_file(bundle, padded(CA_BUNDLE_CANDIDATE_MAX_BYTES + 1));
        auto outcome = start();
        EXPECT_EQ(outcome.line,
            "native_http tls using platform defaults ca_bundle=none ca_bundle_errors=" + bundle.string()
                + ": File too large (os error 27)\n");
        // The probe wraps the same system error in words of its own, where the start prints it
        // bare.
        EXPECT_EQ(load_trusted_ca_certificates(folders(), platform()).ca_bundle_errors,
            std::vector<std::string> { bundle.string() + ": lettura non riuscita (File too large (os error 27))" });

        // The bound itself is still allowed. The padding lies outside the PEM block and does not
        // disturb the count of 1.
        write_file(bundle, padded(CA_BUNDLE_CANDIDATE_MAX_BYTES));
        EXPECT_EQ(start().tls.ca_certificates, 1u);
        EXPECT_EQ(load_trusted_ca_certificates(folders(), platform()).ca_certificates, 1u);
    }

    TEST_F(TlsStartup, a_valid_legacy_bundle_is_copied_to_the_shared_place_and_used)
    {
        auto pem = valid_pem("/CN=Legacy Root");
        write_file(legacy_bundle(), pem);

        auto outcome = start();
        // The migration comes before the candidates are tried. Its line is therefore first, and
        // the walk finds the fresh copy at the shared place, ahead of the legacy file it was made
        // from.
        EXPECT_EQ(outcome.line,
            "trusted_ca migrated legacy_path=" + legacy_bundle().string() + " shared_path=" + shared_bundle().string()
                + "\n"
                  "native_http tls configured ca_bundle="
                + shared_bundle().string() + " ca_certificates=1\n");
        EXPECT_EQ(test_support::read_file_text(shared_bundle()), pem);
        // A copy, not a move: the legacy file must still hold its bytes afterwards.
        EXPECT_EQ(test_support::read_file_text(legacy_bundle()), pem);
        EXPECT_EQ(ssl_cert_file(), shared_bundle().string());
    }

    TEST_F(TlsStartup, an_existing_shared_bundle_is_never_overwritten_by_the_legacy_one)
    {
        write_file(shared_bundle(), valid_pem("/CN=Current"));
        auto before = test_support::read_file_text(shared_bundle());
        write_file(legacy_bundle(), valid_pem("/CN=Old"));
        auto outcome = start();
        EXPECT_EQ(test_support::read_file_text(shared_bundle()), before);
        // A migration line would stand in front of this text, so matching from the start also
        // shows that no copy was announced.
        EXPECT_THAT(
            outcome.line, ::testing::StartsWith("native_http tls configured ca_bundle=" + shared_bundle().string()));
    }

    TEST_F(TlsStartup, legacy_bundles_that_cannot_be_migrated_are_reported)
    {
        // The error is the bare reason. The expected line puts a path or the migration's own
        // prefix before it.
        struct Case {
            std::string name;
            std::string legacy;
            std::string error;
        };
        auto pem = valid_pem("/CN=Legacy With Key");
        std::vector<Case> cases = {
            { "no certificates", "nothing\n", "Il file non contiene certificati X.509" },
            // A private key kept beside the certificates must not reach the shared folder.
            { "a private key", pem + test_support::read_file_text(factory().root("/CN=Key Owner").key),
                "Il file contiene una chiave privata. Seleziona solo certificati CA pubblici." },
        };
        // The rounds share one folder tree. The second one is a real attempt at migration because
        // the first left no shared bundle behind; an existing one would have stopped the copy.
        for (auto const& c : cases) {
            write_file(legacy_bundle(), c.legacy);
            auto outcome = start();
            EXPECT_FALSE(fs::exists(shared_bundle())) << c.name;
            EXPECT_THAT(outcome.line, ::testing::Not(::testing::HasSubstr("trusted_ca migrated"))) << c.name;
            // The two refusals part ways after the migration. Text without certificates fails as a
            // candidate too, so the same reason appears twice. A private key stops the copy, but
            // the walk still takes the certificate beside it, and the migration's error goes
            // unprinted as something was usable.
            if (c.name == "no certificates") {
                // The legacy file itself is candidate 2 and fails again.
                EXPECT_EQ(outcome.line,
                    "native_http tls using platform defaults ca_bundle=none ca_bundle_errors=migrazione CA "
                    "dell’assistente: "
                        + c.error + " | " + legacy_bundle().string() + ": " + c.error + "\n")
                    << c.name;
            } else {
                // The legacy file still serves this process where it lies.
                EXPECT_EQ(outcome.line,
                    "native_http tls configured ca_bundle=" + legacy_bundle().string() + " ca_certificates=1\n")
                    << c.name;
            }
        }
    }

    TEST_F(TlsStartup, a_failed_migration_leaves_start_up_on_the_legacy_file)
    {
        // A file where the CLI folder should be: the copy fails, the legacy file still serves.
        write_file(root() / "home/.veltrix", "not a folder");
        write_file(legacy_bundle(), valid_pem());
        auto outcome = start();
        EXPECT_EQ(
            outcome.line, "native_http tls configured ca_bundle=" + legacy_bundle().string() + " ca_certificates=1\n");
        EXPECT_EQ(ssl_cert_file(), legacy_bundle().string());
        // What stood in the way must be left alone, neither deleted nor replaced by a folder to
        // make room for the copy.
        EXPECT_EQ(test_support::read_file_text(root() / "home/.veltrix"), "not a folder");
    }

    // Decoding every certificate of the bundle is what the start-up waited for: bytes an
    // earlier start decoded whole, with the same OpenSSL, are taken on its record.
    TEST_F(TlsStartup, a_bundle_decoded_at_an_earlier_start_is_taken_on_its_record)
    {
        auto record = folders().cache() / "checked-ca-bundle";
        std::string const bundle = valid_pem("/CN=Recorded One") + valid_pem("/CN=Recorded Two");
        write_file(shared_bundle(), bundle);
        // The line expected for a given count. Since the path stays the same, the count is what
        // shows where an answer came from: 2 from decoding the bundle, 7 from the altered record.
        auto configured = [&](size_t count) {
            return "native_http tls configured ca_bundle=" + shared_bundle().string()
                + " ca_certificates=" + std::to_string(count) + "\n";
        };

        EXPECT_EQ(start().line, configured(2));
        EXPECT_FALSE(fs::exists(record)) << "written once nothing waits for the disk";
        // The start leaves its record pending and this call writes it. A test that reads the
        // record must call it first.
        finish_native_http_tls_start();
        std::string written = test_support::read_file_text(record);
        ASSERT_FALSE(written.empty());

        // The record is what the start goes by: given a count of its own, that count is
        // reported, so the bytes were not decoded again.
        auto version_line = written.substr(0, written.find('\n') + 1);
        // Cuts out the second line with its line end. If the version line takes 30 bytes and the
        // next line end is at index 94, the length is 94 + 1 - 30 = 65.
        auto digest_line
            = written.substr(version_line.size(), written.find('\n', version_line.size()) + 1 - version_line.size());
        ASSERT_EQ(written, version_line + digest_line + "2\n");
        write_file(record, version_line + digest_line + "7\n");
        auto taken = start();
        EXPECT_EQ(taken.line, configured(7));
        // The record supplies the count and nothing more; the roots are still the text of the
        // bundle file.
        EXPECT_EQ(taken.tls.extra_roots_pem, bundle);
        EXPECT_EQ(http::extra_root_certificates(), bundle);

        struct Case {
            char const* what;
            std::string record;
        };
        // Each text departs from an acceptable record in one respect. Where the count still reads
        // 7, a record wrongly accepted would show as 7 in the line.
        Case const not_taken[] = {
            { "another OpenSSL", "OpenSSL 0.9.8 5 Jul 2005\n" + digest_line + "7\n" },
            { "another bundle", version_line + std::string(64, '0') + "\n7\n" },
            { "a count of none", version_line + digest_line + "0\n" },
            { "a count past the limit", version_line + digest_line + "513\n" },
            { "a count that is no number", version_line + digest_line + "7x\n" },
            { "no line end", version_line + digest_line + "7" },
        };
        for (auto const& [what, text] : not_taken) {
            write_file(record, text);
            // A record that is not taken is no error: the bundle is decoded after all and gives
            // its true count of 2.
            EXPECT_EQ(start().line, configured(2)) << what;
        }

        // Other bytes are checked, and recorded in their turn.
        write_file(shared_bundle(), bundle + valid_pem("/CN=Recorded Three"));
        // The record of the two-certificate bundle is put back beside a bundle of three. Its
        // digest no longer fits, so 3 must come from decoding.
        write_file(record, written);
        EXPECT_EQ(start().line, configured(3));
        finish_native_http_tls_start();
        EXPECT_NE(test_support::read_file_text(record), written);
        // The record now stands for the three certificates. These bytes do not match it, so they
        // are checked and refused, not waved through with the old count.
        write_file(shared_bundle(), "not a bundle");
        EXPECT_THAT(start().line, ::testing::HasSubstr("ca_bundle=none"));
    }

    // The walk is split so that its slow part runs beside the display's opening; the
    // halves together must do what the single call does, and the slow half must leave the
    // environment and standard error alone, since another thread runs beside it.
    TEST_F(TlsStartup, the_walk_done_in_steps_reports_and_publishes_like_the_single_call)
    {
        auto pem = valid_pem("/CN=Legacy Root");
        write_file(legacy_bundle(), pem);
        ::setenv("SSL_CERT_FILE", "/inherited.pem", 1);

        // The environment is read here and carried in search; the next step works from that and
        // not from the variables.
        auto search = native_http_tls_search(folders(), platform());
        ::testing::internal::CaptureStderr();
        auto found = find_native_http_tls(search);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(ssl_cert_file(), "/inherited.pem");
        // The HTTP client layer already has the roots: no client exists before the last step.
        EXPECT_EQ(http::extra_root_certificates(), pem);
        // The migration, being file work, is done by then.
        EXPECT_EQ(test_support::read_file_text(shared_bundle()), pem);

        ::testing::internal::CaptureStderr();
        // Takes over the result of the walk, prints the lines held back in it and publishes the
        // variable. The migration line comes out now although the copy was made in the step
        // before.
        auto tls = use_native_http_tls(std::move(found));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "trusted_ca migrated legacy_path=" + legacy_bundle().string() + " shared_path=" + shared_bundle().string()
                + "\n"
                  "native_http tls configured ca_bundle="
                + shared_bundle().string() + " ca_certificates=1\n");
        EXPECT_EQ(ssl_cert_file(), shared_bundle().string());
        EXPECT_EQ(tls.ca_bundle, shared_bundle());
        EXPECT_EQ(tls.extra_roots_pem, pem);
    }

    TEST_F(TlsStartup, the_walk_in_steps_follows_the_environment_read_when_the_search_was_made)
    {
        write_file(root() / "named.pem", valid_pem("/CN=Named"));
        ::setenv("VELTRIX_CA_BUNDLE", (root() / "named.pem").c_str(), 1);
        ::setenv("SSL_CERT_FILE", "/inherited.pem", 1);
        auto search = native_http_tls_search(folders(), platform());
        // Changed after the search: the walk no longer reads the environment.
        ::unsetenv("VELTRIX_CA_BUNDLE");
        ::unsetenv("SSL_CERT_FILE");

        // Both variables are gone by now, so named.pem can be found through the search alone.
        auto found = find_native_http_tls(search);
        EXPECT_EQ(found.tls.ca_bundle, root() / "named.pem");

        // With nothing usable, the variable inherited at the search is removed at the end.
        fs::remove(root() / "named.pem");
        ::setenv("SSL_CERT_FILE", "/set-meanwhile.pem", 1);
        ::testing::internal::CaptureStderr();
        // The same search serves a second walk. It fixes the places to look, not what lies there,
        // so the removal of named.pem is noticed.
        auto tls = use_native_http_tls(find_native_http_tls(search));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "native_http tls using platform defaults ca_bundle=none ca_bundle_errors=none\n");
        // The value set in the meantime goes as well: the variable is removed whatever it holds by
        // then.
        EXPECT_FALSE(ssl_cert_file());
        EXPECT_FALSE(tls.ca_bundle);
        // The first walk had handed over the certificate of named.pem. A walk that finds nothing
        // must clear it, or clients would go on using roots that are no longer configured.
        EXPECT_EQ(http::extra_root_certificates(), "");
    }

    TEST_F(TlsStartup, the_probe_takes_a_der_certificate_and_reports_what_it_refused)
    {
        write_file(root() / "system/a.pem", "not a bundle\n");
        auto named = root() / "named.der";
        auto binary = factory().root("/CN=Probe Binary");
        write_file(named, binary.der());
        ::setenv("VELTRIX_CA_BUNDLE", named.c_str(), 1);
        write_file(legacy_bundle(), "broken\n");

        // The legacy file is refused, then the named DER file is taken and the walk stops. The bad
        // system/a.pem comes later and is not reached, hence a single error.
        auto load = load_trusted_ca_certificates(folders(), platform());
        EXPECT_EQ(load.ca_bundle_path, named.string());
        EXPECT_EQ(load.ca_certificates, 1u);
        // The binary certificate comes back converted to PEM.
        EXPECT_EQ(load.root_certificates_pem, binary.pem());
        // Unlike the start-up line, the probe reports refusals even when a later candidate was
        // usable.
        EXPECT_EQ(load.ca_bundle_errors,
            std::vector<std::string> { legacy_bundle().string() + ": Il file non contiene certificati X.509" });
        // The probe migrates nothing.
        EXPECT_FALSE(fs::exists(shared_bundle()));
    }

    TEST_F(TlsStartup, each_probe_reads_the_bundle_as_it_is_now)
    {
        // The parse of the last bundle is kept for the next probe; a bundle changed in
        // between, or emptied of certificates, must not be answered from it.
        auto bundle = root() / "system/a.pem";
        auto first = factory().root("/CN=First");
        auto second = factory().root("/CN=Second");
        write_file(bundle, first.pem());
        EXPECT_EQ(load_trusted_ca_certificates(folders(), platform()).root_certificates_pem, first.pem());
        // Asked again with the file unchanged, where the kept parse may answer: the result must be
        // the same as the first one.
        EXPECT_EQ(load_trusted_ca_certificates(folders(), platform()).root_certificates_pem, first.pem());

        write_file(bundle, first.pem() + second.pem());
        auto both = load_trusted_ca_certificates(folders(), platform());
        EXPECT_EQ(both.ca_certificates, 2u);
        EXPECT_EQ(both.root_certificates_pem, first.pem() + second.pem());

        write_file(bundle, "no certificates now\n");
        // A refusal must also empty the count and the text. Values left from the two certificates
        // before would pass for a usable bundle.
        auto refused = load_trusted_ca_certificates(folders(), platform());
        EXPECT_EQ(refused.ca_certificates, 0u);
        EXPECT_EQ(refused.root_certificates_pem, "");
        EXPECT_EQ(refused.ca_bundle_errors.size(), 1u);
    }

    TEST_F(TlsStartup, read_failures_are_reported_in_each_walk_s_words)
    {
        // A link to a file that stats as regular but cannot be read from its start; file
        // permissions would not do, as the tests may run as the super-user.
        auto unreadable = root() / "system/a.pem";
        fs::create_directories(unreadable.parent_path());
        fs::create_symlink("/proc/self/mem", unreadable);

        // The first page of the process is not mapped, so reading its memory from offset 0 fails
        // with EIO, number 5. The failure therefore comes at the read, after the file has been
        // opened.
        auto outcome = start();
        EXPECT_EQ(outcome.line,
            "native_http tls using platform defaults ca_bundle=none ca_bundle_errors=" + unreadable.string()
                + ": Input/output error (os error 5)\n");
        auto load = load_trusted_ca_certificates(folders(), platform());
        EXPECT_EQ(load.ca_bundle_errors,
            std::vector<std::string> {
                unreadable.string() + ": lettura non riuscita (Input/output error (os error 5))" });
    }

} // namespace
} // namespace zephrin::network
