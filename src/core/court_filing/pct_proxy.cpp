#include "core/court_filing/pct_proxy.h"

#include "base/process.h"
#include "base/url.h"
#include "core/court_filing/http_reply.h"
#include "core/smart_card/card_encoding.h"
#include "core/smart_card/card_signing.h"
#include "core/smart_card/pkcs11_module.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <mutex>
#include <netdb.h>
#include <p11-kit/pkcs11.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace zephrin::court_filing {

namespace {

    constexpr size_t READ_PIECE = 16384;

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

    // What the TLS stack's signing callbacks need: how to reach the card, and what the
    // key is. Used by the handshake's thread only.
    struct CardSession {
        CardAccess const* access { nullptr };
        smart_card::CardKey key;
        unsigned key_bits { 0 };
        // The first signing failure, for the exchange's error text.
        std::optional<std::string> failure;
    };

    bool is_offered_scheme(CardSession const& card, gnutls_sign_algorithm_t algorithm)
    {
        if (card.key.is_ec)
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

    int finish_signature(CardSession& card, ErrorOr<std::string> signature, gnutls_datum_t* out)
    {
        if (!signature) {
            if (!card.failure)
                card.failure = signature.error().message;
            return GNUTLS_E_PK_SIGN_FAILED;
        }
        return copy_out(card.key.is_ec ? ecdsa_raw_to_der(*signature) : *signature, out);
    }

    // The handshake message itself: the card hashes (RSA) or the digest is made here (EC).
    int sign_data(gnutls_privkey_t, gnutls_sign_algorithm_t algorithm, void* user_data, unsigned,
        gnutls_datum_t const* data, gnutls_datum_t* signature)
    {
        auto& card = *static_cast<CardSession*>(user_data);
        if (!is_offered_scheme(card, algorithm))
            return GNUTLS_E_UNSUPPORTED_SIGNATURE_ALGORITHM;
        std::string_view message(reinterpret_cast<char const*>(data->data), data->size);
        auto signed_message
            = with_card_key(*card.access, [&](smart_card::Pkcs11Session& session, smart_card::CardKey key) {
                  return smart_card::sign_with_key(session, key, message);
              });
        return finish_signature(card, std::move(signed_message), signature);
    }

    // A digest the TLS stack made already: the raw mechanisms sign it as it is.
    int sign_hash(gnutls_privkey_t, gnutls_sign_algorithm_t algorithm, void* user_data, unsigned,
        gnutls_datum_t const* hash, gnutls_datum_t* signature)
    {
        auto& card = *static_cast<CardSession*>(user_data);
        std::string_view digest(reinterpret_cast<char const*>(hash->data), hash->size);
        auto sign = [&](unsigned long mechanism, std::string_view data) {
            return with_card_key(*card.access, [&](smart_card::Pkcs11Session& session, smart_card::CardKey key) {
                return smart_card::sign_with_mechanism(session, key, mechanism, data);
            });
        };
        if (card.key.is_ec) {
            if (!is_offered_scheme(card, algorithm))
                return GNUTLS_E_UNSUPPORTED_SIGNATURE_ALGORITHM;
            return finish_signature(card, sign(CKM_ECDSA, digest), signature);
        }
        std::string block;
        if (algorithm == GNUTLS_SIGN_RSA_RAW)
            block = digest;
        else if (algorithm == GNUTLS_SIGN_RSA_SHA256 && digest.size() == 32)
            block = smart_card::sha256_digest_info(digest);
        else
            return GNUTLS_E_UNSUPPORTED_SIGNATURE_ALGORITHM;
        return finish_signature(card, sign(CKM_RSA_PKCS, block), signature);
    }

    int key_info(gnutls_privkey_t, unsigned flags, void* user_data)
    {
        auto& card = *static_cast<CardSession*>(user_data);
        if (flags & GNUTLS_PRIVKEY_INFO_PK_ALGO)
            return card.key.is_ec ? GNUTLS_PK_ECDSA : GNUTLS_PK_RSA;
        if (flags & GNUTLS_PRIVKEY_INFO_PK_ALGO_BITS)
            return static_cast<int>(card.key_bits);
        if (flags & GNUTLS_PRIVKEY_INFO_SIGN_ALGO)
            return card.key.is_ec ? GNUTLS_SIGN_ECDSA_SHA256 : GNUTLS_SIGN_RSA_SHA256;
        // The key offers its one scheme, and only when the server lists it.
        if (flags & GNUTLS_PRIVKEY_INFO_HAVE_SIGN_ALGO)
            return is_offered_scheme(card, static_cast<gnutls_sign_algorithm_t>(GNUTLS_FLAGS_TO_SIGN_ALGO(flags)));
        return GNUTLS_E_INVALID_REQUEST;
    }

    // What the TLS stack owns for one exchange, released in the right order.
    struct TlsParts {
        gnutls_certificate_credentials_t credentials = nullptr;
        gnutls_pcert_st certificate {};
        bool has_certificate = false;
        gnutls_privkey_t key = nullptr;
        gnutls_session_t session = nullptr;

        ~TlsParts()
        {
            if (session)
                gnutls_deinit(session);
            if (credentials)
                gnutls_certificate_free_credentials(credentials);
            if (key)
                gnutls_privkey_deinit(key);
            if (has_certificate)
                gnutls_pcert_deinit(&certificate);
        }
    };

    // Whatever certificate authorities or schemes the server names, the card's
    // certificate is offered.
    int offer_card_certificate(gnutls_session_t session, gnutls_datum_t const*, int, gnutls_pk_algorithm_t const*, int,
        gnutls_pcert_st** certificates, unsigned* count, gnutls_privkey_t* key)
    {
        auto& parts = *static_cast<TlsParts*>(gnutls_session_get_ptr(session));
        *certificates = &parts.certificate;
        *count = 1;
        *key = parts.key;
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

    void set_timeout(int fd, int option, std::chrono::milliseconds limit)
    {
        timeval value { static_cast<time_t>(limit.count() / 1000),
            static_cast<suseconds_t>(limit.count() % 1000 * 1000) };
        (void)setsockopt(fd, SOL_SOCKET, option, &value, sizeof(value));
    }

    ErrorOr<UniqueFd> connect_to_host(std::string const& host, uint16_t port, PctLimits const& limits)
    {
        addrinfo hints {};
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_family = AF_UNSPEC;
        addrinfo* addresses = nullptr;
        auto service = std::to_string(port);
        if (int error = getaddrinfo(host.c_str(), service.c_str(), &hints, &addresses); error != 0)
            return make_error(fmt::format("error: connect {}", gai_strerror(error)));
        std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(addresses, freeaddrinfo);
        int last_error = ECONNREFUSED;
        for (auto* address = addresses; address; address = address->ai_next) {
            UniqueFd fd(socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            if (!fd) {
                last_error = errno;
                continue;
            }
            if (connect(fd.get(), address->ai_addr, address->ai_addrlen) != 0) {
                if (errno != EINPROGRESS) {
                    last_error = errno;
                    continue;
                }
                pollfd waiting { fd.get(), POLLOUT, 0 };
                int ready = poll(&waiting, 1, static_cast<int>(limits.connect_timeout.count()));
                if (ready <= 0) {
                    last_error = ready == 0 ? ETIMEDOUT : errno;
                    continue;
                }
                int error = 0;
                socklen_t length = sizeof(error);
                getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length);
                if (error != 0) {
                    last_error = error;
                    continue;
                }
            }
            // Blocking from here on; the socket's time-outs bound every wait.
            fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
            return fd;
        }
        return make_error(fmt::format("error: connect {}", os_error_text(last_error)));
    }

    ErrorOr<void> write_all(gnutls_session_t session, std::string_view bytes)
    {
        while (!bytes.empty()) {
            ssize_t written = gnutls_record_send(session, bytes.data(), bytes.size());
            if (written == GNUTLS_E_INTERRUPTED)
                continue;
            if (written == GNUTLS_E_AGAIN)
                return make_error("error: tls the write timed out");
            if (written < 0)
                return make_error(tls_error(static_cast<int>(written)));
            bytes.remove_prefix(static_cast<size_t>(written));
        }
        return {};
    }

    ErrorOr<std::string> read_reply(gnutls_session_t session, PctLimits const& limits)
    {
        std::string reply;
        std::array<char, READ_PIECE> piece {};
        while (true) {
            ssize_t count = gnutls_record_recv(session, piece.data(), piece.size());
            if (count == 0)
                return reply;
            if (count == GNUTLS_E_INTERRUPTED)
                continue;
            // The server closed without close_notify: the reply is what came before it.
            if (count == GNUTLS_E_PREMATURE_TERMINATION && !reply.empty())
                return reply;
            if (count == GNUTLS_E_AGAIN)
                return make_error("error: tls the read timed out");
            if (count < 0)
                return make_error(tls_error(static_cast<int>(count)));
            reply.append(piece.data(), static_cast<size_t>(count));
            if (reply.size() > limits.max_reply)
                return make_error("error: risposta troppo grande");
        }
    }

} // namespace

bool is_allowed_host(std::string_view host, PctSettings const& settings)
{
    return host.ends_with(settings.production_suffix) || host.ends_with(settings.test_suffix);
}

std::string request_head(
    std::string_view host, std::string_view path, std::optional<std::string> const& soap_action, size_t body_length)
{
    return fmt::format("POST {} HTTP/1.1\r\n"
                       "Host: {}\r\n"
                       "User-Agent: Veltrix-PCT/1.0\r\n"
                       "Content-Type: text/xml; charset=utf-8\r\n"
                       "Content-Length: {}\r\n"
                       "Connection: close\r\n"
                       "SOAPAction: \"{}\"\r\n"
                       "\r\n",
        path, host, body_length, soap_action.value_or(""));
}

ErrorOr<records::PctProxyResponse> card_tls_exchange(
    CardAccess const& access, std::string const& certificate_der, Exchange const& exchange, PctSettings const& settings)
{
    auto card = std::make_shared<CardSession>();
    card->access = &access;
    // The PIN and the key are tried before anything goes out on the network.
    card->key = TRY(with_card_key(access,
        [](smart_card::Pkcs11Session&, smart_card::CardKey key) -> ErrorOr<smart_card::CardKey> { return key; }));

    TlsParts tls;
    if (int error = gnutls_certificate_allocate_credentials(&tls.credentials); error < 0)
        return make_error(tls_error(error));
    load_trusted_roots(tls.credentials);
    gnutls_datum_t der { reinterpret_cast<unsigned char*>(const_cast<char*>(certificate_der.data())),
        static_cast<unsigned>(certificate_der.size()) };
    if (int error = gnutls_pcert_import_x509_raw(&tls.certificate, &der, GNUTLS_X509_FMT_DER, 0); error < 0)
        return make_error(tls_error(error));
    tls.has_certificate = true;
    gnutls_pubkey_get_pk_algorithm(tls.certificate.pubkey, &card->key_bits);
    if (int error = gnutls_privkey_init(&tls.key); error < 0)
        return make_error(tls_error(error));
    if (int error
        = gnutls_privkey_import_ext4(tls.key, card.get(), sign_data, sign_hash, nullptr, nullptr, key_info, 0);
        error < 0)
        return make_error(tls_error(error));
    gnutls_certificate_set_retrieve_function2(tls.credentials, offer_card_certificate);

    if (int error = gnutls_init(&tls.session, GNUTLS_CLIENT); error < 0)
        return make_error(tls_error(error));
    gnutls_session_set_ptr(tls.session, &tls);
    char const* error_position = nullptr;
    if (int error = gnutls_priority_set_direct(tls.session, "NORMAL:-VERS-ALL:+VERS-TLS1.2", &error_position);
        error < 0)
        return make_error(tls_error(error));
    if (int error = gnutls_credentials_set(tls.session, GNUTLS_CRD_CERTIFICATE, tls.credentials); error < 0)
        return make_error(tls_error(error));
    if (int error = gnutls_server_name_set(tls.session, GNUTLS_NAME_DNS, exchange.host.data(), exchange.host.size());
        error < 0)
        return make_error(fmt::format("error: host {}", gnutls_strerror(error)));
    gnutls_session_set_verify_cert(tls.session, exchange.host.c_str(), 0);

    auto connect = settings.connect ? settings.connect : Connector(connect_to_host);
    auto socket = TRY(connect(exchange.host, exchange.port, settings.limits));
    set_timeout(socket.get(), SO_RCVTIMEO, settings.limits.read_timeout);
    set_timeout(socket.get(), SO_SNDTIMEO, settings.limits.write_timeout);
    gnutls_transport_set_int(tls.session, socket.get());

    int handshake = GNUTLS_E_AGAIN;
    do
        handshake = gnutls_handshake(tls.session);
    while (handshake == GNUTLS_E_INTERRUPTED);
    if (handshake < 0) {
        // A card that failed to sign says why better than the TLS stack's code.
        if (card->failure)
            return make_error(fmt::format("error: tls the card could not sign: {}", *card->failure));
        if (handshake == GNUTLS_E_AGAIN)
            return make_error("error: tls the handshake timed out");
        if (handshake == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
            gnutls_datum_t text {};
            auto status = gnutls_session_get_verify_cert_status(tls.session);
            std::string description = "the server's certificate is not trusted";
            if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &text, 0) == 0) {
                description = std::string(reinterpret_cast<char const*>(text.data), text.size);
                gnutls_free(text.data);
            }
            return make_error(fmt::format("error: tls {}", description));
        }
        return make_error(tls_error(handshake));
    }

