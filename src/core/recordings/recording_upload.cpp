#include "core/recordings/recording_upload.h"

#include "base/http_status.h"

#include "base/ascii.h"
#include "base/fd.h"
#include "base/http_client.h"
#include "base/strict_json.h"
#include "records/recording.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zephrin::recordings {

namespace {

    using SteadyClock = std::chrono::steady_clock;

    constexpr int ATTEMPTS = 3;
    constexpr size_t CHECKSUM_PIECE = 131072;
    constexpr uint64_t MAX_CHUNK_BYTES = 4194304;
    // The appliance answers with a state record of a few hundred bytes; an answer that
    // does not end is cut here instead of filling the memory.
    constexpr uint64_t MAX_ANSWER_BYTES = 64 * 1024;

    // SHA-256 over pieces, for the checksum pass that streams the file.
    class Sha256 {
    public:
        Sha256()
            : m_context(EVP_MD_CTX_new())
        {
            VERIFY(m_context && EVP_DigestInit_ex(m_context, EVP_sha256(), nullptr) == 1);
        }
        ~Sha256() { EVP_MD_CTX_free(m_context); }
        Sha256(Sha256 const&) = delete;
        Sha256& operator=(Sha256 const&) = delete;

        void update(std::string_view bytes) { VERIFY(EVP_DigestUpdate(m_context, bytes.data(), bytes.size()) == 1); }
        std::string hex()
        {
            unsigned char digest[EVP_MAX_MD_SIZE];
            unsigned int length = 0;
            VERIFY(EVP_DigestFinal_ex(m_context, digest, &length) == 1);
            std::string text;
            for (unsigned int i = 0; i < length; ++i)
                text += fmt::format("{:02x}", digest[i]);
            return text;
        }

    private:
        EVP_MD_CTX* m_context;
    };

    std::string without_trailing_slashes(std::string url)
    {
        while (!url.empty() && url.back() == '/')
            url.pop_back();
        return url;
    }

    std::vector<http::Header> headers_of(UploadArguments const& arguments)
    {
        std::vector<http::Header> headers;
        for (auto const& [name, value] : arguments.auth_headers)
            headers.push_back({ name, value });
        return headers;
    }

    void send_progress(UploadReporter const& reporter, uint64_t sent, uint64_t total, bool awaiting)
    {
        if (!reporter.progress)
            return;
        OrderedJson message;
        message["sentBytes"] = sent;
        message["totalBytes"] = total;
        message["awaitingResponse"] = awaiting;
        reporter.progress(std::move(message));
    }

    void print(UploadReporter const& reporter, std::string const& line)
    {
        if (reporter.print)
            reporter.print(line);
    }

    std::string status_text(int status)
    {
        auto reason = http::reason_phrase(status);
        return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
    }

    // One failed request or step of the resumable transfer.
    struct TransferError {
        std::string message;
        bool retryable = false;
        // The appliance answered 404 or 405: it may not offer transfers at all.
        bool unsupported = false;
    };

    TransferError cancelled_error() { return { UPLOAD_CANCELLED_TEXT, false, false }; }

    // Reads `length` bytes at `offset`; "early eof" when the file ends first.
    ErrorOr<std::string> read_at(int fd, uint64_t offset, size_t length)
    {
        std::string buffer(length, '\0');
        size_t done = 0;
        while (done < length) {
            ssize_t got = ::pread(fd, buffer.data() + done, length - done, static_cast<off_t>(offset + done));
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                return std::unexpected(Error::from_errno("", errno));
            if (got == 0)
                return make_error("early eof", ErrorKind::Io);
            done += static_cast<size_t>(got);
        }
        return buffer;
    }

