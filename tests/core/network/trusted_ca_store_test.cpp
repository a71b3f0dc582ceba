/*
 * Checks the status and removal of the installed CA bundle, and the file helpers beneath them,
 * against exact record texts and error messages. Two files feed a status: the bundle gives
 * validity, count and fingerprint, while the metadata file gives the source name and import time.
 * SSL_CERT_FILE then decides whether a valid bundle is active or waits for a restart. Tests write
 * these files, set the variable and ask through status(), which goes by way of the command; a few
 * call the store's functions directly.
 */
#include "core/network/trusted_ca_commands.h"
#include "core/network/trusted_ca_fixture.h"
#include "core/network/trusted_ca_store.h"

#include <gmock/gmock.h>
#include <sys/stat.h>

namespace zephrin::network {
namespace {

    using namespace zephrin::network::testing;
    using ::testing::HasSubstr;
    using ::testing::StartsWith;

    class TrustedCaStore : public TrustedCaEnvironment {
    protected:
        // A valid bundle at the installed location and its parsed fingerprint.
        std::string install_bundle()
        {
            auto pem = factory().root("/CN=Store Root").pem();
            write_file(shared_bundle(), pem);
            return openssl_fingerprint(shared_bundle());
        }

        // The count of 7 and the default fingerprint do not fit the single certificate of
        // install_bundle(). A status that took them from here would show it.
        std::string metadata_text(std::string const& sha = "AA:BB")
        {
            return R"({
  "sourceFileName": "corp-root.pem",
  "certificateCount": 7,
  "sha256": ")" + sha
                + R"(",
  "importedAt": "2024-05-01T10:00:00+00:00"
})";
        }

