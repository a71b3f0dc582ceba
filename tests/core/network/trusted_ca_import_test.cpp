/*
 * Runs the import command on real files and checks its JSON answer, the stored bundle, the
 * metadata and the line on standard error. Most tests write a source file below the temporary root
 * and pass it to the fixture's import(), which returns the answer and the captured text together.
 * Expected fingerprints come from the openssl command, independently of the code under test. The
 * last test needs no files and checks the choice of the recorded name directly.
 */
#include "core/network/trusted_ca_commands.h"
#include "core/network/trusted_ca_fixture.h"
#include "core/network/trusted_ca_import.h"

#include <gmock/gmock.h>
#include <sys/stat.h>

namespace zephrin::network {
namespace {

    using namespace zephrin::network::testing;
    using ::testing::MatchesRegex;
    using ::testing::StartsWith;

    class TrustedCaImport : public TrustedCaEnvironment {
    protected:
        struct Outcome {
            std::expected<Json, std::string> result;
            std::string stderr_text;
        };

        Outcome import(fs::path const& source)
        {
            ::testing::internal::CaptureStderr();
            auto result = import_trusted_ca_command(folders(), source.string());
            // Reading the captured text also ends the capture, so this must follow the command.
            // The empty error is a placeholder that one of the branches below replaces.
            Outcome outcome { std::unexpected(std::string()), ::testing::internal::GetCapturedStderr() };
            // Going through text and back makes the checks see the answer as a reader of the
            // serialised JSON would.
            if (result)
                outcome.result = Json::parse(result->dump());
            else
                outcome.result = std::unexpected(result.error().message);
            return outcome;
        }
    };

    TEST_F(TrustedCaImport, a_pem_bundle_is_stored_with_its_metadata_and_fingerprint)
    {
        auto ca = factory().root("/CN=Corporate Root");
        auto source = root() / "picked" / "corp-root.pem";
        // A byte-order mark and a missing final line feed: both mended in the stored copy.
        auto pem = ca.pem();
        // Three bytes are added in front and one is cut from the end, so the source differs from
        // `pem` at both ends while the stored copy must equal it exactly.
        write_file(source, "\xEF\xBB\xBF" + pem.substr(0, pem.size() - 1));

        auto outcome = import(source);
        ASSERT_TRUE(outcome.result) << outcome.result.error();
        auto const& status = *outcome.result;

        EXPECT_EQ(test_support::read_file_text(shared_bundle()), pem);
        // This digest covers the bytes of the stored PEM file. It is not the fingerprint of the
        // certificate's DER form, so mending the text changes it.
        auto fingerprint = openssl_fingerprint(shared_bundle());
        EXPECT_EQ(status["installed"], true);
        EXPECT_EQ(status["valid"], true);
        // SetUp cleared SSL_CERT_FILE, so this process doesn't name the bundle yet and a restart
        // is still needed.
        EXPECT_EQ(status["active"], false);
        EXPECT_EQ(status["restartRequired"], true);
        EXPECT_EQ(status["path"], shared_bundle().string());
        EXPECT_EQ(status["sourceFileName"], "corp-root.pem");
        EXPECT_EQ(status["certificateCount"], 1);
        EXPECT_EQ(status["sha256"], fingerprint);

        auto metadata_text = test_support::read_file_text(metadata_file());
        // Compared as text because parsing would hide the order of the keys and the two-space
        // indentation.
        EXPECT_THAT(
            metadata_text, StartsWith("{\n  \"sourceFileName\": \"corp-root.pem\",\n  \"certificateCount\": 1,\n"));
        auto metadata = read_trusted_ca_metadata(metadata_text);
        ASSERT_TRUE(metadata);
        EXPECT_EQ(metadata->sha256, fingerprint);
        EXPECT_EQ(status["importedAt"], metadata->imported_at);
        // The fraction may be absent or have three, six or nine digits, and the offset must be
        // written +00:00, not Z.
        EXPECT_THAT(metadata->imported_at,
            MatchesRegex(
                R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]{3}|\.[0-9]{6}|\.[0-9]{9})?\+00:00)"));

        EXPECT_EQ(outcome.stderr_text,
            "trusted_ca imported source=corp-root.pem certificates=1 sha256=" + fingerprint + " chain_warning=none\n");
    }

