#include "core/court_filing/card_tls.h"

#include "base/process/process.h"
#include "core/court_filing/http_reply.h"
#include "core/smart_card/card_signing.h"
#include "core/smart_card/pkcs11_module.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fmt/format.h>
#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <mutex>
#include <optional>
#include <p11-kit/pkcs11.h>
#include <utility>

namespace zephrin::court_filing {

namespace {

    std::string tls_error(int code) { return fmt::format("error: tls {}", gnutls_strerror(code)); }

    // One whole card operation under smart_card_lock(): the module loaded, a session
    // opened, the user logged in and the key found, `use` run on them, the user logged
    // out; the session is closed and the module unloaded before the lock goes. Nothing
    // of the card is held between two operations, so no other card user waits while
    // the exchange waits on the court's server.
    template<typename Use>
    auto with_card_key(CardAccess const& access, Use use)
        -> decltype(use(std::declval<smart_card::Pkcs11Session&>(), smart_card::CardKey {}))
    {
        std::lock_guard guard(smart_card::smart_card_lock());
        auto module = TRY(smart_card::Pkcs11Module::load(access.module));
        auto session = TRY(smart_card::Pkcs11Session::open(module, access.slot));
        auto key = TRY(smart_card::login_and_find_key(*session, access.pin, access.key_id));
        auto result = use(*session, key);
        session->logout();
        return result;
    }

} // namespace

// What the TLS stack holds for one exchange, released in the right order, and the
// buffers that stand in for the socket.
struct CardTls::Parts {
    CardAccess access;
    // The TLS stack keeps a pointer to it for the certificate check.
    std::string host;
    smart_card::CardKey key;
    unsigned key_bits { 0 };
    // The first signing failure, for the handshake's error text.
    std::optional<Error> failure;

    gnutls_certificate_credentials_t credentials = nullptr;
    gnutls_pcert_st certificate {};
    bool has_certificate = false;
    gnutls_privkey_t private_key = nullptr;
    gnutls_session_t session = nullptr;

    // What came in and has not been read yet, from `input_read` on.
    std::string input;
    size_t input_read = 0;
    bool input_ended = false;
    std::string output;

    ~Parts()
    {
        if (session)
            gnutls_deinit(session);
        if (credentials)
            gnutls_certificate_free_credentials(credentials);
        if (private_key)
            gnutls_privkey_deinit(private_key);
        if (has_certificate)
            gnutls_pcert_deinit(&certificate);
    }
};

namespace {

    using Parts = CardTls::Parts;

    bool is_offered_scheme(Parts const& parts, gnutls_sign_algorithm_t algorithm)
    {
        if (parts.key.is_ec)
            return algorithm == GNUTLS_SIGN_ECDSA_SHA256 || algorithm == GNUTLS_SIGN_ECDSA_SECP256R1_SHA256;
        return algorithm == GNUTLS_SIGN_RSA_SHA256;
    }

    int copy_out(std::string const& bytes, gnutls_datum_t* out)
    {
        out->data = static_cast<unsigned char*>(gnutls_malloc(bytes.size()));
        if (!out->data)
            return GNUTLS_E_MEMORY_ERROR;
        std::memcpy(out->data, bytes.data(), bytes.size());
        out->size = static_cast<unsigned>(bytes.size());
        return 0;
    }

    int finish_signature(Parts& parts, ErrorOr<std::string> signature, gnutls_datum_t* out)
    {
        if (!signature) {
            if (!parts.failure)
                parts.failure = std::move(signature).error();
            return GNUTLS_E_PK_SIGN_FAILED;
        }
        return copy_out(parts.key.is_ec ? ecdsa_raw_to_der(*signature) : *signature, out);
    }

