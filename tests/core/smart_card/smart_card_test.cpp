/*
 * Exercises token listing, module selection and card signing over PKCS#11, with a SoftHSM token
 * standing in for a real card and the openssl program as an independent judge of the signatures.
 * The SmartCard tests share one token, and they find its slot through the listing before they
 * sign. Data goes into sign_with_card as base64 and the signature comes back as bytes, which are
 * written next to the token for openssl to check; an EC signature is first turned into DER. The
 * plain TEST cases use no token, so they still run where the SoftHSM tools are absent.
 */
#include "base/log.h"
#include "base/text/base64.h"
#include "core/smart_card/card_encoding.h"
#include "core/smart_card/card_signing.h"
#include "core/smart_card/pkcs11_module.h"
#include "core/smart_card/softhsm_token.h"
#include "core/smart_card/token_listing.h"

#include <gtest/gtest.h>
#include <memory>
#include <mutex>

using namespace zephrin;
using namespace zephrin::smart_card;
using zephrin::testing::SoftHsmToken;

namespace {

constexpr char const* OTHER_PATH = "/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so";

// One token for the whole suite: making it costs seconds.
struct SmartCard : ::testing::Test {
    static inline std::unique_ptr<SoftHsmToken> s_token;
    static void SetUpTestSuite() { s_token = std::make_unique<SoftHsmToken>(); }
    static void TearDownTestSuite() { s_token.reset(); }

    // Runs before each test body. A skip raised here keeps the body from running, so the tests may
    // rely on the token's fields being filled in.
    void SetUp() override
    {
        if (!s_token->missing.empty())
            GTEST_SKIP() << "needs " << s_token->missing;
    }

    SoftHsmToken const& token() const { return *s_token; }
    // Only the token's module: no environment module, no vendors' paths.
    static ModuleSources only(std::optional<std::string> environment = std::nullopt)
    {
        // The empty second member is the list of known module paths. Leaving it empty keeps
        // modules installed on the machine out of the results, so a test can count on exactly one
        // token.
        return { std::move(environment), {} };
    }

    // Reads the slot number from a fresh listing instead of assuming one. The check is an EXPECT
    // because ASSERT returns without a value and cannot be used in a function that returns one;
    // the 0 lets the caller go on and fail with its own message.
    uint64_t slot() const
    {
        auto tokens = list_pkcs11_tokens(token().module, only());
        EXPECT_FALSE(tokens.empty());
        return tokens.empty() ? 0 : tokens[0].slot;
    }

    std::string base64(std::string_view bytes) const { return base64_encode(bytes); }

    // Whether openssl accepts the DER signature of `data` under the certificate's key.
    bool verifies(char const* certificate, std::string const& data, std::string const& der_signature) const
    {
        // The stream is a temporary, so the file is flushed and closed at the end of that
        // statement, before openssl opens it. The names are reused, so a later call overwrites the
        // files of an earlier one.
        auto write = [&](char const* name, std::string const& bytes) {
            std::ofstream(token().file(name), std::ios::binary) << bytes;
            return token().file(name).string();
        };
        // True when the child could be run and exited with success. For dgst -verify that exit
        // status is the verdict on the signature.
        auto run = [](std::vector<std::string> arguments) {
            process::RunOptions options;
            options.spawn.program = "/usr/bin/openssl";
            options.spawn.arguments = std::move(arguments);
            options.timeout = std::chrono::seconds(30);
            auto output = test_support::run_child(std::move(options));
            return output && output->status.success();
        };
        // dgst -verify wants a public key, not a certificate, so the key is first extracted to a
        // file of its own.
        auto key = token().file("verify-key.pem").string();
        EXPECT_TRUE(run({ "x509", "-in", token().file(certificate).string(), "-pubkey", "-noout", "-out", key }));
        // Both write calls finish while the argument list is being built, so the two files are in
        // place before openssl starts.
        return run({ "dgst", "-sha256", "-verify", key, "-signature", write("signature.bin", der_signature),
            write("data.bin", data) });
    }
};

// r and s as the DER SEQUENCE openssl reads.
std::string raw_to_der(std::string_view raw)
{
    // A DER INTEGER is signed, big-endian and as short as possible. Leading zero bytes are
    // dropped, though one byte is kept for the value zero, and a single zero is put back when the
    // top bit is set, as the number would otherwise read as negative. For example 00 00 9C becomes
    // 9C, then 00 9C, and is written as 02 02 00 9C.
    auto integer = [](std::string_view bytes) {
        std::string value(bytes);
        while (value.size() > 1 && value[0] == '\0')
            value.erase(0, 1);
        if (static_cast<unsigned char>(value[0]) & 0x80)
            value.insert(value.begin(), '\0');
        return std::string { '\x02', static_cast<char>(value.size()) } + value;
    };
    // The raw form is r and s at equal width, so the middle is the border: 64 bytes split into 32
    // and 32.
    auto body = integer(raw.substr(0, raw.size() / 2)) + integer(raw.substr(raw.size() / 2));
    // One length byte is enough below 128. With P-256 an integer takes at most 2 + 33 bytes, so
    // the body is at most 70.
    return std::string { '\x30', static_cast<char>(body.size()) } + body;
}

} // namespace

