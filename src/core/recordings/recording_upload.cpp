#include "core/recordings/recording_upload.h"

#include "base/http/http_status.h"

#include "base/async/clock.h"
#include "base/async/runtime.h"
#include "base/async/thread_checker.h"
#include "base/files/fd.h"
#include "base/http/http_async.h"
#include "base/http/http_client.h"
#include "base/json/strict_json.h"
#include "base/text/ascii.h"
#include "records/recording.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zephrin::recordings {

namespace {

    constexpr int ATTEMPTS = 3;
    constexpr size_t CHECKSUM_PIECE = 131072;
    constexpr uint64_t MAX_CHUNK_BYTES = 4194304;
    // Chunks read and hashed ahead of the one being sent.
    constexpr size_t READ_AHEAD = 2;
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

    // The Error::detail of a failed request or step of the resumable transfer, a set of
    // these flags: whether the next attempt may succeed, and whether the appliance may
    // not offer transfers at all (it answered 404 or 405). The kind is that of what
    // failed below (the transport, the local copy), and Protocol for the appliance's
    // refusals and for answers that cannot be read or do not match the file.
    constexpr unsigned char TRANSFER_RETRYABLE = 1;
    constexpr unsigned char TRANSFER_UNSUPPORTED = 2;

    Error transfer_failure(Error error, unsigned char flags)
    {
        error.detail = flags;
        return error;
    }

    // An answer of the appliance that the reader refused: the peer's fault, whatever the
    // reader calls it.
    Error unreadable_answer(Error reader_error, std::string_view context)
    {
        auto error = std::move(reader_error).with_context(context);
        error.kind = ErrorKind::Protocol;
        return error;
    }

    Error final_answer_missing()
    {
        return transfer_failure(
            Error::from("Conferma finale del box non ricevuta", ErrorKind::Protocol), TRANSFER_RETRYABLE);
    }

    using TransferAnswer = ErrorOr<records::TransferState>;

    // Fills `buffer` from `offset`; "early eof" when the file ends first.
    ErrorOr<void> read_at(int fd, uint64_t offset, std::string& buffer)
    {
        size_t done = 0;
        while (done < buffer.size()) {
            ssize_t got = ::pread(fd, buffer.data() + done, buffer.size() - done, static_cast<off_t>(offset + done));
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                return std::unexpected(Error::from_errno("", errno));
            if (got == 0)
                return make_error("early eof", ErrorKind::Io);
            done += static_cast<size_t>(got);
        }
        return {};
    }

    // Judges one request of the transfer from what arrived: whether the head came, and
    // the whole response or the failure.
    TransferAnswer judge_transfer_answer(bool head_arrived, ErrorOr<http::Response> const& response)
    {
        if (!response && !head_arrived)
            return make_error(
                transfer_failure(response.error().with_context("Connessione al box interrotta: "), TRANSFER_RETRYABLE));
        if (!response)
            return make_error(
                transfer_failure(response.error().with_context("Conferma del box non ricevuta: "), TRANSFER_RETRYABLE));
        int status = response->status;
        auto const& body = response->body;
        if (status >= 200 && status <= 299) {
            auto state = records::read_transfer_state(body);
            if (!state)
                return make_error(transfer_failure(
                    unreadable_answer(std::move(state.error()), "Conferma del box non valida: "), TRANSFER_RETRYABLE));
            return std::move(*state);
        }
        Error error = Error::from("", ErrorKind::Protocol);
        if (auto answer = json::parse_text(body); answer && answer->is_object()) {
            if (auto found = answer->find("error"); found != answer->end() && found->is_string())
                error.message = found->template get<std::string>();
        }
        if (error.message.empty())
            error.message = "Invio non riuscito (" + status_text(status) + "). La copia locale è conservata.";
        if ((status >= 500 && status <= 599) || status == 404 || status == 408 || status == 409 || status == 422
            || status == 425 || status == 429)
            error.detail |= TRANSFER_RETRYABLE;
        if (status == 404 || status == 405)
            error.detail |= TRANSFER_UNSUPPORTED;
        return make_error(std::move(error));
    }

    // What the checksum pass of the transfer found, on the blocking pool.
    struct Checksummed {
        std::shared_ptr<UniqueFd> fd;
        uint64_t size = 0;
        std::string checksum;
    };