    // The handshake message itself: the card hashes (RSA) or the digest is made here (EC).
    int sign_data(gnutls_privkey_t, gnutls_sign_algorithm_t algorithm, void* user_data, unsigned,
        gnutls_datum_t const* data, gnutls_datum_t* signature)
    {
        auto& parts = *static_cast<Parts*>(user_data);
        if (!is_offered_scheme(parts, algorithm))
            return GNUTLS_E_UNSUPPORTED_SIGNATURE_ALGORITHM;
        std::string_view message(reinterpret_cast<char const*>(data->data), data->size);
        auto signed_message
            = with_card_key(parts.access, [&](smart_card::Pkcs11Session& session, smart_card::CardKey key) {
                  return smart_card::sign_with_key(session, key, message);
              });
        return finish_signature(parts, std::move(signed_message), signature);
    }

    // A digest the TLS stack made already: the raw mechanisms sign it as it is.
    int sign_hash(gnutls_privkey_t, gnutls_sign_algorithm_t algorithm, void* user_data, unsigned,
        gnutls_datum_t const* hash, gnutls_datum_t* signature)
    {
        auto& parts = *static_cast<Parts*>(user_data);
        std::string_view digest(reinterpret_cast<char const*>(hash->data), hash->size);
        auto sign = [&](unsigned long mechanism, std::string_view data) {
            return with_card_key(parts.access, [&](smart_card::Pkcs11Session& session, smart_card::CardKey key) {
                return smart_card::sign_with_mechanism(session, key, mechanism, data);
            });
        };
        if (parts.key.is_ec) {
            if (!is_offered_scheme(parts, algorithm))
                return GNUTLS_E_UNSUPPORTED_SIGNATURE_ALGORITHM;
            return finish_signature(parts, sign(CKM_ECDSA, digest), signature);
        }
        std::string block;
        if (algorithm == GNUTLS_SIGN_RSA_RAW)
            block = digest;
        else if (algorithm == GNUTLS_SIGN_RSA_SHA256 && digest.size() == 32)
            block = smart_card::sha256_digest_info(digest);
        else
            return GNUTLS_E_UNSUPPORTED_SIGNATURE_ALGORITHM;
        return finish_signature(parts, sign(CKM_RSA_PKCS, block), signature);
    }

    int key_info(gnutls_privkey_t, unsigned flags, void* user_data)
    {
        auto& parts = *static_cast<Parts*>(user_data);
        if (flags & GNUTLS_PRIVKEY_INFO_PK_ALGO)
            return parts.key.is_ec ? GNUTLS_PK_ECDSA : GNUTLS_PK_RSA;
        if (flags & GNUTLS_PRIVKEY_INFO_PK_ALGO_BITS)
            return static_cast<int>(parts.key_bits);
        if (flags & GNUTLS_PRIVKEY_INFO_SIGN_ALGO)
            return parts.key.is_ec ? GNUTLS_SIGN_ECDSA_SHA256 : GNUTLS_SIGN_RSA_SHA256;
        // The key offers its one scheme, and only when the server lists it.
        if (flags & GNUTLS_PRIVKEY_INFO_HAVE_SIGN_ALGO)
            return is_offered_scheme(parts, static_cast<gnutls_sign_algorithm_t>(GNUTLS_FLAGS_TO_SIGN_ALGO(flags)));
        return GNUTLS_E_INVALID_REQUEST;
    }

    // Whatever certificate authorities or schemes the server names, the card's
    // certificate is offered.
    int offer_card_certificate(gnutls_session_t session, gnutls_datum_t const*, int, gnutls_pk_algorithm_t const*, int,
        gnutls_pcert_st** certificates, unsigned* count, gnutls_privkey_t* key)
    {
        auto& parts = *static_cast<Parts*>(gnutls_session_get_ptr(session));
        *certificates = &parts.certificate;
        *count = 1;
        *key = parts.private_key;
        return 0;
    }