    // One request of the transfer, its answer read whole and judged.
    std::expected<records::TransferState, TransferError> send_transfer_request(
        http::Client const& client, http::Request const& request, CancelFlag const& cancel)
    {
        auto stream = client.open(request);
        if (cancel.is_set())
            return std::unexpected(cancelled_error());
        if (!stream)
            return std::unexpected(TransferError { "Connessione al box interrotta: " + stream.error().message, true });
        std::string body;
        while (true) {
            auto chunk = (*stream)->next_chunk();
            if (cancel.is_set())
                return std::unexpected(cancelled_error());
            if (!chunk)
                return std::unexpected(
                    TransferError { "Conferma del box non ricevuta: " + chunk.error().message, true });
            if (!*chunk)
                break;
            body += **chunk;
        }
        int status = (*stream)->head().status;
        if (status >= 200 && status <= 299) {
            auto state = records::read_transfer_state(body);
            if (!state)
                return std::unexpected(TransferError { "Conferma del box non valida: " + state.error().message, true });
            return std::move(*state);
        }
        TransferError error;
        if (auto answer = json::parse_text(body); answer && answer->is_object()) {
            if (auto found = answer->find("error"); found != answer->end() && found->is_string())
                error.message = found->template get<std::string>();
        }
        if (error.message.empty())
            error.message = "Invio non riuscito (" + status_text(status) + "). La copia locale è conservata.";
        error.retryable = (status >= 500 && status <= 599) || status == 404 || status == 408 || status == 409
            || status == 422 || status == 425 || status == 429;
        error.unsupported = status == 404 || status == 405;
        return std::unexpected(std::move(error));
    }

    // The state of one transfer across its attempts.
    struct Transfer {
        UploadArguments const& arguments;
        CancelFlag const& cancel;
        UploadReporter const& reporter;
        UploadTimings const& timings;
        http::Client client { {} };
        int fd = -1;
        uint64_t size = 0;
        std::string checksum {};
        std::string key {};
        std::string url {};
        std::string create_body {};
        bool created = false;

        http::Request request(http::Method method, std::string target) const
        {
            http::Request request;
            request.method = method;
            request.url = std::move(target);
            request.headers = headers_of(arguments);
            request.connect_timeout = timings.transfer_connect;
            request.timeout = timings.transfer_request;
            request.stop = cancel.token();
            request.max_body = MAX_ANSWER_BYTES;
            return request;
        }

        bool state_is_sound(records::TransferState const& state) const
        {
            return state.size == size && state.sha256 == checksum && state.offset <= state.size
                && state.chunk_bytes >= 1 && state.chunk_bytes <= MAX_CHUNK_BYTES;
        }

        // One attempt: create, then chunks from the offset the appliance holds, then
        // complete. Gives the URL, or the error that ended the attempt.
        std::expected<std::string, TransferError> attempt()
        {
            auto create = request(http::Method::Post, url);
            create.headers.push_back({ "Content-Type", "application/json" });
            create.body = create_body;
            auto answer = send_transfer_request(client, create, cancel);
            if (!answer) {
                if (!created && answer.error().unsupported)
                    answer.error().retryable = false;
                else
                    answer.error().unsupported = false;
                return std::unexpected(std::move(answer.error()));
            }
            created = true;
            records::TransferState state = std::move(*answer);
            while (true) {
                if (!state_is_sound(state))
                    return std::unexpected(
                        TransferError { "Conferma di integrità del box non valida. Copia locale conservata." });
                send_progress(reporter, state.offset, size, state.offset == size);
                if (state.url) {
                    // A URL for a file the appliance does not hold whole is no success.
                    if (state.offset == size)
                        return *state.url;
                    return std::unexpected(TransferError { "Conferma finale del box non ricevuta", true });
                }
                if (state.offset == size) {
                    auto complete = request(http::Method::Post, url + "/" + key + "/complete");
                    auto done = send_transfer_request(client, complete, cancel);
                    if (!done)
                        return std::unexpected(std::move(done.error()));
                    if (!done->url)
                        return std::unexpected(TransferError { "Conferma finale del box non ricevuta", true });
                    state = std::move(*done);
                    continue;
                }
                uint64_t length = std::min(size - state.offset, state.chunk_bytes);
                auto bytes = read_at(fd, state.offset, static_cast<size_t>(length));
                if (!bytes)
                    return std::unexpected(
                        TransferError { "Lettura della copia locale non riuscita: " + bytes.error().message });
                auto chunk = request(http::Method::Put, url + "/" + key);
                chunk.headers.push_back({ "Content-Type", "application/octet-stream" });
                chunk.headers.push_back({ "Upload-Offset", std::to_string(state.offset) });
                chunk.headers.push_back({ "Upload-Checksum", sha256_hex(*bytes) });
                chunk.body = std::move(*bytes);
                auto accepted = send_transfer_request(client, chunk, cancel);
                if (!accepted)
                    return std::unexpected(std::move(accepted.error()));
                if (accepted->offset != state.offset + length)
                    return std::unexpected(
                        TransferError { "Posizione del caricamento cambiata. Riconnessione in corso.", true });
                state = std::move(*accepted);
            }
        }
    };

} // namespace