        Json status() const
        {
            auto result = get_trusted_ca_status(folders());
            EXPECT_TRUE(result) << (result ? "" : result.error().message);
            // Written out and parsed again, so the tests look at the JSON text the command's value
            // produces. A failed call marks the test as failed and gives a null value instead of
            // ending it.
            return result ? Json::parse(result->dump()) : Json();
        }
    };

    TEST_F(TrustedCaStore, nothing_installed_reads_as_not_installed_even_with_metadata)
    {
        write_file(metadata_file(), metadata_text());
        write_file(legacy_bundle(), factory().root("/CN=Legacy").pem());
        // Neither the metadata nor the legacy bundle makes an installation: the file at the shared
        // place decides, and without it even the source name stays null. Note that valid is true
        // here, so it has to be read together with installed.
        auto result = trusted_ca_status(app_dir(), shared_bundle());
        ASSERT_TRUE(result) << result.error().message;
        // Compared as text, which also fixes the order of the keys and the nulls that are written
        // out instead of being left away.
        EXPECT_EQ(serialize_trusted_ca_status(*result),
            R"({"installed":false,"valid":true,"active":false,"restartRequired":false,"path":null,)"
            R"("sourceFileName":null,"certificateCount":0,"sha256":null,"importedAt":null,)"
            R"("validationError":null,"chainWarning":null})");
    }

    TEST_F(TrustedCaStore, a_valid_bundle_reports_its_own_fingerprint_and_count_beside_the_metadata)
    {
        auto sha = install_bundle();
        // The fingerprint differs from the bundle's on purpose, as does the count of 7, so the
        // checks below can tell the two sources apart.
        write_file(metadata_file(), metadata_text("00:11"));
        auto s = status();
        EXPECT_EQ(s["installed"], true);
        EXPECT_EQ(s["valid"], true);
        EXPECT_EQ(s["active"], false);
        // The bundle is sound but SSL_CERT_FILE does not name it, so it takes a restart to come
        // into use.
        EXPECT_EQ(s["restartRequired"], true);
        EXPECT_EQ(s["path"], shared_bundle().string());
        EXPECT_EQ(s["sourceFileName"], "corp-root.pem");
        EXPECT_EQ(s["importedAt"], "2024-05-01T10:00:00+00:00");
        // The file's own values, never the metadata's.
        EXPECT_EQ(s["certificateCount"], 1);
        EXPECT_EQ(s["sha256"], sha);
        EXPECT_TRUE(s["validationError"].is_null());
        EXPECT_TRUE(s["chainWarning"].is_null());
    }

    TEST_F(TrustedCaStore, metadata_that_cannot_be_read_counts_as_absent)
    {
        auto sha = install_bundle();
        struct Case {
            std::string name;
            // nullopt means that no metadata file is written at all.
            std::optional<std::string> metadata;
            bool read;
        };
        // A record is taken whole or not at all: a bad count also costs the source name beside it.
        // A known key given twice spoils the record, an unknown one does not. The array form gives
        // the same four values by position, in the order name, count, fingerprint, time.
        std::vector<Case> cases = {
            { "missing", std::nullopt, false },
            { "not JSON", "garbage", false },
            { "count as a string", R"({"sourceFileName":"a","certificateCount":"1","sha256":"x","importedAt":"t"})",
                false },
            { "negative count", R"({"sourceFileName":"a","certificateCount":-1,"sha256":"x","importedAt":"t"})",
                false },
            { "fractional count", R"({"sourceFileName":"a","certificateCount":1.5,"sha256":"x","importedAt":"t"})",
                false },
            { "key given twice",
                R"({"sourceFileName":"a","sourceFileName":"b","certificateCount":1,"sha256":"x","importedAt":"t"})",
                false },
            { "missing key", R"({"sourceFileName":"a","certificateCount":1,"sha256":"x"})", false },
            { "trailing text", R"({"sourceFileName":"a","certificateCount":1,"sha256":"x","importedAt":"t"} x)",
                false },
            { "extra key",
                R"({"extra":[1,{}],"sourceFileName":"a","certificateCount":1,"sha256":"x","importedAt":"t"})", true },
            { "extra key twice",
                R"({"x":1,"x":2,"sourceFileName":"a","certificateCount":1,"sha256":"x","importedAt":"t"})", true },
            { "array form", R"(["a",1,"x","t"])", true },
            { "array form too short", R"(["a",1,"x"])", false },
            { "trailing white space",
                "{\"sourceFileName\":\"a\",\"certificateCount\":1,\"sha256\":\"x\","
                "\"importedAt\":\"t\"} \r\n\t",
                true },
        };
        for (auto const& c : cases) {
            // Clears what the round before wrote, so that a case without metadata really has none.
            // Removing a file that does not exist is no error here.
            std::filesystem::remove(metadata_file());
            if (c.metadata)
                write_file(metadata_file(), *c.metadata);
            auto s = status();
            // Whatever the metadata looks like, the verdict on the bundle, its fingerprint and its
            // count stay the same.
            EXPECT_EQ(s["valid"], true) << c.name;
            EXPECT_EQ(s["sha256"], sha) << c.name;
            EXPECT_EQ(s["certificateCount"], 1) << c.name;
            if (c.read) {
                EXPECT_EQ(s["sourceFileName"], "a") << c.name;
                EXPECT_EQ(s["importedAt"], "t") << c.name;
            } else {
                EXPECT_TRUE(s["sourceFileName"].is_null()) << c.name;
                EXPECT_TRUE(s["importedAt"].is_null()) << c.name;
            }
        }
    }

    TEST_F(TrustedCaStore, a_bundle_that_fails_again_shows_the_failing_status)
    {
        auto pem = factory().root("/CN=Edited Root").pem();
        write_file(metadata_file(), metadata_text("META:SHA"));
        ::setenv("SSL_CERT_FILE", shared_bundle().c_str(), 1);

        struct Case {
            std::string name;
            std::string bundle;
            std::string error;
        };
        // The padding alone is 2 x 1024 x 1024 = 2,097,152 bytes, so with the certificate before
        // it the file is past the 2 MB limit by the certificate's length. The truncated case ends
        // inside the PEM block, before its closing line.
        std::vector<Case> cases = {
            { "private key added by hand", pem + test_support::read_file_text(factory().root("/CN=Other").key),
                "Il file contiene una chiave privata. Seleziona solo certificati CA pubblici." },
            { "grown past the limit", pem + std::string(2'097'152, '#'), "Il bundle CA supera il limite di 2 MB" },
            { "truncated", pem.substr(0, pem.size() / 2),
                "Bundle PEM non valido: builder error: invalid certificate encoding" },
        };
        for (auto const& c : cases) {
            write_file(shared_bundle(), c.bundle);
            auto s = status();
            EXPECT_EQ(s["installed"], true) << c.name;
            EXPECT_EQ(s["valid"], false) << c.name;
            // SSL_CERT_FILE names exactly this path, yet a bundle that fails its check does not
            // count as active. No restart is asked for either, so restartRequired is not simply
            // the opposite of active.
            EXPECT_EQ(s["active"], false) << c.name;
            EXPECT_EQ(s["restartRequired"], false) << c.name;
            EXPECT_EQ(s["certificateCount"], 0) << c.name;
            // A failing bundle yields no fingerprint, so the metadata's is shown in its place. The
            // count does not follow suit: it is 0, not the metadata's 7.
            EXPECT_EQ(s["sha256"], "META:SHA") << c.name;
            EXPECT_EQ(s["sourceFileName"], "corp-root.pem") << c.name;
            EXPECT_EQ(s["validationError"], c.error) << c.name;
            EXPECT_TRUE(s["chainWarning"].is_null()) << c.name;
        }
    }

    TEST_F(TrustedCaStore, active_only_when_ssl_cert_file_names_the_bundle_exactly)
    {
        install_bundle();
        auto exact = shared_bundle().string();
        auto upper = exact;
        // The file name is 21 characters long in both spellings, so the replacement changes the
        // case and leaves the folders as they were.
        upper.replace(upper.find("trusted-ca-bundle.pem"), 21, "TRUSTED-CA-BUNDLE.PEM");
        // Joining paths does not drop the "." part, so this is another spelling of the same file.
        // The comparison is made on the text, and it must not match.
        auto dotted = (shared_bundle().parent_path() / "." / "trusted-ca-bundle.pem").string();

        struct Case {
            std::optional<std::string> variable;
            bool active;
        };
        std::vector<Case> cases = {
            { std::nullopt, false },
            { exact, true },
            { upper, false },
            { dotted, false },
            { "", false },
        };
        // The variable is set or unset in each round, since the value from the round before would
        // otherwise still be there.
        for (auto const& c : cases) {
            if (c.variable)
                ::setenv("SSL_CERT_FILE", c.variable->c_str(), 1);
            else
                ::unsetenv("SSL_CERT_FILE");
            auto s = status();
            EXPECT_EQ(s["active"], c.active) << c.variable.value_or("(unset)");
            // For a bundle that is installed and valid, the two flags are opposites.
            EXPECT_EQ(s["restartRequired"], !c.active) << c.variable.value_or("(unset)");
        }
    }

    TEST_F(TrustedCaStore, a_store_file_is_read_whole_or_refused_never_cut_or_waited_on)
    {
        auto folder = root() / "reads";
        std::filesystem::create_directories(folder);
        write_file(folder / "small", "12345");
        // Opening a FIFO for reading normally waits for a writer, and none comes here. A read that
        // did not turn it away would hang the test instead of failing it.
        ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
        EXPECT_EQ(read_whole_file(folder / "small").value_or("<failed>"), "12345");
        struct Case {
            char const* name;
            size_t limit;
            std::string error;
        };
        // The limit of 4 is one byte short of the five in the file: the answer is an error, not
        // the first four bytes. The other two have room to spare and fail for what they are.
        Case const cases[] = {
            { "small", 4, "File too large (os error 27)" },
            { "fifo", 100, "Invalid argument (os error 22)" },
            { "missing", 100, "No such file or directory (os error 2)" },
        };
        for (auto const& c : cases) {
            auto read = read_whole_file(folder / c.name, c.limit);
            ASSERT_FALSE(read) << c.name;
            EXPECT_EQ(read.error().message, c.error) << c.name;
        }
    }

    TEST_F(TrustedCaStore, the_status_value_holds_the_written_record_member_for_member)
    {
        // The empty state has to come first, because the second round installs the files and
        // nothing takes them away again.
        for (bool installed : { false, true }) {
            if (installed) {
                install_bundle();
                write_file(metadata_file(), metadata_text());
            }
            auto value = get_trusted_ca_status(folders());
            auto record = trusted_ca_status(app_dir(), shared_bundle());
            ASSERT_TRUE(value && record);
            // Both sides are compared as text, so the command's value must keep the record's key
            // order as well as its values.
            EXPECT_EQ(value->dump(), serialize_trusted_ca_status(*record)) << installed;
        }
    }

    TEST_F(TrustedCaStore, a_folder_at_the_bundle_path_fails_the_status)
    {
        // Makes a folder at the path of the bundle file itself. A bundle that was read and found
        // bad gives a status with valid false; one that cannot be read makes the whole call fail.
        std::filesystem::create_directories(shared_bundle());
        auto result = get_trusted_ca_status(folders());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, "Impossibile leggere il bundle CA installato: Is a directory (os error 21)");
    }

    TEST_F(TrustedCaStore, removal_deletes_all_three_files_and_reports_it)
    {
        install_bundle();
        // This text is no certificate. Removal goes by the path and does not ask whether the
        // contents are valid.
        write_file(legacy_bundle(), "legacy");
        write_file(metadata_file(), metadata_text());
        ::testing::internal::CaptureStderr();
        auto removed = remove_trusted_ca(folders());
        auto err = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(removed) << removed.error().message;
        // Success is answered with a JSON null, not with a new status; a caller who wants that
        // asks for it separately.
        EXPECT_TRUE(removed->is_null());
        EXPECT_EQ(err, "trusted_ca removed\n");
        EXPECT_FALSE(std::filesystem::exists(shared_bundle()));
        EXPECT_FALSE(std::filesystem::exists(legacy_bundle()));
        EXPECT_FALSE(std::filesystem::exists(metadata_file()));
        EXPECT_EQ(status()["installed"], false);
    }

    TEST_F(TrustedCaStore, removal_with_nothing_installed_still_answers_null)
    {
        ::testing::internal::CaptureStderr();
        auto removed = remove_trusted_ca(folders());
        auto err = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(removed) << removed.error().message;
        EXPECT_TRUE(removed->is_null());
        // A file that is already gone counts as removed, so the same line is printed although
        // nothing was deleted. Calling removal twice is therefore no error.
        EXPECT_EQ(err, "trusted_ca removed\n");
    }

    TEST_F(TrustedCaStore, removal_stops_at_the_first_file_it_cannot_delete)
    {
        // Paths go in path order; here the application data folder (~/.config/...) sorts
        // before the CLI folder (~/.veltrix/...), so the legacy bundle comes first. A folder
        // cannot be deleted as a file.
        install_bundle();
        std::filesystem::create_directories(legacy_bundle());
        write_file(metadata_file(), metadata_text());
        ::testing::internal::CaptureStderr();
        // The legacy path is tried first and fails with EISDIR, which ends the removal. Its path
        // stands in the message, so the user can tell which of the three is in the way.
        auto removed = remove_trusted_ca(folders());
        auto err = ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(removed);
        EXPECT_EQ(removed.error().message,
            "Impossibile rimuovere " + legacy_bundle().string() + ": Is a directory (os error 21)");
        // The line is written after all the deletions have succeeded, so a removal that stops
        // early prints nothing.
        EXPECT_EQ(err, "");
        // The files that come after the failing one are untouched, and the bundle still has its
        // contents.
        EXPECT_TRUE(std::filesystem::exists(metadata_file()));
        EXPECT_EQ(test_support::read_file_text(shared_bundle()).empty(), false);
    }

    TEST_F(TrustedCaStore, atomic_writes_replace_whole_files_and_word_their_failures)
    {
        auto folder = root() / "writes";
        std::filesystem::create_directories(folder);
        auto target = folder / "trusted-ca.json";
        write_file(target, "old");

        ASSERT_TRUE(write_file_atomically(target, "new content"));
        EXPECT_EQ(test_support::read_file_text(target), "new content");
        std::vector<std::string> names;
        for (auto const& entry : std::filesystem::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        // The target is the sole entry left: the temporary file used for the write must not remain
        // beside it after success.
        EXPECT_EQ(names, std::vector<std::string> { "trusted-ca.json" });

        auto folder_target = folder / "a-folder";
        // A folder with something in it cannot be replaced by a file, so the write gets as far as
        // the replacement and fails there. The system's error number is left open below; the
        // prefix and the form of the message are what is checked.
        std::filesystem::create_directories(folder_target / "inside");
        auto over_folder = write_file_atomically(folder_target, "x");
        ASSERT_FALSE(over_folder);
        EXPECT_THAT(over_folder.error().message, StartsWith("Sostituzione del bundle CA non riuscita: "));
        EXPECT_THAT(over_folder.error().message, HasSubstr("(os error "));
        EXPECT_TRUE(std::filesystem::is_directory(folder_target / "inside"));

        // Here the parent folder is missing, so the failure comes one step earlier, at the
        // temporary file, and has the wording of that step. The folder must not be created along
        // the way.
        auto missing_folder = root() / "no-such-folder" / "trusted-ca-bundle.pem";
        auto into_nothing = write_file_atomically(missing_folder, "x");
        ASSERT_FALSE(into_nothing);
        EXPECT_EQ(
            into_nothing.error().message, "Scrittura temporanea non riuscita: No such file or directory (os error 2)");
        EXPECT_FALSE(std::filesystem::exists(missing_folder.parent_path()));
    }

    TEST_F(TrustedCaStore, records_keep_their_written_forms)
    {
        TrustedCaMetadata metadata { "città \"ca\".pem", 3, "AB:CD", "2024-05-01T10:00:00.5+00:00" };
        auto text = serialize_trusted_ca_metadata(metadata);
        ASSERT_TRUE(text);
        EXPECT_EQ(*text,
            "{\n"
            "  \"sourceFileName\": \"città \\\"ca\\\".pem\",\n"
            "  \"certificateCount\": 3,\n"
            "  \"sha256\": \"AB:CD\",\n"
            "  \"importedAt\": \"2024-05-01T10:00:00.5+00:00\"\n"
            "}");
        // What was written must be readable again, with the quotes and the accent in the name
        // intact.
        auto read = read_trusted_ca_metadata(*text);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->source_file_name, metadata.source_file_name);
        EXPECT_EQ(read->certificate_count, 3u);

        // Members not set below show their defaults in the text: valid starts as true, the other
        // flags as false and the optional texts as null.
        TrustedCaStatus status;
        status.installed = true;
        status.path = "/p";
        status.certificate_count = 2;
        status.chain_warning = "a\nb";
        EXPECT_EQ(serialize_trusted_ca_status(status),
            R"({"installed":true,"valid":true,"active":false,"restartRequired":false,"path":"/p",)"
            R"("sourceFileName":null,"certificateCount":2,"sha256":null,"importedAt":null,)"
            R"("validationError":null,"chainWarning":"a\nb"})");
    }

} // namespace
} // namespace zephrin::network
