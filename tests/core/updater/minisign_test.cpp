/*
 * Checks that a minisign public key can be read from several spellings, and that a package is
 * refused when its bytes, key or trusted comment do not fit the signature. The fixtures are
 * minisign output held as text, and a small encoder wraps them in base64 to make the other
 * accepted form. Refusals are compared by message, which pins the check that speaks first. A
 * package known by its digest is tested with a callback whose calls are counted.
 */
#include "core/updater/minisign.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace zephrin::updater {
namespace {

    // Made with minisign 0.11 ("minisign -G -W", then "minisign -S" and "minisign -S -l"
    // over PACKAGE with the trusted comments shown).
    constexpr std::string_view PUBLIC_KEY_FILE = "untrusted comment: minisign public key 43412B8DC5C9CDB7\n"
                                                 "RWS3zcnFjStBQ8dP9tVYWq8bb8AQUEXHh3yaKpxdk6d4W/sF1hIq6m7O\n";
    constexpr std::string_view OTHER_PUBLIC_KEY_FILE = "untrusted comment: minisign public key 79CE1451B561F275\n"
                                                       "RWR18mG1URTOeR4jvlGdpy0mpaneQFE+xawpUXatZrNbbOPNwR8MkEDL\n";
    // Both signatures below cover exactly these 22 bytes. Changing one letter here means signing
    // again in both modes.
    constexpr std::string_view PACKAGE = "zephrin update package";
    // The second line signs the BLAKE2b-512 digest of the package, and the last line signs that
    // signature together with the trusted comment. Editing the comment therefore breaks the last
    // line alone.
    constexpr std::string_view PREHASHED_SIGNATURE
        = "untrusted comment: signature from minisign secret key\n"
          "RUS3zcnFjStBQ5gU2CN7vsaDkBlpEYCDzJ2yklC+521bal7umC3bWf4TROnQGTxRtYZFMaN+Jf/m8PrYz299lR8lITqoe1GTewk=\n"
          "trusted comment: timestamp:1700000000 file:pkg\n"
          "0AA13DSBBdOiDNxV+oSYvg3SrgTncpI2/bB69bM6o8xJICmtg7xlifdkFfpCbh1aAQ0t73F3bPmxomxoj9x4Cg==\n";
    // Legacy mode signs the package bytes themselves, so a digest is no use for checking it.
    constexpr std::string_view LEGACY_SIGNATURE
        = "untrusted comment: signature from minisign secret key\n"
          "RWS3zcnFjStBQyYUBaIMR/x1mFVimGFf4CylwnKqu1m0/LKEHUtEt96KZ8RWIamlic99+2UIK0Vj9sF4TN1s6gOECyEBHPdEwQQ=\n"
          "trusted comment: timestamp:1700000000 file:pkg legacy\n"
          "jaAVs/GhY29qEWiMV5vHjkeebwVnI7v3vffjR5S/ZDCvmPkgVURsgZxzL1oNN2VHBkImdxW/kBoy/9aQO/4/Bg==\n";

    // Turns each group of three bytes into four characters and pads a short last group with '='.
    // For "ab" the group is 0x616200, whose six-bit parts 24, 22 and 8 give "YWI", and the missing
    // third byte gives "=". Empty input gives an empty text.
    std::string base64(std::string_view bytes)
    {
        static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string out;
        for (size_t i = 0; i < bytes.size(); i += 3) {
            // The cast to uint8_t keeps a byte of 0x80 or more from being sign-extended where char
            // is signed, which would set unwanted high bits in the group.
            uint32_t group = static_cast<uint8_t>(bytes[i]) << 16;
            if (i + 1 < bytes.size())
                group |= static_cast<uint8_t>(bytes[i + 1]) << 8;
            if (i + 2 < bytes.size())
                group |= static_cast<uint8_t>(bytes[i + 2]);
            out += ALPHABET[(group >> 18) & 63];
            out += ALPHABET[(group >> 12) & 63];
            out += i + 1 < bytes.size() ? ALPHABET[(group >> 6) & 63] : '=';
            out += i + 2 < bytes.size() ? ALPHABET[group & 63] : '=';
        }
        return out;
    }

    MinisignPublicKey key() { return MUST(MinisignPublicKey::parse(base64(PUBLIC_KEY_FILE))); }

    TEST(Minisign, the_public_key_reads_from_the_settings_form_the_file_and_the_key_line_alike)
    {
        // The settings form is the whole key file, comment line included, encoded once more in
        // base64.
        auto from_settings = MUST(MinisignPublicKey::parse(base64(PUBLIC_KEY_FILE)));
        auto from_file = MUST(MinisignPublicKey::parse(PUBLIC_KEY_FILE));
        auto from_line = MUST(MinisignPublicKey::parse("RWS3zcnFjStBQ8dP9tVYWq8bb8AQUEXHh3yaKpxdk6d4W/sF1hIq6m7O"));
        EXPECT_EQ(from_settings.key, from_file.key);
        EXPECT_EQ(from_settings.key, from_line.key);
        // The key id is written little-endian: 43412B8DC5C9CDB7 is stored as B7 CD ... 43.
        EXPECT_EQ(from_settings.key_id[0], 0xB7);
        EXPECT_EQ(from_settings.key_id[7], 0x43);
    }