    // A chunk of the transfer read from the file with its checksum (empty while the read
    // runs, the read's failure when it failed); `serial` tells its read's completion from
    // those of reads dropped since.
    struct ChunkRead {
        uint64_t offset = 0;
        uint64_t length = 0;
        std::shared_ptr<std::string> bytes;
        std::optional<ErrorOr<std::string>> checksum;
        uint64_t serial = 0;
    };

    // One upload, from its registry entry to its answer. Lives on its own sequence:
    // every member below is touched only by tasks of `m_sequence`, and the tasks that
    // run elsewhere (file work on the blocking pool) touch only what they were handed.
    // Kept alive by whichever request, timer or file task it waits for.
    class RecordingUpload : public std::enable_shared_from_this<RecordingUpload> {
    public:
        enum class State {
            // The file's size is read on the blocking pool.
            Checking,
            // The transfer's checksum pass runs on the blocking pool.
            Checksumming,
            // A request of the resumable transfer is in flight, or its next chunk is
            // read on the blocking pool.
            Transferring,
            // An attempt of the plain upload: its file is opened, then its request is in
            // flight under the watch of the ticker.
            Sending,
            // The pause before the next attempt of either mode.
            Waiting,
            // Answered; whatever completes later is ignored.
            Done,
        };

        RecordingUpload(Runtime& runtime, Clock& clock, UploadArguments arguments, UploadReporter reporter,
            UploadDone done, UploadTimings timings, UploadRegistry& registry)
            : m_runtime(runtime)
            , m_clock(clock)
            , m_sequence(runtime.make_sequence())
            , m_arguments(std::move(arguments))
            , m_reporter(std::move(reporter))
            , m_done(std::move(done))
            , m_timings(timings)
            , m_registry(registry)
        {
        }

        void start()
        {
            m_sequence.post([self = shared_from_this()] { self->begin(); });
        }

    private:
        void begin()
        {
            ASSERT_ON_SEQUENCE(m_sequence);
            m_id = m_arguments.upload_id.value_or(random_uuid_v4());
            auto cancel = m_registry.begin(m_id);
            if (!cancel) {
                m_state = State::Done;
                return m_done(std::unexpected(std::move(cancel.error())));
            }
            m_registered = true;
            m_cancel = std::move(*cancel);
            m_cancel->on_set([weak = weak_from_this(), sequence = m_sequence] {
                sequence.post([weak] {
                    if (auto self = weak.lock())
                        self->cancelled();
                });
            });
            m_state = State::Checking;
            m_runtime.run_blocking(
                [path = m_arguments.file_path]() -> ErrorOr<uint64_t> {
                    struct stat info { };
                    if (::stat(path.c_str(), &info) != 0)
                        return make_error(Error::from_errno("Audio file not found", errno));
                    return static_cast<uint64_t>(info.st_size);
                },
                m_sequence,
                [self = shared_from_this()](ErrorOr<uint64_t> size) {
                    if (self->m_state == State::Done)
                        return;
                    if (!size)
                        return self->finish(std::unexpected(std::move(size.error())));
                    if (*size == 0)
                        return self->finish(make_error("Audio temp file is empty", ErrorKind::InvalidInput));
                    self->m_size = *size;
                    if (self->m_arguments.recording_upload)
                        return self->checksum();
                    self->plain_start();
                });
        }

        void cancelled()
        {
            ASSERT_ON_SEQUENCE(m_sequence);
            if (m_state == State::Done)
                return;
            finish(make_error(UPLOAD_CANCELLED_TEXT, ErrorKind::Cancelled));
        }

        void finish(ErrorOr<std::string> result)
        {
            ASSERT_ON_SEQUENCE(m_sequence);
            if (m_state == State::Done)
                return;
            m_state = State::Done;
            m_request.cancel();
            m_wait.reset();
            m_ticker.reset();
            m_body_limit.reset();
            m_file.reset();
            m_current.reset();
            m_ahead.clear();
            m_buffers.clear();
            if (m_registered)
                m_registry.end(m_id);
            auto done = std::move(m_done);
            done(std::move(result));
        }

        void pause_then(std::chrono::milliseconds delay, void (RecordingUpload::*next)())
        {
            m_state = State::Waiting;
            m_wait = m_clock.start_timer(
                delay,
                [self = shared_from_this(), next] {
                    if (self->m_state != State::Done)
                        ((*self).*next)();
                },
                m_sequence);
        }

        // The resumable transfer ------------------------------------------------------

