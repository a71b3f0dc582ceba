/*
 * Turns key texts into a ready cipher and makes new key pairs, using OpenSSL's EVP interface. A
 * session runs one way: decode_key32 gives the 32-byte keys, x25519 combines the own scalar with
 * the peer's point, derive_session_key turns that result into the session key, and an Aead built
 * from it seals and opens datagrams. Key pairs start from system_random instead and leave as
 * base64 text. Failures of OpenSSL calls on these paths come back as errors, except in Aead's
 * constructor, which checks its set-up with VERIFY. Aead keeps state between calls, while the free
 * functions share none.
 */
#include "core/tunnel/tunnel_crypto.h"

#include "base/text/base64.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <sys/random.h>
#include <unistd.h>

namespace zephrin::tunnel {

void wipe_bytes(void* data, size_t size) { OPENSSL_cleanse(data, size); }

SecretKey::SecretKey(std::span<uint8_t const, KEY_SIZE> bytes) { std::memcpy(m_bytes.data(), bytes.data(), KEY_SIZE); }

void SecretKey::wipe() { wipe_bytes(m_bytes.data(), m_bytes.size()); }

namespace {

    struct PkeyDeleter {
        void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    };
    struct PkeyContextDeleter {
        void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
    };
    using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
    using PkeyContext = std::unique_ptr<EVP_PKEY_CTX, PkeyContextDeleter>;

    // The caller must have checked that `decoded` holds exactly 32 bytes: the fixed-size span
    // takes the length on trust. The text buffer is wiped only after its bytes have been copied
    // into the key.
    SecretKey key_from_text(std::string& decoded)
    {
        SecretKey key(std::span<uint8_t const, KEY_SIZE>(reinterpret_cast<uint8_t const*>(decoded.data()), KEY_SIZE));
        wipe_bytes(decoded.data(), decoded.size());
        return key;
    }

} // namespace

ErrorOr<SecretKey> decode_key32(std::string_view text, std::string_view label)
{
    auto decoded = base64_decode_checked(text, Base64Alphabet::Standard);
    // The URL-safe attempt is made only when the standard one fails. A text that is valid standard
    // base64 but too short, such as 24 characters ending in "==" (16 bytes), is not tried again
    // and fails on its length below.
    if (!decoded)
        decoded = base64_decode_checked(text, Base64Alphabet::UrlSafe);
    if (!decoded)
        return make_error(fmt::format("Invalid {}: {}", label, decoded.error().message), ErrorKind::InvalidInput);
    if (decoded->size() != KEY_SIZE) {
        // Bytes of the wrong length may still be most of a real key, so they are wiped before the
        // error returns.
        wipe_bytes(decoded->data(), decoded->size());
        return make_error(fmt::format("{} must be 32 bytes", label), ErrorKind::InvalidInput);
    }
    return key_from_text(*decoded);
}

ErrorOr<SecretKey> x25519(SecretKey const& scalar, SecretKey const& point)
{
    Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.bytes().data(), KEY_SIZE));
    Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, point.bytes().data(), KEY_SIZE));
    // Either pointer is null when OpenSSL could not build the key. The owning pointers free
    // whichever one was made.
    if (!own || !peer)
        return make_error("Key agreement failed");
    PkeyContext context(EVP_PKEY_CTX_new(own.get(), nullptr));
    SecretKey shared;
    // In and out: EVP_PKEY_derive reads it as the room in the buffer and writes back the bytes
    // produced, so the check after the call catches a short result.
    size_t length = KEY_SIZE;
    if (!context || EVP_PKEY_derive_init(context.get()) <= 0 || EVP_PKEY_derive_set_peer(context.get(), peer.get()) <= 0
        || EVP_PKEY_derive(context.get(), shared.bytes().data(), &length) <= 0 || length != KEY_SIZE) {
        // OpenSSL refuses a peer point of small order, whose result would be zeros.
        return make_error("Key agreement failed: the peer public key is not usable");
    }
    return shared;
}

