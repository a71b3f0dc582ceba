/*
 * Turns a PIN, a key id and base64 data into a signature made by a private key on the card. The
 * order of the steps matters: the session is opened, the user logs in, and then the key is
 * searched for, because a token shows private objects only to a logged-in user. CardKey carries
 * the handle and the kind of key from the search to the signing, where sign_with_key picks the
 * mechanism by that kind. Module failures travel back as texts, with an error kind that lets the
 * RSA path try a second mechanism.
 */
#include "core/smart_card/card_signing.h"

#include "base/text/base64.h"
#include "core/smart_card/card_encoding.h"
#include "core/smart_card/pkcs11_module.h"

#include <array>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <p11-kit/pkcs11.h>
#include <vector>

namespace zephrin::smart_card {

namespace {

    using namespace std::string_view_literals;
    // The sv literal keeps all 19 bytes; read as a plain C string, the text would end at the zero
    // byte inside.
    constexpr std::string_view SHA256_DIGEST_INFO_PREFIX
        = "\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20"sv;

    // A copy of the PIN that is overwritten when it goes, whichever way the login ends.
    class WipedBuffer {
    public:
        explicit WipedBuffer(std::string_view text)
            : m_bytes(text.begin(), text.end())
        {
        }
        // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory about to be
        // freed. The vector is not resized after construction, so it leaves no older buffer with
        // the PIN behind.
        ~WipedBuffer() { OPENSSL_cleanse(m_bytes.data(), m_bytes.size()); }
        WipedBuffer(WipedBuffer const&) = delete;
        WipedBuffer& operator=(WipedBuffer const&) = delete;

        CK_UTF8CHAR_PTR data() { return reinterpret_cast<CK_UTF8CHAR_PTR>(m_bytes.data()); }
        size_t size() const { return m_bytes.size(); }

    private:
        std::vector<char> m_bytes;
    };

    // A mechanism the token lacks is Unsupported, so the caller can try another.
    Error sign_failure(std::string_view function, CK_RV rv)
    {
        bool unsupported = rv == CKR_FUNCTION_NOT_SUPPORTED || rv == CKR_MECHANISM_INVALID;
        return Error::from(pkcs11_error_text(function, rv), unsupported ? ErrorKind::Unsupported : ErrorKind::Failed);
    }