        void checksum()
        {
            m_state = State::Checksumming;
            m_runtime.run_blocking(
                [path = m_arguments.file_path, cancel = m_cancel]() -> ErrorOr<Checksummed> {
                    Checksummed result;
                    result.fd = std::make_shared<UniqueFd>(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
                    if (!*result.fd)
                        return make_error(Error::from_errno("", errno));
                    struct stat info { };
                    if (::fstat(result.fd->get(), &info) != 0)
                        return make_error(Error::from_errno("", errno));
                    result.size = static_cast<uint64_t>(info.st_size);
                    Sha256 digest;
                    std::string piece(CHECKSUM_PIECE, '\0');
                    for (uint64_t offset = 0;;) {
                        // The upload has ended already; its answer went out.
                        if (cancel->is_set())
                            return make_error(UPLOAD_CANCELLED_TEXT, ErrorKind::Cancelled);
                        ssize_t got = ::pread(result.fd->get(), piece.data(), piece.size(), static_cast<off_t>(offset));
                        if (got < 0 && errno == EINTR)
                            continue;
                        if (got < 0)
                            return make_error(Error::from_errno("", errno));
                        if (got == 0)
                            break;
                        digest.update(std::string_view(piece.data(), static_cast<size_t>(got)));
                        offset += static_cast<uint64_t>(got);
                    }
                    result.checksum = digest.hex();
                    return result;
                },
                m_sequence,
                [self = shared_from_this()](ErrorOr<Checksummed> result) {
                    if (self->m_state == State::Done)
                        return;
                    if (!result)
                        return self->finish(make_error(std::move(result.error())));
                    self->transfer_start(std::move(*result));
                });
        }

        void transfer_start(Checksummed checksummed)
        {
            m_file = std::move(checksummed.fd);
            m_transfer_size = checksummed.size;
            m_checksum = std::move(checksummed.checksum);
            // The digest joins the name, so two recordings that share a file name never
            // resume into each other's transfer.
            m_key = sha256_hex(m_arguments.file_name + "\n" + m_checksum);
            m_url = without_trailing_slashes(m_arguments.server_url) + "/api/files/upload/recording/transfers";
            OrderedJson body;
            body["key"] = m_key;
            body["name"] = m_arguments.file_name;
            body["sha256"] = m_checksum;
            body["size"] = m_transfer_size;
            m_create_body = body.dump();
            m_client = std::make_unique<http::Client>(http::Client::Options {});
            m_attempt = 0;
            transfer_attempt();
        }

        http::Request transfer_request(http::Method method, std::string target) const
        {
            http::Request request;
            request.method = method;
            request.url = std::move(target);
            request.headers = headers_of(m_arguments);
            request.connect_timeout = m_timings.transfer_connect;
            request.timeout = m_timings.transfer_request;
            request.max_body = MAX_ANSWER_BYTES;
            return request;
        }

        // Sends one request of the transfer; `next` gets its judged answer on the sequence.
        void send_transfer(http::Request request, void (RecordingUpload::*next)(TransferAnswer))
        {
            m_state = State::Transferring;
            auto head_arrived = std::make_shared<bool>(false);
            http::Handlers handlers;
            handlers.on_head = [head_arrived](http::ResponseHead const&) { *head_arrived = true; };
            m_request = http::start(
                *m_client, m_runtime, std::move(request), m_sequence,
                [self = shared_from_this(), head_arrived, next](ErrorOr<http::Response> response) {
                    ASSERT_ON_SEQUENCE(self->m_sequence);
                    if (self->m_state == State::Done)
                        return;
                    ((*self).*next)(judge_transfer_answer(*head_arrived, response));
                },
                std::move(handlers));
        }

        // One attempt: create, then chunks from the offset the appliance holds, then
        // complete.
        void transfer_attempt()
        {
            ++m_attempt;
            m_current.reset();
            m_ahead.clear();
            auto create = transfer_request(http::Method::Post, m_url);
            create.headers.push_back({ "Content-Type", "application/json" });
            create.body = m_create_body;
            send_transfer(std::move(create), &RecordingUpload::transfer_created);
        }

        void transfer_created(TransferAnswer answer)
        {
            if (!answer)
                return transfer_attempt_failed(std::move(answer.error()));
            m_created = true;
            transfer_advance(std::move(*answer));
        }

        bool state_is_sound(records::TransferState const& state) const
        {
            return state.size == m_transfer_size && state.sha256 == m_checksum && state.offset <= state.size
                && state.chunk_bytes >= 1 && state.chunk_bytes <= MAX_CHUNK_BYTES;
        }

        // The next step after an answer of the appliance that held `state`.
        void transfer_advance(records::TransferState state)
        {
            if (!state_is_sound(state))
                return transfer_attempt_failed(Error::from(
                    "Conferma di integrità del box non valida. Copia locale conservata.", ErrorKind::Protocol));
            send_progress(m_reporter, state.offset, m_transfer_size, state.offset == m_transfer_size);
            if (state.url) {
                // A URL for a file the appliance does not hold whole is no success.
                if (state.offset == m_transfer_size)
                    return finish(std::move(*state.url));
                return transfer_attempt_failed(final_answer_missing());
            }
            if (state.offset == m_transfer_size)
                return send_transfer(transfer_request(http::Method::Post, m_url + "/" + m_key + "/complete"),
                    &RecordingUpload::transfer_completed);
            uint64_t length = std::min(m_transfer_size - state.offset, state.chunk_bytes);
            m_chunk_bytes = state.chunk_bytes;
            m_current.reset();
            if (!m_ahead.empty() && m_ahead.front().offset == state.offset && m_ahead.front().length == length) {
                m_current = std::move(m_ahead.front());
                m_ahead.pop_front();
            } else {
                m_ahead.clear();
                m_current = read_chunk(state.offset, length);
            }
            // Sent now when its read has ended, else when it ends.
            if (m_current->checksum)
                send_chunk();
        }

        // Reads a chunk and its checksum on the blocking pool into a free buffer.
        ChunkRead read_chunk(uint64_t offset, uint64_t length)
        {
            ChunkRead read { offset, length, free_buffer(), std::nullopt, ++m_read_serial };
            read.bytes->resize(static_cast<size_t>(length));
            m_runtime.run_blocking(
                [file = m_file, offset, buffer = read.bytes]() -> ErrorOr<std::string> {
                    TRY(read_at(file->get(), offset, *buffer));
                    return sha256_hex(*buffer);
                },
                m_sequence,
                [self = shared_from_this(), serial = read.serial](ErrorOr<std::string> checksum) {
                    if (self->m_state == State::Done)
                        return;
                    self->chunk_read(serial, std::move(checksum));
                });
            return read;
        }

        // Buffers take turns: one is sent while the next chunks are read into the others.
        // A request lets its body go before its completion runs, so a buffer is free again
        // by the time the appliance has answered for it, and each chunk fills pages an
        // earlier one made resident instead of megabytes of new ones. Buffers are made
        // here rather than on the blocking pool: glibc keeps freed blocks in the arena of
        // the thread that made them.
        std::shared_ptr<std::string> free_buffer()
        {
            auto free = std::find_if(
                m_buffers.begin(), m_buffers.end(), [](auto const& buffer) { return buffer.use_count() == 1; });
            if (free != m_buffers.end())
                return *free;
            // All held, some by reads nobody waits for any more that have not ended: one
            // more, and the spares beyond what the reads ahead need go once they are free.
            std::erase_if(m_buffers, [](auto const& buffer) { return buffer.use_count() == 1; });
            if (m_buffers.size() > READ_AHEAD + 1)
                std::erase_if(m_buffers, [&](auto const& buffer) { return !in_use(buffer); });
            return m_buffers.emplace_back(std::make_shared<std::string>());
        }

        bool in_use(std::shared_ptr<std::string> const& buffer) const
        {
            return (m_current && m_current->bytes == buffer)
                || std::any_of(
                    m_ahead.begin(), m_ahead.end(), [&](ChunkRead const& read) { return read.bytes == buffer; });
        }

        void chunk_read(uint64_t serial, ErrorOr<std::string> checksum)
        {
            for (auto& read : m_ahead) {
                if (read.serial == serial) {
                    read.checksum = std::move(checksum);
                    return;
                }
            }
            if (m_current && m_current->serial == serial && !m_current->checksum) {
                m_current->checksum = std::move(checksum);
                send_chunk();
            }
        }

        // Sends the current chunk, and reads the next one while it travels.
        void send_chunk()
        {
            auto& read = *m_current;
            if (!*read.checksum)
                return transfer_attempt_failed(transfer_failure(
                    std::move(read.checksum->error()).with_context("Lettura della copia locale non riuscita: "), 0));
            m_chunk_offset = read.offset;
            m_chunk_length = read.length;
            auto chunk = transfer_request(http::Method::Put, m_url + "/" + m_key);
            chunk.headers.push_back({ "Content-Type", "application/octet-stream" });
            chunk.headers.push_back({ "Upload-Offset", std::to_string(read.offset) });
            chunk.headers.push_back({ "Upload-Checksum", **read.checksum });
            chunk.shared_body = read.bytes;
            send_transfer(std::move(chunk), &RecordingUpload::chunk_accepted);
            // The appliance answers with the offset after this chunk; should it answer
            // otherwise, the chunks read ahead are dropped and the right one read then.
            // Reads ahead run side by side, so hashing keeps up with a fast appliance.
            uint64_t next = m_ahead.empty() ? read.offset + read.length : m_ahead.back().offset + m_ahead.back().length;
            while (m_ahead.size() < READ_AHEAD && next < m_transfer_size) {
                uint64_t length = std::min(m_transfer_size - next, m_chunk_bytes);
                m_ahead.push_back(read_chunk(next, length));
                next += length;
            }
        }

        void chunk_accepted(TransferAnswer answer)
        {
            if (!answer)
                return transfer_attempt_failed(std::move(answer.error()));
            if (answer->offset != m_chunk_offset + m_chunk_length)
                return transfer_attempt_failed(transfer_failure(
                    Error::from("Posizione del caricamento cambiata. Riconnessione in corso.", ErrorKind::Protocol),
                    TRANSFER_RETRYABLE));
            transfer_advance(std::move(*answer));
        }

        void transfer_completed(TransferAnswer answer)
        {
            if (!answer)
                return transfer_attempt_failed(std::move(answer.error()));
            if (!answer->url)
                return transfer_attempt_failed(final_answer_missing());
            transfer_advance(std::move(*answer));
        }

        // `error` carries the TRANSFER_ flags in its detail.
        void transfer_attempt_failed(Error error)
        {
            // Once a create was answered, a 404 means the appliance lost the transfer, which
            // the next attempt makes again; only a first create's 404 or 405 sends the file
            // the plain way.
            if ((error.detail & TRANSFER_UNSUPPORTED) && !m_created) {
                m_file.reset();
                m_client.reset();
                return plain_start();
            }
            if (!(error.detail & TRANSFER_RETRYABLE) || m_attempt == ATTEMPTS) {
                // The flags mean something only here.
                error.detail = 0;
                return finish(make_error(std::move(error)));
            }
            pause_then(m_timings.retry_unit * (1 << m_attempt), &RecordingUpload::transfer_attempt);
        }

        // The plain upload ------------------------------------------------------------

        void plain_start()
        {
            print(m_reporter, fmt::format("📤 Uploading session audio: {} ({} bytes)", m_arguments.file_name, m_size));
            m_client = std::make_unique<http::Client>(http::Client::Options {});
            m_url = without_trailing_slashes(m_arguments.server_url) + "/api/files/upload";
            if (m_arguments.recording_upload)
                m_url += "/recording";
            m_request_limit
                = std::max<std::chrono::milliseconds>(std::chrono::seconds(600), std::chrono::seconds(m_size / 20000));
            m_attempt = 0;
            m_last_failure = {};
            plain_attempt();
        }

        void plain_attempt()
        {
            ++m_attempt;
            m_state = State::Sending;
            m_runtime.run_blocking(
                [path = m_arguments.file_path]() -> ErrorOr<void> {
                    if (UniqueFd probe(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); !probe)
                        return make_error(Error::from_errno("Failed to open audio file", errno));
                    return {};
                },
                m_sequence,
                [self = shared_from_this()](ErrorOr<void> opened) {
                    if (self->m_state == State::Done)
                        return;
                    if (!opened)
                        return self->finish(std::unexpected(std::move(opened.error())));
                    self->plain_send();
                });
        }

        void plain_send()
        {
            http::Request request;
            request.method = http::Method::Post;
            request.url = m_url;
            request.headers = headers_of(m_arguments);
            request.form.push_back(http::FormPart::from_file(
                "file", m_arguments.file_path, m_arguments.file_name, upload_content_type(m_arguments.file_name)));
            request.connect_timeout = std::chrono::seconds(30);
            request.timeout = m_request_limit;
            request.max_body = MAX_ANSWER_BYTES;

            auto serial = ++m_serial;
            m_sent = 0;
            m_last_seen = 0;
            m_last_change = m_clock.now();
            m_head_arrived = false;
            m_status = 0;
            m_body_late = false;

            http::Handlers handlers;
            auto weak = weak_from_this();
            handlers.on_progress = [weak, serial](uint64_t sent) {
                if (auto self = weak.lock(); self && self->m_serial == serial)
                    self->m_sent = sent;
            };
            handlers.on_head = [weak, serial](http::ResponseHead const& head) {
                if (auto self = weak.lock(); self && self->m_serial == serial && self->m_state == State::Sending)
                    self->plain_head(head.status);
            };
            m_request = http::start(
                *m_client, m_runtime, std::move(request), m_sequence,
                [self = shared_from_this(), serial](ErrorOr<http::Response> response) {
                    ASSERT_ON_SEQUENCE(self->m_sequence);
                    if (self->m_state == State::Done || self->m_serial != serial)
                        return;
                    self->m_ticker.reset();
                    self->m_body_limit.reset();
                    self->plain_answer(std::move(response));
                },
                std::move(handlers));
            plain_tick();
        }

        // The watch of an attempt until its answer's head: progress once a tick, and the
        // stall rule.
        void plain_tick()
        {
            if (m_state != State::Sending || m_head_arrived)
                return;
            auto now = m_clock.now();
            uint64_t counter = std::min(m_sent, m_size);
            if (counter != m_last_seen) {
                m_last_seen = counter;
                m_last_change = now;
            }
            send_progress(m_reporter, counter, m_size, counter >= m_size);
            if (now - m_last_change >= m_timings.stall) {
                // The request's completion belongs to the abandoned attempt.
                ++m_serial;
                m_request.cancel();
                m_ticker.reset();
                m_last_failure
                    = Error::from(fmt::format("Upload stalled: no bytes accepted for {}s ({} of {} bytes sent)",
                                      m_timings.stall.count() / 1000, m_last_seen, m_size),
                        ErrorKind::Timeout);
                if (m_attempt == ATTEMPTS)
                    return finish(make_error(m_last_failure));
                auto delay = m_timings.retry_unit * (1 << m_attempt);
                print(m_reporter,
                    fmt::format("⚠️  Session audio upload attempt {}/{} stalled, retrying in {}s", m_attempt,
                        ATTEMPTS, delay.count() / 1000));
                return pause_then(delay, &RecordingUpload::plain_attempt);
            }
            m_ticker = m_clock.start_timer(
                m_timings.tick,
                [weak = weak_from_this()] {
                    if (auto self = weak.lock())
                        self->plain_tick();
                },
                m_sequence);
        }

        // The head of the answer: the watch ends and the body has its own time limit.
        void plain_head(int status)
        {
            m_head_arrived = true;
            m_status = status;
            m_ticker.reset();
            m_body_limit = m_clock.start_timer(
                m_timings.answer_body,
                [weak = weak_from_this()] {
                    if (auto self = weak.lock(); self && self->m_state == State::Sending) {
                        self->m_body_late = true;
                        self->m_request.cancel();
                    }
                },
                m_sequence);
        }

        void plain_retry_after_failure()
        {
            if (m_attempt == ATTEMPTS)
                return finish(make_error(m_last_failure));
            auto delay = m_timings.retry_unit * (1 << m_attempt);
            print(m_reporter,
                fmt::format("⚠️  Session audio upload attempt {}/{} failed ({}), retrying in {}s", m_attempt,
                    ATTEMPTS, m_last_failure.message, delay.count() / 1000));
            pause_then(delay, &RecordingUpload::plain_attempt);
        }

        void plain_answer(ErrorOr<http::Response> response)
        {
            if (!response && !m_head_arrived) {
                auto const& error = response.error();
                // The answer can pass its cap while its head is still being read.
                if (http::is_body_too_large(error))
                    return finish(make_error(error.with_context("Failed to parse upload response: ")));
                if (error.kind == ErrorKind::Body) {
                    // The request's body is the local file: its failure is the file's.
                    auto failure = error.with_context("Failed to open audio file: ");
                    failure.kind = failure.os_error ? error_kind_of_errno(failure.os_error) : ErrorKind::Io;
                    return finish(make_error(std::move(failure)));
                }
                if (!http::is_transient_transport_error(error))
                    return finish(make_error(error.with_context("Upload request failed: ")));
                m_last_failure = error.with_context("Upload request failed: ");
                return plain_retry_after_failure();
            }
            if (!response && http::is_body_too_large(response.error()))
                return finish(make_error(response.error().with_context("Failed to parse upload response: ")));
            bool body_read = response.has_value();
            int status = response ? response->status : m_status;
            std::string body = response ? std::move(response->body) : std::string();
            if (status >= 200 && status <= 299) {
                if (m_body_late)
                    return finish(make_error("Conferma del server non ricevuta entro 30 secondi", ErrorKind::Timeout));
                if (!body_read)
                    return finish(
                        make_error("Failed to parse upload response: the answer was cut short", ErrorKind::Protocol));
                auto answer = records::read_upload_response(body);
                if (!answer)
                    return finish(
                        make_error(unreadable_answer(std::move(answer.error()), "Failed to parse upload response: ")));
                if (answer->size && *answer->size != m_size)
                    return finish(
                        make_error("Il server ha ricevuto una dimensione audio diversa. Copia locale conservata.",
                            ErrorKind::Protocol));
                print(m_reporter, "✅ Session audio uploaded: " + answer->url);
                return finish(std::move(answer->url));
            }
            if (status == 404 && m_url.ends_with("/recording")) {
                m_url.resize(m_url.size() - 10);
                if (m_attempt == ATTEMPTS)
                    return finish(make_error(m_last_failure));
                return plain_attempt();
            }
            auto refusal = Error::from(
                fmt::format("Upload failed with status {}: {}", status_text(status), body), ErrorKind::Protocol);
            if (status >= 400 && status <= 499)
                return finish(make_error(std::move(refusal)));
            m_last_failure = std::move(refusal);
            plain_retry_after_failure();
        }

        Runtime& m_runtime;
        Clock& m_clock;
        Sequence m_sequence;
        UploadArguments m_arguments;
        UploadReporter m_reporter;
        UploadDone m_done;
        UploadTimings m_timings;
        UploadRegistry& m_registry;

        State m_state = State::Checking;
        std::string m_id;
        bool m_registered = false;
        std::shared_ptr<CancelFlag> m_cancel;
        uint64_t m_size = 0;
        int m_attempt = 0;
        std::unique_ptr<http::Client> m_client;
        http::RequestHandle m_request;
        std::unique_ptr<Timer> m_wait;
        std::string m_url;

        // The resumable transfer.
        std::shared_ptr<UniqueFd> m_file;
        uint64_t m_transfer_size = 0;
        std::string m_checksum;
        std::string m_key;
        std::string m_create_body;
        bool m_created = false;
        uint64_t m_chunk_offset = 0;
        uint64_t m_chunk_length = 0;
        uint64_t m_chunk_bytes = 0;
        // The chunk being sent or about to be, and those after it, read meanwhile.
        std::optional<ChunkRead> m_current;
        std::deque<ChunkRead> m_ahead;
        uint64_t m_read_serial = 0;
        std::vector<std::shared_ptr<std::string>> m_buffers;

        // The plain upload's attempt in flight; `m_serial` tells its callbacks from
        // those of an attempt abandoned for a stall.
        std::chrono::milliseconds m_request_limit { 0 };
        Error m_last_failure;
        uint64_t m_serial = 0;
        uint64_t m_sent = 0;
        uint64_t m_last_seen = 0;
        Clock::TimePoint m_last_change {};
        bool m_head_arrived = false;
        int m_status = 0;
        bool m_body_late = false;
        std::unique_ptr<Timer> m_ticker;
        std::unique_ptr<Timer> m_body_limit;
    };

} // namespace

void CancelFlag::set()
{
    std::function<void()> watcher;
    {
        std::lock_guard lock(m_mutex);
        if (m_set)
            return;
        m_set = true;
        watcher = std::move(m_on_set);
    }
    if (watcher)
        watcher();
}

bool CancelFlag::is_set() const
{
    std::lock_guard lock(m_mutex);
    return m_set;
}

void CancelFlag::on_set(std::function<void()> watcher)
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_set) {
            m_on_set = std::move(watcher);
            return;
        }
    }
    watcher();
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

void upload_recording(Runtime& runtime, Clock& clock, UploadArguments arguments, UploadReporter reporter,
    UploadDone done, UploadTimings timings, UploadRegistry& registry)
{
    std::make_shared<RecordingUpload>(
        runtime, clock, std::move(arguments), std::move(reporter), std::move(done), timings, registry)
        ->start();
}

} // namespace zephrin::recordings
