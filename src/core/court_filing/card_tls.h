#pragma once

#include "base/error.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

// The TLS 1.2 client of the court exchange, whose client signature the smart card
// makes, over buffers instead of a socket: its owner carries the bytes between it and
// the network, so no call here waits on a peer. A call that needs bytes that have not
// arrived says so (`Progress::NeedsInput`) and is made again once they have.
//
// open() and handshake() reach the card (each card operation under smart_card_lock(),
// each loading the module and opening its own session, nothing of the card kept between
// two): they are card work for the blocking pool. The others are short CPU work.
// Not thread-safe: one caller at a time, on any thread.
namespace zephrin::court_filing {

// How each card operation of an exchange reaches the key.
struct CardAccess {
    std::string module;
    uint64_t slot { 0 };
    std::string pin;
    // The key's CKA_ID as bytes.
    std::string key_id;
};

class CardTls {
public:
    enum class Progress {
        Done,
        NeedsInput, // call again once more bytes (or the end of the stream) came in
    };

    // Checks the PIN and the key on the card, then sets the session up for `host`:
    // roots from SSL_CERT_FILE or SSL_CERT_DIR when set, else the system's; the
    // certificate offered whatever the server asks. Fails with the card's texts
    // ("pin_incorrect", ...) or "error: tls ..." / "error: host ...".
    [[nodiscard]] static ErrorOr<std::unique_ptr<CardTls>> open(
        CardAccess, std::string const& certificate_der, std::string const& host);
    ~CardTls();
    CardTls(CardTls const&) = delete;
    CardTls& operator=(CardTls const&) = delete;

    // Takes the handshake as far as the bytes that came in allow; may sign with the card.
    // Fails with "error: tls " and what went wrong (an untrusted server, a card that
    // could not sign).
    ErrorOr<Progress> handshake();
    // Seals the bytes for sending, after the handshake.
    ErrorOr<void> send(std::string_view);
    // Opens what came in and appends it to `reply`. Done at the end of the stream: a
    // close_notify, or a close without one once `reply` holds a byte (before that, it
    // fails with "error: tls ..." as any other read failure does).
    ErrorOr<Progress> receive(std::string& reply);

    // Bytes from the server, and the end of its stream.
    void feed(std::span<char const>);
    void feed_end();
    // Bytes for the server, handed over.
    std::string take_output();

    struct Parts;

private:
    explicit CardTls(std::unique_ptr<Parts>);
    std::unique_ptr<Parts> m_parts;
};

} // namespace zephrin::court_filing