void CancelFlag::set()
{
    {
        std::lock_guard lock(m_mutex);
        m_set = true;
    }
    m_changed.notify_all();
    m_stop.request_stop();
}

bool CancelFlag::is_set() const
{
    std::lock_guard lock(m_mutex);
    return m_set;
}

bool CancelFlag::wait_for(std::chrono::steady_clock::duration delay) const
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, delay, [this] { return m_set; });
}

UploadRegistry& UploadRegistry::process()
{
    static UploadRegistry* registry = new UploadRegistry();
    return *registry;
}

ErrorOr<std::shared_ptr<CancelFlag>> UploadRegistry::begin(std::string const& id)
{
    std::lock_guard lock(m_mutex);
    auto flag = std::make_shared<CancelFlag>();
    if (!m_uploads.try_emplace(id, flag).second)
        return make_error("Invio già in corso", ErrorKind::AlreadyExists);
    return flag;
}

void UploadRegistry::end(std::string const& id)
{
    std::lock_guard lock(m_mutex);
    m_uploads.erase(id);
}

void UploadRegistry::cancel(std::string const& id)
{
    std::shared_ptr<CancelFlag> flag;
    {
        std::lock_guard lock(m_mutex);
        if (auto found = m_uploads.find(id); found != m_uploads.end())
            flag = found->second;
    }
    if (flag)
        flag->set();
}

std::string upload_content_type(std::string_view file_name)
{
    auto dot = file_name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return "application/octet-stream";
    auto extension = file_name.substr(dot + 1);
    if (extension == "ogg")
        return "audio/ogg";
    if (extension == "m4a")
        return "audio/mp4";
    if (extension == "wav")
        return "audio/wav";
    if (extension == "mp4")
        return "video/mp4";
    if (extension == "jpg")
        return "image/jpeg";
    return "application/octet-stream";
}

std::string sha256_hex(std::string_view bytes)
{
    Sha256 digest;
    digest.update(bytes);
    return digest.hex();
}

std::string random_uuid_v4()
{
    unsigned char bytes[16];
    VERIFY(RAND_bytes(bytes, sizeof bytes) == 1);
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
    std::string text;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text += '-';
        text += fmt::format("{:02x}", bytes[i]);
    }
    return text;
}

bool is_transient_transport_error(Error const& error)
{
    switch (error.kind) {
    case ErrorKind::Timeout:
    case ErrorKind::Connect:
    case ErrorKind::Io:
        return true;
    default:
        break;
    }
    auto text = ascii::to_lower(error.message);
    for (auto const* needle : { "body write aborted", "early end", "connection reset", "broken pipe",
             "connection closed", "incomplete message" }) {
        if (text.find(needle) != std::string::npos)
            return true;
    }
    return false;
}