ErrorOr<SecretKey> derive_session_key(SecretKey const& shared_secret)
{
    // The digest, salt, key and info can be set only after derive_init, and derive comes last. The
    // || chain keeps that order and stops at the first failure. Results are compared with <= 0
    // because these calls report errors as zero or as a negative number.
    PkeyContext context(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
    SecretKey key;
    size_t length = KEY_SIZE;
    if (!context || EVP_PKEY_derive_init(context.get()) <= 0
        || EVP_PKEY_CTX_set_hkdf_md(context.get(), EVP_sha256()) <= 0
        || EVP_PKEY_CTX_set1_hkdf_salt(context.get(), reinterpret_cast<unsigned char const*>(KDF_SALT.data()),
               static_cast<int>(KDF_SALT.size()))
            <= 0
        || EVP_PKEY_CTX_set1_hkdf_key(context.get(), shared_secret.bytes().data(), KEY_SIZE) <= 0
        || EVP_PKEY_CTX_add1_hkdf_info(context.get(), reinterpret_cast<unsigned char const*>(KDF_INFO.data()),
               static_cast<int>(KDF_INFO.size()))
            <= 0
        || EVP_PKEY_derive(context.get(), key.bytes().data(), &length) <= 0 || length != KEY_SIZE)
        return make_error("HKDF expand failed");
    return key;
}

// Never any other source: a key or a nonce prefix from a weak generator would
// undo what they protect.
ErrorOr<void> system_random(std::span<uint8_t> bytes)
{
    uint8_t* out = bytes.data();
    size_t const size = bytes.size();
    size_t filled = 0;
    while (filled < size) {
        // getrandom may be interrupted or return fewer bytes than asked, so the loop continues at
        // `filled` until the span is full. An empty span skips the loop and succeeds.
        ssize_t got = getrandom(out + filled, size - filled, 0);
        if (got < 0 && errno == EINTR)
            continue;
        // The kernel lacks the call; the device below supplies whatever is still missing.
        if (got < 0 && errno == ENOSYS)
            break;
        if (got < 0)
            return make_error(Error::from_errno("The system's random generator failed: ", errno));
        filled += static_cast<size_t>(got);
    }
    if (filled == size)
        return {};
    int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return make_error(Error::from_errno("The system's random generator failed: ", errno));
    while (filled < size) {
        ssize_t got = ::read(fd, out + filled, size - filled);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            // errno is saved before close, which may change it. A read of 0 bytes sets no errno,
            // so end of file is reported as EIO instead of looping forever.
            int error = got < 0 ? errno : EIO;
            ::close(fd);
            return make_error(Error::from_errno("The system's random generator failed: ", error));
        }
        filled += static_cast<size_t>(got);
    }
    ::close(fd);
    return {};
}

ErrorOr<KeyPairText> new_tunnel_key_pair()
{
    std::array<uint8_t, KEY_SIZE> random {};
    TRY(system_random(random));
    // OpenSSL clamps a copy of the scalar itself; the drawn bytes stay as they are.
    Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, random.data(), KEY_SIZE));
    std::array<uint8_t, KEY_SIZE> public_key {};
    size_t length = KEY_SIZE;
    if (!key || EVP_PKEY_get_raw_public_key(key.get(), public_key.data(), &length) <= 0 || length != KEY_SIZE) {
        wipe_bytes(random.data(), random.size());
        return make_error("Key pair generation failed");
    }
    KeyPairText pair {
        base64_encode(std::string_view(reinterpret_cast<char const*>(random.data()), random.size())),
        base64_encode(std::string_view(reinterpret_cast<char const*>(public_key.data()), public_key.size())),
    };
    // Encoding has to come first, since it reads these bytes; the failure path above wipes them
    // too.
    wipe_bytes(random.data(), random.size());
    return pair;
}

// One context per direction, so that sealing never disturbs the state of opening. The destructor
// also copes with a context that was not created, as EVP_CIPHER_CTX_free accepts null.
struct Aead::Contexts {
    EVP_CIPHER_CTX* seal = nullptr;
    EVP_CIPHER_CTX* open = nullptr;
    ~Contexts()
    {
        // Frees and cleanses the key schedules.
        EVP_CIPHER_CTX_free(seal);
        EVP_CIPHER_CTX_free(open);
    }
};

namespace {

    using Update = int (*)(EVP_CIPHER_CTX*, unsigned char*, int*, unsigned char const*, int);
    using Final = int (*)(EVP_CIPHER_CTX*, unsigned char*, int*);

