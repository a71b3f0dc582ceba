#pragma once

#include "base/error.h"

#include <cstdint>
#include <string>
#include <string_view>

// Signing with the private key of a smart card: SHA-256 with RSA PKCS#1 v1.5, or ECDSA
// over SHA-256 whose result is the raw r and s. Blocks on the module; callers hold
// smart_card_lock() (sign_with_card takes it itself).
namespace zephrin::smart_card {

class Pkcs11Session;

// A private key found on the token by its CKA_ID.
struct CardKey {
    unsigned long handle { 0 };
    bool is_ec { false };
};

// Logs the user in with the PIN (a user already logged in is fine) and finds the first
// private key with the id. Fails with "pin_incorrect", "pin_locked", "no_token",
// "key_not_found" or a text beginning "error: ". The PIN's copy is wiped on every path.
ErrorOr<CardKey> login_and_find_key(Pkcs11Session&, std::string_view pin, std::string_view key_id);

// RSA: CKM_SHA256_RSA_PKCS, or CKM_RSA_PKCS over the SHA-256 DigestInfo when the token
// lacks the combined mechanism. EC: CKM_ECDSA over the SHA-256 digest.
ErrorOr<std::string> sign_with_key(Pkcs11Session&, CardKey, std::string_view data);

// One signature with the given PKCS#11 mechanism (a CKM_ value), no parameters.
ErrorOr<std::string> sign_with_mechanism(Pkcs11Session&, CardKey, unsigned long mechanism, std::string_view data);

// The whole signature: checks the data and the key id before touching the module, then
// loads it, logs in, signs, logs out and unloads it, under smart_card_lock().
ErrorOr<std::string> sign_with_card(
    std::string const& module, uint64_t slot, std::string_view key_id, std::string_view pin, std::string_view data);

// The DER DigestInfo of SHA-256 around a 32-byte digest: 51 bytes.
std::string sha256_digest_info(std::string_view digest);
std::string sha256(std::string_view data);

} // namespace zephrin::smart_card