TransferOutcome transfer_recording_resumable(UploadArguments const& arguments, CancelFlag const& cancel,
    UploadReporter const& reporter, UploadTimings const& timings)
{
    auto failed = [](std::string text) { return TransferOutcome { TransferOutcome::Kind::Failed, std::move(text) }; };
    UniqueFd fd(::open(arguments.file_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return failed(os_error_text(errno));
    struct stat info { };
    if (::fstat(fd.get(), &info) != 0)
        return failed(os_error_text(errno));

    Transfer transfer { arguments, cancel, reporter, timings };
    transfer.fd = fd.get();
    transfer.size = static_cast<uint64_t>(info.st_size);

    Sha256 digest;
    std::string piece(CHECKSUM_PIECE, '\0');
    for (uint64_t offset = 0;;) {
        if (cancel.is_set())
            return failed(UPLOAD_CANCELLED_TEXT);
        ssize_t got = ::pread(fd.get(), piece.data(), piece.size(), static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return failed(os_error_text(errno));
        if (got == 0)
            break;
        digest.update(std::string_view(piece.data(), static_cast<size_t>(got)));
        offset += static_cast<uint64_t>(got);
    }
    transfer.checksum = digest.hex();
    // The digest joins the name, so two recordings that share a file name never resume
    // into each other's transfer.
    transfer.key = sha256_hex(arguments.file_name + "\n" + transfer.checksum);
    transfer.url = without_trailing_slashes(arguments.server_url) + "/api/files/upload/recording/transfers";
    OrderedJson body;
    body["key"] = transfer.key;
    body["name"] = arguments.file_name;
    body["sha256"] = transfer.checksum;
    body["size"] = transfer.size;
    transfer.create_body = body.dump();

    std::string last_failure;
    for (int attempt = 1; attempt <= ATTEMPTS; ++attempt) {
        auto result = transfer.attempt();
        if (result)
            return { TransferOutcome::Kind::Uploaded, std::move(*result) };
        if (result.error().unsupported)
            return { TransferOutcome::Kind::Unsupported, {} };
        if (!result.error().retryable)
            return failed(std::move(result.error().message));
        last_failure = std::move(result.error().message);
        if (attempt < ATTEMPTS && cancel.wait_for(timings.retry_unit * (1 << attempt)))
            return failed(UPLOAD_CANCELLED_TEXT);
    }
    return failed(std::move(last_failure));
}

ErrorOr<std::string> upload_recording_plain(UploadArguments const& arguments, uint64_t file_size,
    CancelFlag const& cancel, UploadReporter const& reporter, UploadTimings const& timings)
{
    auto const cancelled = [] { return make_error(UPLOAD_CANCELLED_TEXT, ErrorKind::Cancelled); };
    print(reporter, fmt::format("📤 Uploading session audio: {} ({} bytes)", arguments.file_name, file_size));
    http::Client client { {} };
    std::string url = without_trailing_slashes(arguments.server_url) + "/api/files/upload";
    if (arguments.recording_upload)
        url += "/recording";
    auto const request_limit
        = std::max<std::chrono::milliseconds>(std::chrono::seconds(600), std::chrono::seconds(file_size / 20000));

    std::string last_failure;
    for (int attempt = 1; attempt <= ATTEMPTS; ++attempt) {
        auto retry_after = [&](std::string const& what) -> std::optional<std::unexpected<Error>> {
            if (attempt == ATTEMPTS)
                return std::nullopt;
            auto delay = timings.retry_unit * (1 << attempt);
            print(reporter,
                fmt::format("⚠️  Session audio upload attempt {}/{} {}, retrying in {}s", attempt, ATTEMPTS, what,
                    delay.count() / 1000));
            if (cancel.wait_for(delay))
                return cancelled();
            return std::nullopt;
        };

        if (cancel.is_set())
            return cancelled();
        if (UniqueFd probe(::open(arguments.file_path.c_str(), O_RDONLY | O_CLOEXEC)); !probe)
            return make_error("Failed to open audio file: " + os_error_text(errno), error_kind_of_errno(errno));

        http::Request request;
        request.method = http::Method::Post;
        request.url = url;
        request.headers = headers_of(arguments);
        request.form.push_back(http::FormPart::from_file(
            "file", arguments.file_path, arguments.file_name, upload_content_type(arguments.file_name)));
        request.connect_timeout = std::chrono::seconds(30);
        request.timeout = request_limit;
        request.stop = cancel.token();
        request.max_body = MAX_ANSWER_BYTES;

        // The watch of the attempt: progress once a tick, and the stall rule.
        auto last_change = SteadyClock::now();
        auto next_tick = last_change;
        uint64_t last_seen = 0;
        bool stalled = false;
        std::optional<SteadyClock::time_point> body_deadline;
        bool body_late = false;
        request.on_wait = [&](uint64_t sent) {
            auto now = SteadyClock::now();
            if (body_deadline) {
                body_late = now >= *body_deadline;
                return !body_late;
            }
            if (now < next_tick)
                return true;
            next_tick = now + timings.tick;
            uint64_t counter = std::min(sent, file_size);
            if (counter != last_seen) {
                last_seen = counter;
                last_change = now;
            }
            send_progress(reporter, counter, file_size, counter >= file_size);
            if (now - last_change >= timings.stall) {
                stalled = true;
                return false;
            }
            return true;
        };

        auto stream = client.open(request);
        if (cancel.is_set())
            return cancelled();
        if (stalled) {
            last_failure = fmt::format("Upload stalled: no bytes accepted for {}s ({} of {} bytes sent)",
                timings.stall.count() / 1000, last_seen, file_size);
            if (attempt < ATTEMPTS) {
                auto delay = timings.retry_unit * (1 << attempt);
                print(reporter,
                    fmt::format("⚠️  Session audio upload attempt {}/{} stalled, retrying in {}s", attempt,
                        ATTEMPTS, delay.count() / 1000));
                if (cancel.wait_for(delay))
                    return cancelled();
            }
            continue;
        }
        if (!stream) {
            // The answer can pass its cap while its head is still being read.
            if (http::is_body_too_large(stream.error()))
                return make_error("Failed to parse upload response: " + stream.error().message, ErrorKind::Protocol);
            if (stream.error().kind == ErrorKind::Body)
                return make_error("Failed to open audio file: " + stream.error().message, ErrorKind::Io);
            if (!is_transient_transport_error(stream.error()))
                return make_error("Upload request failed: " + stream.error().message, stream.error().kind);
            last_failure = "Upload request failed: " + stream.error().message;
            if (auto stop = retry_after("failed (" + last_failure + ")"))
                return *stop;
            continue;
        }

        int status = (*stream)->head().status;
        body_deadline = SteadyClock::now() + timings.answer_body;
        std::string body;
        bool body_read = true;
        while (true) {
            auto chunk = (*stream)->next_chunk();
            if (cancel.is_set())
                return cancelled();
            if (!chunk && http::is_body_too_large(chunk.error()))
                return make_error("Failed to parse upload response: " + chunk.error().message, ErrorKind::Protocol);
            if (!chunk) {
                body_read = false;
                break;
            }
            if (!*chunk)
                break;
            body += **chunk;
        }
        if (status >= 200 && status <= 299) {
            if (body_late)
                return make_error("Conferma del server non ricevuta entro 30 secondi", ErrorKind::Timeout);
            if (!body_read)
                return make_error("Failed to parse upload response: the answer was cut short", ErrorKind::Protocol);
            auto answer = records::read_upload_response(body);
            if (!answer)
                return make_error("Failed to parse upload response: " + answer.error().message, ErrorKind::Protocol);
            if (answer->size && *answer->size != file_size)
                return make_error("Il server ha ricevuto una dimensione audio diversa. Copia locale conservata.",
                    ErrorKind::Protocol);
            print(reporter, "✅ Session audio uploaded: " + answer->url);
            return answer->url;
        }
        if (!body_read)
            body.clear();
        if (status == 404 && url.ends_with("/recording")) {
            url.resize(url.size() - 10);
            continue;
        }
        auto text = fmt::format("Upload failed with status {}: {}", status_text(status), body);
        if (status >= 400 && status <= 499)
            return make_error(std::move(text), ErrorKind::Protocol);
        last_failure = std::move(text);
        if (auto stop = retry_after("failed (" + last_failure + ")"))
            return *stop;
    }
    return make_error(std::move(last_failure));
}

ErrorOr<std::string> upload_recording(UploadArguments const& arguments, UploadReporter const& reporter,
    UploadTimings const& timings, UploadRegistry& registry)
{
    std::string id = arguments.upload_id.value_or(random_uuid_v4());
    auto cancel = TRY(registry.begin(id));
    auto result = [&]() -> ErrorOr<std::string> {
        struct stat info { };
        if (::stat(arguments.file_path.c_str(), &info) != 0)
            return make_error("Audio file not found: " + os_error_text(errno), error_kind_of_errno(errno));
        auto size = static_cast<uint64_t>(info.st_size);
        if (size == 0)
            return make_error("Audio temp file is empty", ErrorKind::InvalidInput);
        if (arguments.recording_upload) {
            auto outcome = transfer_recording_resumable(arguments, *cancel, reporter, timings);
            switch (outcome.kind) {
            case TransferOutcome::Kind::Uploaded:
                return std::move(outcome.text);
            case TransferOutcome::Kind::Failed:
                return make_error(std::move(outcome.text));
            case TransferOutcome::Kind::Unsupported:
                break;
            }
        }
        return upload_recording_plain(arguments, size, *cancel, reporter, timings);
    }();
    registry.end(id);
    return result;
}

} // namespace zephrin::recordings