    ErrorOr<std::string> sign_once(
        Pkcs11Session& session, CK_OBJECT_HANDLE key, CK_MECHANISM_TYPE type, std::string_view data)
    {
        auto& functions = session.functions();
        CK_MECHANISM mechanism { type, nullptr, 0 };
        if (CK_RV rv = functions.C_SignInit(session.handle(), &mechanism, key); rv != CKR_OK)
            return make_error(sign_failure("C_SignInit", rv));
        auto* input = reinterpret_cast<CK_BYTE_PTR>(const_cast<char*>(data.data()));
        // With a null buffer C_Sign reports the length and leaves the operation active, so the
        // second call can sign without a new C_SignInit. The reported length may be larger than
        // the final one, hence the resize at the end. A 2048-bit RSA key gives 256 bytes.
        CK_ULONG length = 0;
        if (CK_RV rv = functions.C_Sign(session.handle(), input, data.size(), nullptr, &length); rv != CKR_OK)
            return make_error(sign_failure("C_Sign", rv));
        std::string signature(length, '\0');
        CK_RV rv = functions.C_Sign(
            session.handle(), input, data.size(), reinterpret_cast<CK_BYTE_PTR>(signature.data()), &length);
        if (rv != CKR_OK)
            return make_error(sign_failure("C_Sign", rv));
        signature.resize(std::min<size_t>(length, signature.size()));
        return signature;
    }

} // namespace

std::string sha256(std::string_view data)
{
    std::string digest(32, '\0');
    unsigned int length = 0;
    EVP_Digest(
        data.data(), data.size(), reinterpret_cast<unsigned char*>(digest.data()), &length, EVP_sha256(), nullptr);
    return digest;
}

std::string sha256_digest_info(std::string_view digest)
{
    return std::string(SHA256_DIGEST_INFO_PREFIX) + std::string(digest);
}

ErrorOr<CardKey> login_and_find_key(Pkcs11Session& session, std::string_view pin, std::string_view key_id)
{
    auto& functions = session.functions();
    {
        // The inner block ends the life of this copy right after the login, before the search
        // begins.
        WipedBuffer copy(pin);
        if (copy.size() > UINT32_MAX)
            return make_error(pkcs11_client_error_text("the PIN is too long"));
        CK_RV rv = functions.C_Login(session.handle(), CKU_USER, copy.data(), copy.size());
        if (rv != CKR_OK && rv != CKR_USER_ALREADY_LOGGED_IN)
            return make_error(pkcs11_error_text("C_Login", rv));
    }

    CK_OBJECT_CLASS key_class = CKO_PRIVATE_KEY;
    std::array<CK_ATTRIBUTE, 2> query { { { CKA_CLASS, &key_class, sizeof(key_class) },
        { CKA_ID, const_cast<char*>(key_id.data()), key_id.size() } } };
    if (CK_RV rv = functions.C_FindObjectsInit(session.handle(), query.data(), query.size()); rv != CKR_OK)
        return make_error(pkcs11_error_text("C_FindObjectsInit", rv));
    CK_OBJECT_HANDLE key = 0;
    CK_ULONG count = 0;
    CK_RV rv = functions.C_FindObjects(session.handle(), &key, 1, &count);
    // The search is closed before either result is looked at. Left open after a failure, it would
    // make the next C_FindObjectsInit on this session fail with CKR_OPERATION_ACTIVE.
    CK_RV final_rv = functions.C_FindObjectsFinal(session.handle());
    if (rv != CKR_OK)
        return make_error(pkcs11_error_text("C_FindObjects", rv));
    if (final_rv != CKR_OK)
        return make_error(pkcs11_error_text("C_FindObjectsFinal", final_rv));
    if (count == 0)
        return make_error("key_not_found", ErrorKind::NotFound);

    // A key whose type cannot be read is treated as RSA, because is_ec needs a successful read of
    // the full size.
    CK_KEY_TYPE key_type = CKK_RSA;
    CK_ATTRIBUTE type_attribute { CKA_KEY_TYPE, &key_type, sizeof(key_type) };
    bool is_ec = functions.C_GetAttributeValue(session.handle(), key, &type_attribute, 1) == CKR_OK
        && type_attribute.ulValueLen == sizeof(key_type) && key_type == CKK_EC;
    return CardKey { key, is_ec };
}

ErrorOr<std::string> sign_with_key(Pkcs11Session& session, CardKey key, std::string_view data)
{
    // CKM_ECDSA signs the bytes it is given without hashing them, so the digest is made here.
    if (key.is_ec)
        return sign_once(session, key.handle, CKM_ECDSA, sha256(data));
    auto combined = sign_once(session, key.handle, CKM_SHA256_RSA_PKCS, data);
    if (combined)
        return std::move(*combined);
    // Tokens without the combined mechanism sign the same PKCS#1 v1.5 block when given
    // the DigestInfo themselves.
    if (combined.error().kind != ErrorKind::Unsupported)
        return combined;
    return sign_once(session, key.handle, CKM_RSA_PKCS, sha256_digest_info(sha256(data)));
}

// Passes the data on unchanged: any hashing or DigestInfo the mechanism expects is up to the
// caller, and is_ec is not looked at.
ErrorOr<std::string> sign_with_mechanism(
    Pkcs11Session& session, CardKey key, unsigned long mechanism, std::string_view data)
{
    return sign_once(session, key.handle, mechanism, data);
}

ErrorOr<std::string> sign_with_card(
    std::string const& module_path, uint64_t slot, std::string_view key_id, std::string_view pin, std::string_view data)
{
    // Taken first and so released last: on every return the session is closed and the module let
    // go while the lock is still held.
    std::lock_guard guard(smart_card_lock());
    auto message = base64_decode(data);
    if (!message)
        return make_error("error: bad data", ErrorKind::InvalidInput);
    auto id = TRY(decode_key_id(key_id));
    auto module = TRY(Pkcs11Module::load(module_path));
    auto session = TRY(Pkcs11Session::open(module, slot));
    auto key = TRY(login_and_find_key(*session, pin, id));
    auto signature = TRY(sign_with_key(*session, key, *message));
    session->logout();
    return signature;
}

} // namespace zephrin::smart_card
