#pragma once

#include "base/error.h"
#include "base/json/json.h"
#include "base/json/strict_json_ordered.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zephrin::shell {

class App;
class CallScopes;

// Where a call comes from. A page of the program's own interface is local; any other
// address is remote and may reach neither the program's commands nor ungranted plug-ins.
struct Caller {
    std::string label;
    std::string url;
    bool local = true;
};

// The raw-bytes form of a payload, with its request headers (lower-case names).
struct RawPayload {
    std::vector<uint8_t> body;
    std::map<std::string, std::string> headers;
};

// A call's arguments as the text of a JSON object, inside the message they came in,
// which the strict reader has checked whole (no member given twice, within its nesting
// limit). Only the command that takes them reads values out of it, and only those it
// uses: a generic value costs several times its text, so a large document is built
// piece by piece by a command that reads it so, and not at all for a call refused.
struct ArgumentsText {
    std::string message;
    size_t offset = 0;
    size_t length = 0;

    std::string_view text() const { return std::string_view(message).substr(offset, length); }
};

using Payload = std::variant<Json, RawPayload, ArgumentsText>;

// Values that travel to a page are ordered JSON, so a record keeps its member order.

// A JSON value already written as text. Large results (file contents, query rows) are
// written straight into this form instead of being built as a tree first.
struct JsonText {
    std::string text;
    // When set, a sink that is done with the text once it has written it hands the
    // buffer back here, so a command that answers with large texts again and again (a
    // body read piece by piece) writes the next one into pages already in place rather
    // than into new ones. A sink that keeps the text, or writes it elsewhere, drops it.
    std::function<void(std::string&&)> give_back {};
    // The text is a value of bytes in Base64, not JSON (a body's piece). The call's
    // responder hands it to the sink in the form the page asked for (BytesForm), so a
    // sink sees Base64 only where the page takes it.
    bool base64 = false;
    // Bytes of a body that the answers to the page's next reads of it will be, sent with
    // this answer to a page whose relay keeps them (Responder::holds_reads) so that
    // those reads are answered in the page, without a crossing each.
    struct HeldReads {
        // The response the reads name.
        uint32_t rid = 0;
        // The next read's answer in Base64 (its bytes and the byte 0 after them), or
        // nothing when the next read is the end.
        std::string base64;
        // Whether the body has ended after them, and if it failed, the error that rejects
        // the read after them (its message the rejection's text).
        bool ended = false;
        std::optional<Error> failure;
    };
    std::optional<HeldReads> held {};
};

// How the page that made a call takes a value of bytes.
enum class BytesForm : uint8_t {
    // The JSON array of the bytes' numbers, which every page reads.
    Numbers,
    // In Base64, which the page's bridge asked for in the call's message and decodes
    // natively into an ArrayBuffer: the numbers' text is four times the bytes, and a
    // page took longer to read it than its own fetch takes to bring them.
    Base64,
};

// Settles one pending call of a page. Implemented by the backend that carries the
// call (the harness writes a line; the desktop answers the page's promise). `value`
// is the answer's JSON text: the call's value, or the text that rejects it.
class ResponseSink {
public:
    virtual ~ResponseSink() = default;
    virtual void settle(uint64_t call_id, bool ok, JsonText value) = 0;
};

// The means to answer a call exactly once. Consumed by resolve or reject, so a
// second answer cannot be written; a responder dropped unanswered rejects the call,
// so no page waits forever on a body that forgot it. Usable from any thread.
// Command bodies do not use it directly: shell/serve.h settles their result.
class Responder {
public:
    Responder() = default;
    Responder(std::shared_ptr<ResponseSink> sink, uint64_t call_id, BytesForm bytes_form = BytesForm::Numbers,
        bool holds_reads = false)
        : m_sink(std::move(sink))
        , m_call_id(call_id)
        , m_bytes_form(bytes_form)
        , m_holds_reads(holds_reads)
    {
    }
    Responder(Responder&& other) noexcept
        : m_sink(std::move(other.m_sink))
        , m_call_id(other.m_call_id)
        , m_bytes_form(other.m_bytes_form)
        , m_holds_reads(other.m_holds_reads)
    {
    }
    Responder& operator=(Responder&& other) noexcept
    {
        if (this != &other) {
            abandon();
            m_sink = std::move(other.m_sink);
            m_call_id = other.m_call_id;
            m_bytes_form = other.m_bytes_form;
            m_holds_reads = other.m_holds_reads;
        }
        return *this;
    }
    Responder(Responder const&) = delete;
    Responder& operator=(Responder const&) = delete;
    ~Responder() { abandon(); }

