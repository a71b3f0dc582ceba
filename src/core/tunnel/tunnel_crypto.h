#pragma once

#include "base/error.h"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

// The tunnel's key material and its AEAD: X25519 key agreement, HKDF-SHA256 for the
// session key, ChaCha20-Poly1305 for the datagrams. Every holder of key bytes wipes
// them when it goes.
namespace zephrin::tunnel {

inline constexpr size_t KEY_SIZE = 32;
inline constexpr size_t NONCE_SIZE = 12;
inline constexpr size_t TAG_SIZE = 16;

// 32 secret bytes, overwritten with zeros when the value goes. Copies are plain
// copies, each wiped on its own.
class SecretKey {
public:
    SecretKey() = default;
    explicit SecretKey(std::span<uint8_t const, KEY_SIZE> bytes);
    SecretKey(SecretKey const&) = default;
    SecretKey& operator=(SecretKey const&) = default;
    ~SecretKey() { wipe(); }

    std::array<uint8_t, KEY_SIZE> const& bytes() const { return m_bytes; }
    std::array<uint8_t, KEY_SIZE>& bytes() { return m_bytes; }
    void wipe();

private:
    std::array<uint8_t, KEY_SIZE> m_bytes {};
};

// Overwrites the bytes with zeros in a way the compiler may not drop.
void wipe_bytes(void* data, size_t size);

// A key text: standard base64 first, then the URL-safe alphabet, both strict. Errors
// "Invalid <label>: <decoder text>" (the second attempt's) and "<label> must be 32
// bytes" (when the first decoding that succeeds has another length).
[[nodiscard]] ErrorOr<SecretKey> decode_key32(std::string_view text, std::string_view label);

// X25519 of RFC 7748: the scalar is clamped by the function itself. Fails only for a
// peer point of small order, whose shared secret would be all zeros.
[[nodiscard]] ErrorOr<SecretKey> x25519(SecretKey const& scalar, SecretKey const& point);

// HKDF-SHA256 over the shared secret with the tunnel protocol's salt and info labels.
[[nodiscard]] ErrorOr<SecretKey> derive_session_key(SecretKey const& shared_secret);

// The two labels, which the far end must use as well.
inline constexpr std::string_view KDF_SALT = "Veltrix-Tunnel-Protocol-1";
inline constexpr std::string_view KDF_INFO = "datagram-aead-key";
static_assert(KDF_SALT.size() == 25 && KDF_INFO.size() == 17);

// Bytes from the operating system's generator (getrandom, else /dev/urandom).
[[nodiscard]] ErrorOr<void> system_random(std::span<uint8_t> out);

// A fresh pair as base64 texts (standard alphabet, padded): the private key as drawn
// from the operating system's generator (unclamped), the public key its X25519 image.
struct KeyPairText {
    std::string private_key;
    std::string public_key;
};
[[nodiscard]] ErrorOr<KeyPairText> new_tunnel_key_pair();

// ChaCha20-Poly1305 (RFC 8439) under one key, no associated data. Holds its own key
// schedule, wiped when it goes; one thread at a time.
class Aead {
public:
    explicit Aead(SecretKey const&);
    ~Aead();
    Aead(Aead const&) = delete;
    Aead& operator=(Aead const&) = delete;

    // Writes the ciphertext and the tag (plaintext size + 16 bytes) to `out`, which
    // may be where the plaintext lies: a datagram is sealed in place.
    [[nodiscard]] ErrorOr<void> seal(
        std::span<uint8_t const, NONCE_SIZE> nonce, std::span<uint8_t const> plaintext, uint8_t* out);
    // Opens ciphertext-and-tag into `out` (sealed size - 16 bytes); fails when the tag
    // does not verify, and then nothing of `out` may be used. `out` may be where the
    // ciphertext lies, to open in place.
    [[nodiscard]] ErrorOr<void> open(
        std::span<uint8_t const, NONCE_SIZE> nonce, std::span<uint8_t const> sealed, uint8_t* out);

private:
    struct Contexts;
    std::unique_ptr<Contexts> m_contexts;
};

} // namespace zephrin::tunnel