TEST_F(SmartCard, the_listing_shows_the_token_and_its_certificates)
{
    // Here the module comes in through the environment source and no extra path is given; slot()
    // takes the opposite way.
    auto tokens = list_pkcs11_tokens(std::nullopt, only(token().module));
    ASSERT_EQ(tokens.size(), 1u);
    auto const& listed = tokens[0];
    EXPECT_EQ(listed.module, token().module);
    EXPECT_EQ(listed.label, token().label);
    EXPECT_EQ(listed.manufacturer, "SoftHSM project");
    EXPECT_EQ(listed.model, "SoftHSM v2");
    EXPECT_EQ(listed.serial, token().serial);
    ASSERT_EQ(listed.certificates.size(), 2u);
    // Keyed by id so that the checks don't depend on the order in which the module returns the
    // certificates.
    std::map<std::string, records::TokenCertificate> by_id;
    for (auto const& certificate : listed.certificates)
        by_id[certificate.id] = certificate;
    ASSERT_TRUE(by_id.contains("0aff"));
    ASSERT_TRUE(by_id.contains("02"));
    EXPECT_EQ(by_id["0aff"].label, "rsa cert");
    EXPECT_EQ(by_id["0aff"].der, base64(test_support::read_file_text(token().file("rsa.der"))));
    EXPECT_EQ(by_id["02"].der, base64(test_support::read_file_text(token().file("ec.der"))));

    // The members must come in this fixed order. The slot is spliced in from the listing itself,
    // and the comparison ends at the opening quote of the serial, whose value was checked above.
    auto text = json::write_text(listed);
    EXPECT_TRUE(text.starts_with(R"({"module":")" + token().module + R"(","slot":)" + std::to_string(listed.slot)
        + R"(,"label":"Zephrin Test","manufacturer":"SoftHSM project","model":"SoftHSM v2","serial":")"))
        << text;
}

TEST_F(SmartCard, the_same_token_through_two_module_paths_is_listed_once_under_the_first)
{
    // Without the second path the listing could still hold one token, found through the other
    // module, and the failure below would be harder to read.
    ASSERT_TRUE(std::filesystem::exists(OTHER_PATH));
    // The extra path is tried before the environment's, so it is the one that the single remaining
    // entry must name.
    auto tokens = list_pkcs11_tokens(std::string(OTHER_PATH), only(token().module));
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(tokens[0].module, OTHER_PATH);
}

TEST_F(SmartCard, an_unusable_module_is_logged_and_skipped)
{
    std::vector<std::string> warnings;
    // Guards the vector in case a message is forwarded from another thread.
    std::mutex lock;
    log::set_forwarder([&](log::Level, std::string_view target, std::string_view message) {
        std::lock_guard guard(lock);
        warnings.push_back(std::string(target) + " " + std::string(message));
    });
    auto tokens = list_pkcs11_tokens(std::string("/nonexistent/module.so"), only(token().module));
    // The forwarder holds references to the locals above. It is removed before the first ASSERT,
    // which may return early, so that no later message reaches a dead vector.
    log::set_forwarder(nullptr);
    EXPECT_EQ(tokens.size(), 1u);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with(
        "app_core::digital_signature::imp [firma] modulo /nonexistent/module.so non utilizzabile: module: "))
        << warnings[0];
}

