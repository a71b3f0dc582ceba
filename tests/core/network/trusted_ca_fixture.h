/*
 * Shells out to openssl for throwaway keys and certificates, and gives each test its own home
 * folder. CertificateFactory numbers its files and returns an Issued, whose key and certificate
 * can then sign further certificates through issue(). TrustedCaEnvironment saves the process
 * environment, changes it in SetUp and restores it in TearDown, so a derived fixture that
 * overrides either must call the base version. Its SetUp has to come before factory() or any of
 * the path helpers, because the root folder is assigned there.
 */
#pragma once

// Certificates for the trusted-CA tests, made by the `openssl` command in a temporary
// folder, and an environment that points HOME and the XDG folders at that folder.

#include "base/files/paths.h"
#include "base/text/ascii.h"
#include "support/file_text.h"
#include "support/temp_dir.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>

namespace zephrin::network::testing {

namespace fs = std::filesystem;

inline constexpr char const* APP_IDENTIFIER = "com.kestrelia.veltrix.zephrin";

inline void write_file(fs::path const& path, std::string_view bytes)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Runs a shell command line made of fixed text and temporary paths; returns its stdout.
inline std::string run(std::string const& command)
{
    std::string output;
    // Diagnostics are dropped, so the returned text holds standard output alone.
    FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (!pipe)
        return output;
    char buffer[4096];
    size_t n;
    // Appending by byte count keeps zero bytes intact, which DER output needs.
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    int status = ::pclose(pipe);
    // A failing command marks the test as failed but does not stop it; the caller still gets
    // whatever was printed.
    EXPECT_EQ(status, 0) << command;
    return output;
}

// Single quotes keep spaces and shell characters literal, so the path itself must not contain a
// single quote.
inline std::string quoted(fs::path const& path) { return "'" + path.string() + "'"; }

enum class Kind {
    Ca, // basicConstraints CA:TRUE
    Server, // basicConstraints CA:FALSE, with a subject alternative name for 127.0.0.1
    NoExtensions, // an old-style certificate without any extension
};

// A certificate authority or leaf made with openssl; PEM files on disk.
struct Issued {
    fs::path certificate;
    fs::path key;

    std::string pem() const { return test_support::read_file_text(certificate); }
    std::string der() const { return run("openssl x509 -in " + quoted(certificate) + " -outform DER"); }
};

class CertificateFactory {
public:
    explicit CertificateFactory(fs::path folder)
        : m_folder(std::move(folder))
    {
        fs::create_directories(m_folder);
    }

    // A self-signed root.
    Issued root(std::string const& subject)
    {
        auto [certificate, key] = names();
        // The key is left unencrypted so that openssl never asks for a passphrase. The subject
        // stands between single quotes and must not contain one.
        run("openssl req -utf8 -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 -keyout "
            + quoted(key) + " -out " + quoted(certificate) + " -subj '" + subject
            + "' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
        return { certificate, key };
    }

    // A certificate for `subject`, signed by `issuer`.
    Issued issue(Issued const& issuer, std::string const& subject, Kind kind)
    {
        auto [certificate, key] = names();
        // The request and extension files take the certificate's number, for example cert2.csr and
        // cert2.ext beside cert2.pem, so successive calls don't overwrite each other.
        auto request = certificate;
        request.replace_extension(".csr");
        run("openssl req -utf8 -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + quoted(key)
            + " -out " + quoted(request) + " -subj '" + subject + "'");
        auto extensions = certificate;
        extensions.replace_extension(".ext");
        std::string extension_text;
        // NoExtensions leaves the text empty; the file is still written, but the signing command
        // below doesn't name it.
        if (kind == Kind::Ca)
            extension_text = "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n";
        else if (kind == Kind::Server)
            extension_text = "basicConstraints=critical,CA:FALSE\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n"
                             "extendedKeyUsage=serverAuth\n";
        write_file(extensions, extension_text);
        run("openssl x509 -req -in " + quoted(request) + " -CA " + quoted(issuer.certificate) + " -CAkey "
            + quoted(issuer.key) + " -CAcreateserial -days 30 -out " + quoted(certificate)
            + (kind == Kind::NoExtensions ? std::string() : " -extfile " + quoted(extensions)));
        return { certificate, key };
    }

private:
    std::pair<fs::path, fs::path> names()
    {
        // Counting up first makes the initial pair cert1.pem and key1.pem. Roots and issued
        // certificates share the counter.
        ++m_count;
        return { m_folder / ("cert" + std::to_string(m_count) + ".pem"),
            m_folder / ("key" + std::to_string(m_count) + ".pem") };
    }

    fs::path m_folder;
    int m_count { 0 };
};

// A temporary HOME with the XDG folders below it; the variables this module reads are
// cleared, and everything is put back afterwards.
class TrustedCaEnvironment : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_root = m_temp.path;
        for (auto name :
            { "HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "SSL_CERT_FILE", "VELTRIX_CA_BUNDLE", "FLATPAK_ID" }) {
            // An unset variable is stored as nullopt, which keeps it apart from one set to an
            // empty string when TearDown restores it.
            if (char const* value = std::getenv(name))
                m_saved[name] = value;
            else
                m_saved[name] = std::nullopt;
        }
        ::setenv("HOME", (m_root / "home").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (m_root / "home/.config").c_str(), 1);
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("SSL_CERT_FILE");
        ::unsetenv("VELTRIX_CA_BUNDLE");
        ::unsetenv("FLATPAK_ID");
        fs::create_directories(m_root / "home");
    }

    void TearDown() override
    {
        for (auto const& [name, value] : m_saved) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

    fs::path const& root() const { return m_root; }
    paths::AppFolders folders() const { return { APP_IDENTIFIER }; }
    fs::path app_dir() const { return m_root / "home/.config" / APP_IDENTIFIER; }
    // This path hangs off HOME, whereas app_dir() lies in the folder that XDG_CONFIG_HOME names.
    fs::path shared_bundle() const { return m_root / "home/.veltrix/agent/trusted-ca-bundle.pem"; }
    fs::path legacy_bundle() const { return app_dir() / "trusted-ca-bundle.pem"; }
    fs::path metadata_file() const { return app_dir() / "trusted-ca.json"; }

    CertificateFactory& factory()
    {
        // Created on first use, because m_root is empty until SetUp has run. Later calls return
        // the same factory, so its numbering continues through the test.
        if (!m_factory)
            m_factory.emplace(m_root / "pki");
        return *m_factory;
    }

    // The SHA-256 of a file by the openssl command, as colon-separated upper-case pairs.
    static std::string openssl_fingerprint(fs::path const& file)
    {
        auto output = run("openssl dgst -sha256 -c " + quoted(file));
        // The digest follows the last space: "...cert1.pem)= ab:cd" gives "ab:cd". Without a
        // space, rfind returns npos, adding one wraps to zero, and the whole output is kept.
        auto digest = output.substr(output.rfind(' ') + 1);
        while (!digest.empty() && (digest.back() == '\n' || digest.back() == '\r'))
            digest.pop_back();
        return ascii::to_upper(digest);
    }

private:
    test_support::TempDir m_temp { "zephrin-ca" };
    fs::path m_root;
    std::map<std::string, std::optional<std::string>> m_saved;
    std::optional<CertificateFactory> m_factory;
};

} // namespace zephrin::network::testing