    // OpenSSL's Poly1305 for AVX-512 takes its fast path, eight blocks at a time, only
    // when one update's length allows it: a full datagram's 65,475 bytes in one update
    // cost a third more than 65,280 do. So the bytes go in as a run of whole 256-byte
    // pieces and then the few left, which gives the same stream and the same tag.
    constexpr size_t FAST_STEP = 256;

    // Splits one message over at most two updates: 65,475 bytes go in as 65,280 and 195, 200 bytes
    // as a single small update, and 0 bytes make no call and succeed. An update that writes
    // another count than it was given is a failure, because the second part's position relies on
    // the first being complete.
    bool in_fast_steps(EVP_CIPHER_CTX* context, Update update, uint8_t const* in, size_t size, uint8_t* out)
    {
        size_t const bulk = size / FAST_STEP * FAST_STEP;
        int length = 0;
        if (bulk > 0 && (update(context, out, &length, in, static_cast<int>(bulk)) != 1 || size_t(length) != bulk))
            return false;
        if (bulk < size
            && (update(context, out + bulk, &length, in + bulk, static_cast<int>(size - bulk)) != 1
                || size_t(length) != size - bulk))
            return false;
        return true;
    }

    // A stream cipher has no bytes left over at the end, so the final step must write none; when
    // opening, its result is also the verdict on the tag.
    bool finished(EVP_CIPHER_CTX* context, Final final, uint8_t* out)
    {
        int length = 0;
        return final(context, out, &length) == 1 && length == 0;
    }

} // namespace

Aead::Aead(SecretKey const& key)
    : m_contexts(std::make_unique<Contexts>())
{
    m_contexts->seal = EVP_CIPHER_CTX_new();
    m_contexts->open = EVP_CIPHER_CTX_new();
    VERIFY(m_contexts->seal && m_contexts->open);
    // Only the cipher and key are set here. Each message later passes just its nonce, which
    // restarts the message state and keeps the key.
    VERIFY(EVP_EncryptInit_ex(m_contexts->seal, EVP_chacha20_poly1305(), nullptr, key.bytes().data(), nullptr) == 1);
    VERIFY(EVP_DecryptInit_ex(m_contexts->open, EVP_chacha20_poly1305(), nullptr, key.bytes().data(), nullptr) == 1);
}

// Defined here because Contexts is a complete type only in this file, and unique_ptr needs that to
// delete it.
Aead::~Aead() = default;

// The caller must never use a nonce twice under one key: both the secrecy and the tags of
// ChaCha20-Poly1305 depend on it. The tag exists only after the final step, so it is fetched last.
// For 100 bytes of plaintext, the ciphertext fills 0 to 99 and the tag 100 to 115.
ErrorOr<void> Aead::seal(std::span<uint8_t const, NONCE_SIZE> nonce, std::span<uint8_t const> plaintext, uint8_t* out)
{
    auto* context = m_contexts->seal;
    if (EVP_EncryptInit_ex(context, nullptr, nullptr, nullptr, nonce.data()) != 1
        || !in_fast_steps(context, EVP_EncryptUpdate, plaintext.data(), plaintext.size(), out)
        || !finished(context, EVP_EncryptFinal_ex, out + plaintext.size())
        || EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(TAG_SIZE), out + plaintext.size()) != 1)
        return make_error("encryption failed");
    return {};
}

ErrorOr<void> Aead::open(std::span<uint8_t const, NONCE_SIZE> nonce, std::span<uint8_t const> sealed, uint8_t* out)
{
    // Without this check the subtraction below would wrap round to a huge size. Exactly 16 bytes
    // is allowed and opens to an empty plaintext.
    if (sealed.size() < TAG_SIZE)
        return make_error("authentication failed");
    auto* context = m_contexts->open;
    size_t const size = sealed.size() - TAG_SIZE;
    // The tag goes in before the final step, which compares it in constant time.
    if (EVP_DecryptInit_ex(context, nullptr, nullptr, nullptr, nonce.data()) != 1
        || !in_fast_steps(context, EVP_DecryptUpdate, sealed.data(), size, out)
        || EVP_CIPHER_CTX_ctrl(
               context, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(TAG_SIZE), const_cast<uint8_t*>(sealed.data() + size))
            != 1
        || !finished(context, EVP_DecryptFinal_ex, out + size))
        return make_error("authentication failed");
    return {};
}

} // namespace zephrin::tunnel
