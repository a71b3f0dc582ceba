#pragma once

#include "base/error.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// Signatures of update packages in minisign's format, checked with Ed25519. Pure
// functions, any thread.
namespace zephrin::updater {

// A minisign public key: its 8-byte key id and the 32-byte Ed25519 key.
struct MinisignPublicKey {
    std::array<uint8_t, 8> key_id {};
    std::array<uint8_t, 32> key {};

    // Reads the Base64 encoding of a public-key file (comment line and key line), as the
    // updater settings hold it, or the file's text, or its key line alone.
    [[nodiscard]] static ErrorOr<MinisignPublicKey> parse(std::string_view text);
};

// Checks a minisign signature over `data`: the key id must be the key's, the signature
// must hold over the data (or over its BLAKE2b-512 hash, for prehashed signatures), and
// the global signature over the signature and the trusted comment must hold too.
// `signature` is the text of a signature file or its Base64 encoding (as a release
// manifest carries it). Any failure is an error of kind InvalidInput; nothing else is
// done with the data. Gives the trusted comment, which the signature covers.
[[nodiscard]] ErrorOr<std::string> verify_minisign(
    MinisignPublicKey const&, std::string_view signature, std::string_view data);

// The same for data whose BLAKE2b-512 hash was taken as it was written to a file: a
// prehashed signature is checked against `blake2b_512`, and only a legacy one, which
// signs the bytes themselves, asks `read_data` for them. A failure to read is its own
// error.
[[nodiscard]] ErrorOr<std::string> verify_minisign_hashed(MinisignPublicKey const&, std::string_view signature,
    std::string_view blake2b_512, std::function<ErrorOr<std::string>()> const& read_data);

} // namespace zephrin::updater