    // Roots from SSL_CERT_FILE or SSL_CERT_DIR when set, else the system's; a root that
    // cannot be loaded is skipped.
    void load_trusted_roots(gnutls_certificate_credentials_t credentials)
    {
        auto file = process::environment_variable("SSL_CERT_FILE");
        auto folder = process::environment_variable("SSL_CERT_DIR");
        if (!file && !folder) {
            (void)gnutls_certificate_set_x509_system_trust(credentials);
            return;
        }
        if (file)
            (void)gnutls_certificate_set_x509_trust_file(credentials, file->c_str(), GNUTLS_X509_FMT_PEM);
        if (folder)
            (void)gnutls_certificate_set_x509_trust_dir(credentials, folder->c_str(), GNUTLS_X509_FMT_PEM);
    }

    // The transport: the session reads what the owner fed and writes into the output,
    // and a read with nothing fed yet is the non-blocking socket's EAGAIN.
    ssize_t push_output(gnutls_transport_ptr_t transport, void const* data, size_t size)
    {
        static_cast<Parts*>(transport)->output.append(static_cast<char const*>(data), size);
        return static_cast<ssize_t>(size);
    }

    ssize_t pull_input(gnutls_transport_ptr_t transport, void* data, size_t size)
    {
        auto& parts = *static_cast<Parts*>(transport);
        size_t available = parts.input.size() - parts.input_read;
        if (available == 0) {
            if (parts.input_ended)
                return 0;
            gnutls_transport_set_errno(parts.session, EAGAIN);
            return -1;
        }
        size_t count = std::min(size, available);
        std::memcpy(data, parts.input.data() + parts.input_read, count);
        parts.input_read += count;
        if (parts.input_read == parts.input.size()) {
            parts.input.clear();
            parts.input_read = 0;
        }
        return static_cast<ssize_t>(count);
    }