    TEST(Minisign, refuses_keys_that_are_not_minisign_ed25519_keys)
    {
        // The fourth text is the good key line without its last character, and "AAAA" is
        // well-formed base64 that holds just three bytes, far too few for a key.
        for (std::string_view text : { "", "not base64 at all!", "untrusted comment: only a comment",
                 "RWS3zcnFjStBQ8dP9tVYWq8bb8AQUEXHh3yaKpxdk6d4W/sF1hIq6m7", "AAAA" }) {
            SCOPED_TRACE(text);
            EXPECT_FALSE(MinisignPublicKey::parse(text));
        }
    }

    TEST(Minisign, accepts_prehashed_and_legacy_signatures_as_text_or_base64)
    {
        for (auto signature : { PREHASHED_SIGNATURE, LEGACY_SIGNATURE }) {
            SCOPED_TRACE(signature);
            EXPECT_TRUE(verify_minisign(key(), signature, PACKAGE));
            EXPECT_TRUE(verify_minisign(key(), base64(signature), PACKAGE));
        }
    }

    TEST(Minisign, refuses_a_changed_package_another_key_and_a_swapped_trusted_comment)
    {
        std::string swapped(PREHASHED_SIGNATURE);
        // One letter changes and the length stays, which leaves the package signature valid and
        // spoils just the comment's. If the text were not found, replace would throw
        // std::out_of_range, so the case cannot quietly run with an unchanged signature.
        swapped.replace(swapped.find("file:pkg"), 8, "file:pkh");
        auto other = MUST(MinisignPublicKey::parse(OTHER_PUBLIC_KEY_FILE));
        struct Case {
            char const* what;
            MinisignPublicKey key;
            std::string signature;
            std::string_view data;
            // Expected in full, because the wording tells which check refused: the other-key case
            // must fail on the key and not as a changed package.
            std::string_view message;
        } cases[] = {
            { "changed package", key(), std::string(PREHASHED_SIGNATURE), "zephrin update packagf",
                "the update package does not match its signature" },
            { "changed legacy package", key(), std::string(LEGACY_SIGNATURE), "",
                "the update package does not match its signature" },
            { "other key", other, std::string(PREHASHED_SIGNATURE), PACKAGE,
                "the update was signed with another key than the updater's public key" },
            { "swapped comment", key(), swapped, PACKAGE,
                "the trusted comment of the update signature does not match it" },
            { "no signature", key(), "", PACKAGE, "the update signature is not a minisign signature" },
            { "garbage", key(), "dW50cnVzdGVk", PACKAGE, "the update signature is not a minisign signature" },
        };
        for (auto const& test : cases) {
            SCOPED_TRACE(test.what);
            auto result = verify_minisign(test.key, test.signature, test.data);
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message, test.message);
            EXPECT_EQ(result.error().kind, ErrorKind::InvalidInput);
        }
    }

    std::string blake2b_512_of(std::string_view data)
    {
        std::string digest(64, '\0');
        unsigned int length = 0;
        EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(digest.data()), &length, EVP_blake2b512(),
            nullptr);
        return digest;
    }

    // A package hashed as it was written: only a legacy signature reads its bytes back.
    TEST(Minisign, a_hashed_package_is_read_back_only_for_a_legacy_signature)
    {
        struct Case {
            char const* what;
            std::string_view signature;
            std::string hash;
            ErrorOr<std::string> bytes;
            char const* refusal; // none: accepted
            int reads;
        };
        // Where a value must not matter, it is made wrong. The first case would get "unread" if it
        // read the package, the second is refused although the bytes are right, and the legacy
        // case passes with a digest of 64 'x'. When the package cannot be read, the reader's own
        // message comes through.
        Case const cases[] = {
            { "prehashed", PREHASHED_SIGNATURE, blake2b_512_of(PACKAGE), std::string("unread"), nullptr, 0 },
            { "prehashed, another hash", PREHASHED_SIGNATURE, blake2b_512_of("zephrin update packagf"),
                std::string(PACKAGE), "the update package does not match its signature", 0 },
            { "legacy", LEGACY_SIGNATURE, std::string(64, 'x'), std::string(PACKAGE), nullptr, 1 },
            { "legacy, other bytes", LEGACY_SIGNATURE, blake2b_512_of(PACKAGE), std::string("other"),
                "the update package does not match its signature", 1 },
            { "legacy, unreadable", LEGACY_SIGNATURE, blake2b_512_of(PACKAGE),
                std::unexpected(Error { "cannot read the package", ErrorKind::Io }), "cannot read the package", 1 },
        };
        for (auto const& test : cases) {
            SCOPED_TRACE(test.what);
            int reads = 0;
            auto result = verify_minisign_hashed(key(), test.signature, test.hash, [&] {
                ++reads;
                return test.bytes;
            });
            EXPECT_EQ(reads, test.reads);
            // An accepted case has no error to compare, so it ends here. The message is streamed
            // only if the expectation fails, so error() is not touched on success.
            if (!test.refusal) {
                EXPECT_TRUE(result) << result.error().message;
                continue;
            }
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message, test.refusal);
        }
    }

    TEST(Minisign, the_shipped_public_key_is_a_minisign_key)
    {
        // The three literals join into one base64 text with nothing between them. The key is
        // spelled out here, so a new one must be copied in for this test to cover it.
        constexpr std::string_view SHIPPED = "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDJEMkY5RjMwNTUwNEI3M"
                                             "jAKUldRZ3R3UlZNSjh2TGYrTnY5NEIrS"
                                             "E1Rc09XRnFRRmUybkZmZC9kUmFudWFjdGFING9PcXFMa2wK";
        EXPECT_TRUE(MinisignPublicKey::parse(SHIPPED));
    }

} // namespace
} // namespace zephrin::updater