    // The value must be writable as JSON (valid UTF-8); shell::settle checks that.
    void resolve(JsonText value) && { settle(true, std::move(value)); }
    void reject(std::string_view message) && { settle(false, quoted(message)); }

    bool pending() const { return m_sink != nullptr; }
    uint64_t call_id() const { return m_call_id; }
    BytesForm bytes_form() const { return m_bytes_form; }
    // Whether the page's side keeps what JsonText::held carries: only then may an
    // answer carry it.
    bool holds_reads() const { return m_holds_reads; }

private:
    // A rejection text as a JSON string; invalid UTF-8 is replaced, never thrown.
    static JsonText quoted(std::string_view message);
    // A value of bytes in Base64 as the JSON array of their numbers.
    static JsonText as_numbers(JsonText value);

    void settle(bool ok, JsonText value)
    {
        if (value.base64 && m_bytes_form == BytesForm::Numbers)
            value = as_numbers(std::move(value));
        if (!m_holds_reads)
            value.held.reset();
        if (auto sink = std::move(m_sink))
            sink->settle(m_call_id, ok, std::move(value));
    }
    void abandon()
    {
        if (m_sink)
            std::move(*this).reject("the command ended without an answer");
    }

    std::shared_ptr<ResponseSink> m_sink;
    uint64_t m_call_id = 0;
    BytesForm m_bytes_form = BytesForm::Numbers;
    bool m_holds_reads = false;
};

// Delivers channel messages to the page that made the call.
class ChannelSink {
public:
    virtual ~ChannelSink() = default;
    // False when the page is gone and the message could not be delivered.
    virtual bool send(uint32_t channel_id, std::string const& window_label, OrderedJson payload) = 0;
    // A payload already written as JSON text. A sink that writes text passes it on as it
    // is; this one reads it (with the nesting limit) and sends the value.
    virtual bool send_text(uint32_t channel_id, std::string const& window_label, JsonText payload)
    {
        auto value = json::parse_ordered_text(payload.text);
        return value && send(channel_id, window_label, std::move(*value));
    }
};

// A stream from a command to the handler the page attached to the channel object it
// passed with the call. Copyable; every copy sends to the same page handler.
class Channel {
public:
    Channel() = default;
    Channel(std::shared_ptr<ChannelSink> sink, uint32_t id, std::string window_label)
        : m_sink(std::move(sink))
        , m_id(id)
        , m_window_label(std::move(window_label))
    {
    }

    bool send(OrderedJson payload) const { return m_sink && m_sink->send(m_id, m_window_label, std::move(payload)); }
    bool send_text(JsonText payload) const
    {
        return m_sink && m_sink->send_text(m_id, m_window_label, std::move(payload));
    }
    uint32_t id() const { return m_id; }

private:
    std::shared_ptr<ChannelSink> m_sink;
    uint32_t m_id = 0;
    std::string m_window_label;
};

// How a page writes a channel argument: {"__channel": N}.
inline constexpr char const* CHANNEL_MARKER = "__channel";

// One command call as the shell hands it on. Move-only because of the responder.
struct InvokeCall {
    std::string command;
    Payload payload = Json::object();
    Caller caller;
    Responder responder;
    // Scopes the access check resolved for a plug-in call (shell/acl_scope.h); null for
    // the program's own commands and for plug-in commands without scopes.
    std::shared_ptr<CallScopes const> scopes;
    App* app = nullptr;

    // The channel that an argument names ({"__channel": N}); none when it is not one.
    std::optional<Channel> channel_argument(Json const& value) const;
};

} // namespace zephrin::shell
