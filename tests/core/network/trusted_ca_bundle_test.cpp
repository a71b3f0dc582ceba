#include "core/network/trusted_ca_bundle.h"
#include "core/network/trusted_ca_fixture.h"

#include <gmock/gmock.h>

namespace zephrin::network {
namespace {

    using namespace zephrin::network::testing;
    using ::testing::HasSubstr;
    using ::testing::Not;
    using ::testing::StartsWith;

    class CaBundleParsing : public TrustedCaEnvironment { };

    std::string repeat(std::string const& text, size_t times)
    {
        std::string out;
        out.reserve(text.size() * times);
        for (size_t i = 0; i < times; ++i)
            out += text;
        return out;
    }

    // The certificate followed by a comment line that brings the whole to `size` bytes.
    std::string padded_to(std::string const& pem, size_t size)
    {
        std::string out = pem;
        out += "# ";
        out += std::string(size - out.size() - 1, 'x');
        out += '\n';
        return out;
    }

    TEST_F(CaBundleParsing, refused_inputs_give_the_texts_for_the_user)
    {
        auto root = factory().root("/CN=Refusal Root");
        auto pem = root.pem();
        auto key = test_support::read_file_text(root.key);
        auto broken = pem;
        // A character outside the Base64 alphabet in the middle of the first body line.
        broken[pem.find('\n') + 10] = '*';
        auto unterminated = pem.substr(0, pem.find("-----END"));

        struct Case {
            std::string name;
            std::string bytes;
            std::string error;
        };
        std::vector<Case> cases = {
            { "empty file", "", "Il file selezionato è vuoto" },
            { "byte-order mark only", "\xEF\xBB\xBF", "Il file non contiene certificati X.509" },
            { "one byte over the limit", padded_to(pem, 2'097'153), "Il bundle CA supera il limite di 2 MB" },
            { "text without blocks", "just some notes\n", "Il file non contiene certificati X.509" },
            { "only a key block", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n",
                "Il file non contiene certificati X.509" },
            { "513 certificates", repeat(pem, 513), "Il bundle contiene troppi certificati (massimo 512)" },
            // Refused by its count before any block is decoded: none of these would decode.
            { "513 blocks that are no certificates",
                repeat("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", 513),
                "Il bundle contiene troppi certificati (massimo 512)" },
            { "a private key beside a valid certificate", pem + key,
                "Il file contiene una chiave privata. Seleziona solo certificati CA pubblici." },
            { "an RSA private key label",
                pem + "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n",
                "Il file contiene una chiave privata. Seleziona solo certificati CA pubblici." },
            { "broken Base64 after a sound block", pem + broken,
                "Bundle PEM non valido: builder error: invalid certificate encoding" },
            { "a missing end line", pem + unterminated,
                "Bundle PEM non valido: builder error: invalid certificate encoding" },
            { "binary that is no certificate", std::string("\x30\x03\x02\x01\x05", 5),
                "Il file non contiene certificati X.509" },
        };
        for (auto const& c : cases) {
            auto parsed = parse_ca_bundle(c.bytes);
            ASSERT_FALSE(parsed.has_value()) << c.name;
            EXPECT_EQ(parsed.error().message, c.error) << c.name;
        }
    }

    TEST_F(CaBundleParsing, a_block_the_decoder_refuses_names_the_decoder_error)
    {
        auto bytes = "-----BEGIN CERTIFICATE-----\nAAECAwQF\n-----END CERTIFICATE-----\n";
        auto parsed = parse_ca_bundle(bytes);
        ASSERT_FALSE(parsed);
        EXPECT_THAT(parsed.error().message, StartsWith("Bundle PEM non valido: builder error: "));
        EXPECT_THAT(parsed.error().message, Not(HasSubstr("invalid certificate encoding")));
    }

    TEST_F(CaBundleParsing, accepted_inputs_at_the_limits)
    {
        auto pem = factory().root("/CN=Limit Root").pem();

        auto at_size_limit = parse_ca_bundle(padded_to(pem, 2'097'152));
        ASSERT_TRUE(at_size_limit) << at_size_limit.error().message;
        EXPECT_EQ(at_size_limit->bundle_text.size(), 2'097'152u);
        EXPECT_EQ(at_size_limit->certificate_count, 1u);

        auto at_count_limit = parse_ca_bundle(repeat(pem, 512));
        ASSERT_TRUE(at_count_limit) << at_count_limit.error().message;
        EXPECT_EQ(at_count_limit->certificate_count, 512u);
        EXPECT_FALSE(at_count_limit->chain_warning);
    }