TEST(SmartCardModules, candidates_drop_blank_extras_collapse_neighbours_and_keep_existing_known_paths)
{
    std::string existing = "/usr/bin/env";
    struct Case {
        std::optional<std::string> extra;
        std::optional<std::string> environment;
        std::vector<std::string> expected;
    };
    // An extra path of blanks is dropped, yet " /a.so" keeps its leading space: blankness is
    // tested, but the path is passed on untrimmed. An empty environment value stays in the list,
    // while one that isn't valid UTF-8 is left out. Of the two known paths the nonexistent one is
    // filtered in each case, whereas extra and environment paths are kept without looking at the
    // disk.
    Case const cases[] = {
        { std::nullopt, std::nullopt, { existing } },
        { "   ", std::nullopt, { existing } },
        { "/a.so", "/a.so", { "/a.so", existing } },
        { " /a.so", "", { " /a.so", "", existing } },
        // Only neighbours are compared.
        { existing, "/b.so", { existing, "/b.so", existing } },
        { "/a.so", std::string("\xff"), { "/a.so", existing } },
    };
    for (auto const& each : cases) {
        ModuleSources sources { each.environment, { "/nonexistent/vendor.so", existing } };
        EXPECT_EQ(candidate_modules(each.extra, sources), each.expected) << each.extra.value_or("(none)");
    }
}

TEST(SmartCardModules, a_missing_module_and_an_empty_path_fail_with_the_module_text)
{
    // The C library is a loadable shared object without the PKCS#11 entry point, so it covers a
    // failure later than a missing file does.
    for (char const* path : { "/nonexistent/module.so", "", "/usr/lib/x86_64-linux-gnu/libc.so.6" }) {
        auto module = Pkcs11Module::load(path);
        ASSERT_FALSE(module) << path;
        EXPECT_TRUE(module.error().message.starts_with("module: ")) << module.error().message;
    }
}

TEST(SmartCardModules, failures_map_to_the_short_texts)
{
    // Several codes share one short text. The rest keep the function's name with the symbolic name
    // and the hex value, and a code with no known name shows its hex value in both places.
    EXPECT_EQ(pkcs11_error_text("C_Login", 0xA0), "pin_incorrect");
    EXPECT_EQ(pkcs11_error_text("C_Login", 0xA2), "pin_incorrect");
    EXPECT_EQ(pkcs11_error_text("C_Login", 0xA4), "pin_locked");
    EXPECT_EQ(pkcs11_error_text("C_OpenSession", 0x32), "no_token");
    EXPECT_EQ(pkcs11_error_text("C_OpenSession", 0xE0), "no_token");
    EXPECT_EQ(pkcs11_error_text("C_Sign", 0x63), "error: C_Sign failed: CKR_KEY_TYPE_INCONSISTENT (0x63)");
    EXPECT_EQ(pkcs11_error_text("C_Sign", 0x80001234), "error: C_Sign failed: 0x80001234 (0x80001234)");
}

TEST_F(SmartCard, rsa_signatures_verify_with_openssl)
{
    for (std::string data : { std::string("hello card"), std::string() }) {
        auto signature = sign_with_card(token().module, slot(), token().rsa_id, token().pin, base64(data));
        ASSERT_TRUE(signature) << signature.error().message;
        // An RSA signature is as long as the modulus: 2048 bits are 256 bytes.
        EXPECT_EQ(signature->size(), 256u);
        EXPECT_TRUE(verifies("rsa.pem", data, *signature)) << "data: " << data;
    }
}