    // Whether a read would find something; never waits, whatever time it is given.
    int input_ready(gnutls_transport_ptr_t transport, unsigned)
    {
        auto& parts = *static_cast<Parts*>(transport);
        if (parts.input_read < parts.input.size() || parts.input_ended)
            return 1;
        gnutls_transport_set_errno(parts.session, EAGAIN);
        return -1;
    }

} // namespace

CardTls::CardTls(std::unique_ptr<Parts> parts)
    : m_parts(std::move(parts))
{
}

CardTls::~CardTls() = default;

ErrorOr<std::unique_ptr<CardTls>> CardTls::open(
    CardAccess access, std::string const& certificate_der, std::string const& host)
{
    auto parts = std::make_unique<Parts>();
    parts->access = std::move(access);
    parts->host = host;
    // The PIN and the key are tried before anything goes out on the network.
    parts->key = TRY(with_card_key(parts->access,
        [](smart_card::Pkcs11Session&, smart_card::CardKey key) -> ErrorOr<smart_card::CardKey> { return key; }));

    auto& tls = *parts;
    if (int error = gnutls_certificate_allocate_credentials(&tls.credentials); error < 0)
        return make_error(tls_error(error));
    load_trusted_roots(tls.credentials);
    gnutls_datum_t der { reinterpret_cast<unsigned char*>(const_cast<char*>(certificate_der.data())),
        static_cast<unsigned>(certificate_der.size()) };
    if (int error = gnutls_pcert_import_x509_raw(&tls.certificate, &der, GNUTLS_X509_FMT_DER, 0); error < 0)
        return make_error(tls_error(error));
    tls.has_certificate = true;
    gnutls_pubkey_get_pk_algorithm(tls.certificate.pubkey, &tls.key_bits);
    if (int error = gnutls_privkey_init(&tls.private_key); error < 0)
        return make_error(tls_error(error));
    if (int error
        = gnutls_privkey_import_ext4(tls.private_key, &tls, sign_data, sign_hash, nullptr, nullptr, key_info, 0);
        error < 0)
        return make_error(tls_error(error));
    gnutls_certificate_set_retrieve_function2(tls.credentials, offer_card_certificate);

    if (int error = gnutls_init(&tls.session, GNUTLS_CLIENT | GNUTLS_NONBLOCK); error < 0)
        return make_error(tls_error(error));
    gnutls_session_set_ptr(tls.session, &tls);
    // The exchange bounds every wait with its own timers.
    gnutls_handshake_set_timeout(tls.session, 0);
    gnutls_transport_set_ptr(tls.session, &tls);
    gnutls_transport_set_push_function(tls.session, push_output);
    gnutls_transport_set_pull_function(tls.session, pull_input);
    gnutls_transport_set_pull_timeout_function(tls.session, input_ready);
    char const* error_position = nullptr;
    if (int error = gnutls_priority_set_direct(tls.session, "NORMAL:-VERS-ALL:+VERS-TLS1.2", &error_position);
        error < 0)
        return make_error(tls_error(error));
    if (int error = gnutls_credentials_set(tls.session, GNUTLS_CRD_CERTIFICATE, tls.credentials); error < 0)
        return make_error(tls_error(error));
    if (int error = gnutls_server_name_set(tls.session, GNUTLS_NAME_DNS, tls.host.data(), tls.host.size()); error < 0)
        return make_error(fmt::format("error: host {}", gnutls_strerror(error)));
    gnutls_session_set_verify_cert(tls.session, tls.host.c_str(), 0);
    return std::unique_ptr<CardTls>(new CardTls(std::move(parts)));
}

ErrorOr<CardTls::Progress> CardTls::handshake()
{
    auto& tls = *m_parts;
    int result = GNUTLS_E_INTERRUPTED;
    while (result == GNUTLS_E_INTERRUPTED)
        result = gnutls_handshake(tls.session);
    if (result == 0)
        return Progress::Done;
    if (result == GNUTLS_E_AGAIN)
        return Progress::NeedsInput;
    // A card that failed to sign says why better than the TLS stack's code.
    if (tls.failure)
        return make_error(tls.failure->with_context("error: tls the card could not sign: "));
    if (result == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
        gnutls_datum_t text {};
        auto status = gnutls_session_get_verify_cert_status(tls.session);
        std::string description = "the server's certificate is not trusted";
        if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) == 0) {
            description = std::string(reinterpret_cast<char const*>(text.data), text.size);
            gnutls_free(text.data);
        }
        return make_error(fmt::format("error: tls {}", description));
    }
    return make_error(tls_error(result));
}

ErrorOr<void> CardTls::send(std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t written = gnutls_record_send(m_parts->session, bytes.data(), bytes.size());
        if (written == GNUTLS_E_INTERRUPTED)
            continue;
        if (written < 0)
            return make_error(tls_error(static_cast<int>(written)));
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    return {};
}

ErrorOr<CardTls::Progress> CardTls::receive(std::string& reply)
{
    constexpr size_t PIECE = 16384;
    while (true) {
        size_t before = reply.size();
        reply.resize(before + PIECE);
        ssize_t count = gnutls_record_recv(m_parts->session, reply.data() + before, PIECE);
        reply.resize(before + static_cast<size_t>(std::max<ssize_t>(count, 0)));
        if (count > 0)
            continue;
        if (count == 0)
            return Progress::Done;
        if (count == GNUTLS_E_INTERRUPTED)
            continue;
        if (count == GNUTLS_E_AGAIN)
            return Progress::NeedsInput;
        // The server closed without close_notify: the reply is what came before it.
        if (count == GNUTLS_E_PREMATURE_TERMINATION && !reply.empty())
            return Progress::Done;
        return make_error(tls_error(static_cast<int>(count)));
    }
}

void CardTls::feed(std::span<char const> bytes) { m_parts->input.append(bytes.data(), bytes.size()); }

void CardTls::feed_end() { m_parts->input_ended = true; }

std::string CardTls::take_output() { return std::exchange(m_parts->output, {}); }

} // namespace zephrin::court_filing