    TRY(write_all(tls.session, request_head(exchange.host, exchange.path, exchange.soap_action, exchange.body.size())));
    TRY(write_all(tls.session, exchange.body));
    auto reply = TRY(read_reply(tls.session, settings.limits));
    (void)gnutls_bye(tls.session, GNUTLS_SHUT_WR);
    return parse_reply(reply);
}

ErrorOr<records::PctProxyResponse> forward_pct_request(PctRequest const& request, PctSettings const& settings)
{
    auto url = Url::parse(request.url);
    if (!url)
        return make_error(fmt::format("error: url {}", url.error().message), ErrorKind::InvalidInput);
    auto host = url->host_text();
    if (url->scheme() != "https" || !url->host() || url->host()->kind != UrlHost::Kind::Domain
        || !is_allowed_host(host, settings))
        return make_error("error: host non ammesso", ErrorKind::InvalidInput);

    Exchange exchange;
    exchange.host = host;
    exchange.port = url->port().value_or(443);
    exchange.path = url->pathname();
    if (url->query())
        exchange.path += "?" + *url->query();
    exchange.soap_action = request.soap_action;
    exchange.body = request.body;

    auto certificate = smart_card::decode_base64_strict(request.certificate);
    if (!certificate)
        return make_error("error: bad certificate", ErrorKind::InvalidInput);
    CardAccess access { request.module, request.slot, request.pin, TRY(smart_card::decode_key_id(request.key_id)) };
    return card_tls_exchange(access, *certificate, exchange, settings);
}

} // namespace zephrin::court_filing