TEST_F(SmartCard, ec_signatures_are_raw_r_and_s_and_verify_with_openssl)
{
    std::string data = "hello card";
    auto signature = sign_with_card(token().module, slot(), token().ec_id, token().pin, base64(data));
    ASSERT_TRUE(signature) << signature.error().message;
    // Two 32-byte numbers for P-256, with no DER wrapping. The length is fixed, which raw_to_der
    // needs to find the middle.
    EXPECT_EQ(signature->size(), 64u);
    EXPECT_TRUE(verifies("ec.pem", data, raw_to_der(*signature)));
}

TEST_F(SmartCard, a_key_id_in_upper_case_finds_the_same_key)
{
    std::string data = "hello card";
    // The listing reports this id as "0aff". The comparison has to be made on the decoded bytes or
    // without regard to case.
    auto upper = sign_with_card(token().module, slot(), "0AFF", token().pin, base64(data));
    ASSERT_TRUE(upper) << upper.error().message;
    EXPECT_TRUE(verifies("rsa.pem", data, *upper));
}

TEST_F(SmartCard, signing_failures_have_their_texts_and_come_in_order)
{
    auto slot_id = slot();
    struct Case {
        std::string module;
        uint64_t slot;
        std::string key_id;
        std::string pin;
        std::string data;
        std::string expected;
    };
    // Encodes to "eA==". The same text with a newline after it is among the bad data below, so the
    // decoder must not skip white space. The bad key ids cover an odd length, a letter that is no
    // hex digit and a sign, while "ff" is well formed and merely matches no key.
    std::string good = base64("x");
    Case const cases[] = {
        { token().module, slot_id, token().rsa_id, "0000", good, "pin_incorrect" },
        { token().module, slot_id, "ff", token().pin, good, "key_not_found" },
        { token().module, slot_id, "abc", token().pin, good, "error: bad key id" },
        { token().module, slot_id, "0g", token().pin, good, "error: bad key id" },
        { token().module, slot_id, "+1", token().pin, good, "error: bad key id" },
        { token().module, slot_id, token().rsa_id, token().pin, "abc", "error: bad data" },
        { token().module, slot_id, token().rsa_id, token().pin, "eA==\n", "error: bad data" },
        // Data is checked before the key id, and both before the module is loaded.
        { "/nonexistent/module.so", slot_id, "abc", token().pin, "abc", "error: bad data" },
        { "/nonexistent/module.so", slot_id, "abc", token().pin, good, "error: bad key id" },
    };
    for (auto const& each : cases) {
        auto signature = sign_with_card(each.module, each.slot, each.key_id, each.pin, each.data);
        ASSERT_FALSE(signature) << each.expected;
        EXPECT_EQ(signature.error().message, each.expected);
    }
    // One above the largest 32-bit value. The exact text is left open, and only the general error
    // form is required.
    auto too_large = sign_with_card(token().module, 1ull << 32, token().rsa_id, token().pin, good);
    ASSERT_FALSE(too_large);
    EXPECT_TRUE(too_large.error().message.starts_with("error: ")) << too_large.error().message;
}

TEST(SmartCardEncoding, key_ids_decode_from_hex_pairs_of_either_case)
{
    EXPECT_EQ(*decode_key_id(""), "");
    EXPECT_EQ(*decode_key_id("0aFF"), std::string("\x0a\xff"));
    // "+1" and "0 " are pairs that a lenient number parser could accept, so they pin down that
    // both characters must be hex digits.
    for (char const* bad : { "a", "0g", "+1", "0 ", "abc" })
        EXPECT_FALSE(decode_key_id(bad)) << bad;
    EXPECT_EQ(hex_encode(std::string("\x01\xab")), "01ab");
}