    TEST_F(CaBundleParsing, the_stored_text_drops_the_byte_order_mark_and_ends_with_a_line_feed)
    {
        auto pem = factory().root("/CN=Stored Root").pem();
        auto without_final_line_feed = pem.substr(0, pem.size() - 1);
        auto with_crlf_and_notes = "Notes about this bundle\r\n" + pem;

        struct Case {
            std::string name;
            std::string input;
            std::string stored;
        };
        std::vector<Case> cases = {
            { "plain", pem, pem },
            { "byte-order mark", "\xEF\xBB\xBF" + pem, pem },
            { "no final line feed", without_final_line_feed, pem },
            { "mark and no line feed", "\xEF\xBB\xBF" + without_final_line_feed, pem },
            { "text outside the block kept", with_crlf_and_notes, with_crlf_and_notes },
        };
        for (auto const& c : cases) {
            auto parsed = parse_ca_bundle(c.input);
            ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().message;
            EXPECT_EQ(parsed->bundle_text, c.stored) << c.name;
            auto file = root() / "stored.pem";
            write_file(file, parsed->bundle_text);
            EXPECT_EQ(parsed->sha256, openssl_fingerprint(file)) << c.name;
            EXPECT_EQ(parsed->sha256.size(), 95u);
        }
    }

    TEST_F(CaBundleParsing, a_der_certificate_is_stored_as_pem_with_64_column_lines)
    {
        auto issued = factory().root("/CN=Binary Root/O=A rather long organisation name to need many lines");
        auto parsed = parse_ca_bundle(issued.der());
        ASSERT_TRUE(parsed) << parsed.error().message;
        EXPECT_EQ(parsed->certificate_count, 1u);
        // openssl writes PEM in the same layout: 64-column Base64 lines with the boundary lines.
        EXPECT_EQ(parsed->bundle_text, issued.pem());
        auto lines = std::istringstream(parsed->bundle_text);
        std::string line;
        std::vector<std::string> body;
        while (std::getline(lines, line)) {
            if (!line.starts_with("-----"))
                body.push_back(line);
        }
        ASSERT_GE(body.size(), 2u);
        for (size_t i = 0; i + 1 < body.size(); ++i)
            EXPECT_EQ(body[i].size(), 64u);
        EXPECT_LE(body.back().size(), 64u);
        EXPECT_FALSE(parsed->chain_warning);
    }

    TEST_F(CaBundleParsing, a_der_certificate_with_bytes_after_it_is_refused)
    {
        auto der = factory().root("/CN=Trailing Root").der();
        auto parsed = parse_ca_bundle(der + "x");
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().message, "Il file non contiene certificati X.509");
    }

    TEST_F(CaBundleParsing, chain_warnings_name_what_cannot_anchor_trust)
    {
        auto& pki = factory();
        auto root_ca = pki.root("/CN=Example Root CA");
        auto intermediate = pki.issue(root_ca, "/CN=Example Intermediate CA", Kind::Ca);
        auto server = pki.issue(intermediate, "/CN=appliance.example.test", Kind::Server);
        auto legacy = pki.issue(root_ca, "/CN=Old Style Certificate", Kind::NoExtensions);

        struct Case {
            std::string name;
            std::string bundle;
            std::optional<std::string> warning;
        };
        std::vector<Case> cases = {
            { "root alone", root_ca.pem(), std::nullopt },
            { "root and intermediate", root_ca.pem() + intermediate.pem(), std::nullopt },
            { "intermediate before its root", intermediate.pem() + root_ca.pem(), std::nullopt },
            { "intermediate alone", intermediate.pem(),
                "«Example Intermediate CA» è firmata da «Example Root CA», che non è presente nel file." },
            { "server certificate", server.pem(),
                "«appliance.example.test» è il certificato di un server, non una CA: non può fare da ancora." },
            { "server with its whole chain", root_ca.pem() + intermediate.pem() + server.pem(),
                "«appliance.example.test» è il certificato di un server, non una CA: non può fare da ancora." },
            { "certificate without extensions", root_ca.pem() + legacy.pem(),
                "«Old Style Certificate» è il certificato di un server, non una CA: non può fare da ancora." },
            { "same subject twice counts once", intermediate.pem() + intermediate.pem(),
                "«Example Intermediate CA» è firmata da «Example Root CA», che non è presente nel file." },
        };
        for (auto const& c : cases) {
            auto parsed = parse_ca_bundle(c.bundle);
            ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().message;
            EXPECT_EQ(parsed->chain_warning, c.warning) << c.name;
        }
    }

    TEST_F(CaBundleParsing, five_problems_give_three_lines_and_a_summary)
    {
        auto& pki = factory();
        auto missing_root = pki.root("/CN=Absent Root");
        std::string bundle;
        for (int i = 1; i <= 5; ++i)
            bundle += pki.issue(missing_root, "/CN=Orphan " + std::to_string(i), Kind::Ca).pem();

        auto parsed = parse_ca_bundle(bundle);
        ASSERT_TRUE(parsed) << parsed.error().message;
        EXPECT_EQ(parsed->certificate_count, 5u);
        EXPECT_EQ(parsed->chain_warning,
            "«Orphan 1» è firmata da «Absent Root», che non è presente nel file.\n"
            "«Orphan 2» è firmata da «Absent Root», che non è presente nel file.\n"
            "«Orphan 3» è firmata da «Absent Root», che non è presente nel file.\n"
            "Altri 2 certificati hanno lo stesso problema.");
    }