    TEST_F(TrustedCaImport, a_der_file_is_stored_as_one_pem_block)
    {
        auto ca = factory().root("/CN=Binary Root");
        auto source = root() / "root.cer";
        write_file(source, ca.der());

        auto outcome = import(source);
        ASSERT_TRUE(outcome.result) << outcome.result.error();
        EXPECT_EQ((*outcome.result)["certificateCount"], 1);
        EXPECT_EQ((*outcome.result)["sourceFileName"], "root.cer");
        // The conversion must give the same bytes as openssl's own PEM output, line breaks
        // included.
        EXPECT_EQ(test_support::read_file_text(shared_bundle()), ca.pem());
        EXPECT_EQ((*outcome.result)["sha256"], openssl_fingerprint(shared_bundle()));
    }

    TEST_F(TrustedCaImport, the_standard_error_line_puts_the_warning_on_one_line)
    {
        auto& pki = factory();
        // Signs both certificates below but is left out of the source file, so each of them lacks
        // its issuer.
        auto absent = pki.root("/CN=Absent Root");
        auto source = root() / "two.pem";
        write_file(
            source, pki.issue(absent, "/CN=Sub A", Kind::Ca).pem() + pki.issue(absent, "/CN=Sub B", Kind::Ca).pem());

        auto outcome = import(source);
        ASSERT_TRUE(outcome.result) << outcome.result.error();
        // A missing issuer is a warning and not an error: the import succeeds, with one line for
        // each certificate in file order.
        EXPECT_EQ((*outcome.result)["chainWarning"],
            "«Sub A» è firmata da «Absent Root», che non è presente nel file.\n"
            "«Sub B» è firmata da «Absent Root», che non è presente nel file.");
        // The line feed between the two warnings becomes a space here, so each import stays a
        // single line on standard error.
        EXPECT_THAT(outcome.stderr_text,
            ::testing::EndsWith(" certificates=2 sha256=" + openssl_fingerprint(shared_bundle())
                + " chain_warning=«Sub A» è firmata da «Absent Root», che non è presente nel file. "
                  "«Sub B» è firmata da «Absent Root», che non è presente nel file.\n"));
    }

    TEST_F(TrustedCaImport, refused_files_write_nothing_and_leave_the_installed_bundle)
    {
        auto ca = factory().root("/CN=Installed Root");
        auto first = root() / "first.pem";
        write_file(first, ca.pem());
        // A good import comes first, so that a refused one has a bundle and metadata it could
        // damage.
        ASSERT_TRUE(import(first).result);
        auto bundle_before = test_support::read_file_text(shared_bundle());
        auto metadata_before = test_support::read_file_text(metadata_file());

        auto with_key = root() / "with-key.pem";
        // The certificate part was accepted a moment ago, so the key after it is the sole reason
        // for the refusal.
        write_file(with_key, ca.pem() + test_support::read_file_text(ca.key));
        auto folder = root() / "a-folder";
        fs::create_directories(folder);
        auto too_big = root() / "big.pem";
        // The filler alone is 2 × 1024 × 1024 = 2,097,152 bytes, so the certificate in front
        // pushes the file over the limit by its own length.
        write_file(too_big, ca.pem() + std::string(2'097'152, '#'));
        auto empty = root() / "empty.pem";
        write_file(empty, "");
        // A pipe without a writer would never answer a read.
        auto pipe = root() / "ca.pipe";
        ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);

        struct Case {
            fs::path source;
            std::string error;
        };
        // The exact texts matter: they show that each source is turned down for its own reason. A
        // pipe and a device share one message, and a missing file carries the system's error
        // number.
        std::vector<Case> cases = {
            { with_key, "Il file contiene una chiave privata. Seleziona solo certificati CA pubblici." },
            { folder, "Seleziona un file di certificato, non una cartella" },
            { too_big, "Il bundle CA supera il limite di 2 MB" },
            { empty, "Il file selezionato è vuoto" },
            { pipe, "Seleziona un file di certificato, non una pipe, un socket o un dispositivo" },
            { "/dev/zero", "Seleziona un file di certificato, non una pipe, un socket o un dispositivo" },
            { root() / "missing.pem",
                "Impossibile leggere il file selezionato: No such file or directory (os error 2)" },
        };
        // The files are compared after each case, so a failure names the source that changed them.
        for (auto const& c : cases) {
            auto outcome = import(c.source);
            ASSERT_FALSE(outcome.result) << c.source;
            EXPECT_EQ(outcome.result.error(), c.error) << c.source;
            EXPECT_EQ(outcome.stderr_text, "") << c.source;
            EXPECT_EQ(test_support::read_file_text(shared_bundle()), bundle_before) << c.source;
            EXPECT_EQ(test_support::read_file_text(metadata_file()), metadata_before) << c.source;
        }
    }

    TEST_F(TrustedCaImport, a_path_with_a_nul_character_is_refused_before_anything_is_read_or_recorded)
    {
        auto source = root() / "real.pem";
        write_file(source, factory().root("/CN=Behind The Nul").pem());
        // Cut at the NUL the path names a valid bundle; the part after it would be the
        // recorded name.
        auto outcome = import(source.string() + std::string(1, '\0') + "/../forged-name.pem");
        ASSERT_FALSE(outcome.result);
        EXPECT_EQ(outcome.result.error(), "Il percorso del file selezionato contiene un carattere NUL");
        EXPECT_EQ(outcome.stderr_text, "");
        // Nothing was installed earlier in this test, so the mere existence of either file would
        // show that the import went too far.
        EXPECT_FALSE(fs::exists(shared_bundle()));
        EXPECT_FALSE(fs::exists(metadata_file()));
    }

    TEST_F(TrustedCaImport, a_file_of_exactly_the_limit_is_read)
    {
        auto pem = factory().root("/CN=Big Root").pem();
        auto source = root() / "exact.pem";
        std::string bytes = pem + "#";
        // The filler brings the file to the limit exactly. If the PEM and the '#' take 601 bytes,
        // 2,096,550 letters and the line feed follow, and 601 + 2,096,550 + 1 = 2,097,152. The '#'
        // starts a new line after the certificate block, so the filler stays outside it.
        bytes += std::string(2'097'152 - bytes.size() - 1, 'x') + "\n";
        write_file(source, bytes);
        auto outcome = import(source);
        ASSERT_TRUE(outcome.result) << outcome.result.error();
        // Text outside the certificate block is stored as well. The source already ends in a line
        // feed, so mending adds nothing that would take the copy past the limit.
        EXPECT_EQ(fs::file_size(shared_bundle()), 2'097'152u);
    }

    // The variable is set before the bundle exists, so the same import that otherwise asks for a
    // restart reports the bundle as active. TearDown restores the variable, since SetUp saved it.
    TEST_F(TrustedCaImport, the_import_shows_active_once_the_process_names_the_bundle)
    {
        ::setenv("SSL_CERT_FILE", shared_bundle().c_str(), 1);
        auto source = root() / "root.pem";
        write_file(source, factory().root("/CN=Active Root").pem());
        auto outcome = import(source);
        ASSERT_TRUE(outcome.result) << outcome.result.error();
        EXPECT_EQ((*outcome.result)["active"], true);
        EXPECT_EQ((*outcome.result)["restartRequired"], false);
    }

    TEST(TrustedCaImportNames, the_source_file_name_is_the_last_component_that_is_text)
    {
        struct Case {
            std::string path;
            std::string name;
        };
        // A trailing "/" or "/." is passed over to reach the name before it. A path that ends in
        // "..", or has no name at all, gets the fallback "certificato-ca". So does the name with
        // the byte 0xFF, which can't occur in UTF-8, while the accented letter in "città.pem" is
        // valid and kept.
        std::vector<Case> cases = {
            { "/home/u/Downloads/corp.pem", "corp.pem" },
            { "/home/u/Downloads/corp.pem/", "corp.pem" },
            { "/home/u/Downloads/corp.pem/.", "corp.pem" },
            { "relative.crt", "relative.crt" },
            { "/", "certificato-ca" },
            { "/home/u/..", "certificato-ca" },
            { ".", "certificato-ca" },
            { "/home/u/bad\xff.pem", "certificato-ca" },
            { "/home/u/città.pem", "città.pem" },
        };
        for (auto const& c : cases)
            EXPECT_EQ(imported_file_name(c.path), c.name) << c.path;
    }

} // namespace
} // namespace zephrin::network