    TEST_F(CaBundleParsing, display_names_fall_back_to_the_distinguished_name_and_are_cut)
    {
        auto& pki = factory();
        // Attributes are limited to 64 characters each; two of them pass the cut of 120.
        auto long_value = std::string(60, 'n');
        auto without_cn = pki.root("/C=IT/O=Kestrelia  Networks/OU=" + long_value + "/L=" + long_value);
        auto spaced_cn = pki.root("/O=Ignored/CN=  Spaced\tOut \u00a0 Name  ");

        auto problems = find_chain_problems(pki.issue(without_cn, "/CN=Leaf One", Kind::Server).pem()
            + pki.issue(spaced_cn, "/CN=Leaf Two", Kind::Server).pem());
        ASSERT_EQ(problems.size(), 2u);
        auto expected = ("C=IT, O=Kestrelia Networks, OU=" + long_value + ", L=" + long_value).substr(0, 120);
        EXPECT_EQ(problems[0].issuer, expected);
        EXPECT_EQ(problems[0].issuer.size(), 120u);
        EXPECT_EQ(problems[0].subject, "Leaf One");
        EXPECT_TRUE(problems[0].not_a_ca);
        EXPECT_EQ(problems[1].issuer, "Spaced Out Name");
    }

    TEST_F(CaBundleParsing, display_names_count_characters_not_bytes)
    {
        std::string accented;
        for (int i = 0; i < 60; ++i)
            accented += "é";
        auto issuer = factory().root("/O=" + accented + "/OU=" + accented);
        auto problems = find_chain_problems(factory().issue(issuer, "/CN=Leaf", Kind::Server).pem());
        ASSERT_EQ(problems.size(), 1u);
        // "O=", 60 accented letters and ", OU=" are 67 characters; 53 more letters make 120.
        std::string expected = "O=" + accented + ", OU=" + accented.substr(0, 53 * 2);
        EXPECT_EQ(problems[0].issuer, expected);
    }

    TEST_F(CaBundleParsing, pem_certificates_come_back_in_file_order)
    {
        auto first = factory().root("/CN=First");
        auto second = factory().root("/CN=Second");
        auto certificates = parse_pem_certificates("preamble\n" + first.pem() + "between\n" + second.pem());
        ASSERT_TRUE(certificates) << certificates.error().message;
        ASSERT_EQ(certificates->size(), 2u);
        EXPECT_EQ((*certificates)[0].subject_display_name(), "First");
        EXPECT_EQ((*certificates)[1].subject_display_name(), "Second");
        EXPECT_EQ((*certificates)[0].der(), first.der());
    }

    // The start-up takes a bundle on the check that skips the keys; it must take and
    // refuse the bundles the decoding does, with the same texts, and hand the clients the
    // same certificates.
    TEST_F(CaBundleParsing, the_check_without_keys_finds_what_the_decoding_finds)
    {
        auto root = factory().root("/CN=Checked Root");
        auto leaf = factory().issue(root, "/CN=checked.example", Kind::Server);
        auto old_style = factory().issue(root, "/CN=Old Style", Kind::NoExtensions);
        auto pem = root.pem();
        auto broken = pem;
        broken[pem.find('\n') + 10] = '*';
        // A block whose Base64 is sound but whose bytes end short of the certificate.
        auto der = root.der();
        auto cut = x509::der_to_pem(der.substr(0, der.size() - 1));
        auto trailing = x509::der_to_pem(der + std::string(1, '\0'));

        struct Case {
            std::string name;
            std::string bytes;
        };
        std::vector<Case> cases = {
            { "one root", pem },
            { "a chain with notes between", "notes\r\n" + leaf.pem() + "more notes\n" + pem },
            { "an old-style certificate", old_style.pem() },
            { "512 certificates", repeat(pem, 512) },
            { "other blocks beside", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n" + pem },
            { "nothing", "" },
            { "text without blocks", "just some notes\n" },
            { "513 certificates", repeat(pem, 513) },
            { "broken Base64 after a sound block", pem + broken },
            { "a block the decoder refuses",
                pem + "-----BEGIN CERTIFICATE-----\nAAECAwQF\n-----END CERTIFICATE-----\n" },
            { "a certificate cut one byte short", pem + cut },
            { "a certificate with a byte after it", pem + trailing },
        };
        for (auto const& c : cases) {
            auto decoded = parse_pem_certificates(c.bytes);
            auto checked = check_pem_certificates(c.bytes);
            ASSERT_EQ(checked.has_value(), decoded.has_value()) << c.name;
            if (!decoded) {
                EXPECT_EQ(checked.error().message, decoded.error().message) << c.name;
                continue;
            }
            std::string pem_text;
            for (auto const& certificate : *decoded)
                pem_text += certificate.pem();
            EXPECT_EQ(checked->count, decoded->size()) << c.name;
            EXPECT_EQ(checked->pem, pem_text) << c.name;
        }
    }

} // namespace
} // namespace zephrin::network
