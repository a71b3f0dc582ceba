// The HTTP peer of bench/page_fetch_vs_curl.py, bench/recording_upload_vs_curl.py and
// bench/batch_upload_vs_curl.py: a small HTTP/1.1 server on loopback that serves both
// contenders alike and at a pace neither of them reaches, so the figures measure the
// clients, not the peer. A thread per connection, keep-alive, bodies read in 1 MiB reads
// and answered with one write.
//
//   GET  /bytes?n=N                         N bytes of a fixed pattern (byte i is
//                                           (i * 7 + 3) mod 251), with Content-Length,
//                                           readable from a page of any origin
//   POST /api/files/upload/recording/transfers        creates or finds a transfer
//   PUT  /api/files/upload/recording/transfers/KEY    a chunk at Upload-Offset, checked
//                                                     against Upload-Checksum
//   POST /api/files/upload/recording/transfers/KEY/complete
//   POST /api/upload/batch                  a multipart batch: every file its client_ids
//                                           field names is taken
//   GET  /stats                             {"connections","requests","putBytes","batchBytes"}
//
// The transfer side answers what the appliance answers ({"size","offset","sha256",
// "chunkBytes"} and "url" once complete), keeps its transfers in memory, and hashes
// each chunk and the whole file on threads of their own while the bytes arrive, so a
// chunk's check is done soon after its last byte is in and receiving never waits for it. It prints "port N" on standard
// output and serves until its standard input ends. With --no-verify it hashes nothing and takes every chunk as sound,
// which shows whether its checks hold a client back.
//
//     loopback_http_peer [--chunk-bytes N] [--no-verify]

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <string_view>
#include <strings.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr std::string_view TRANSFERS = "/api/files/upload/recording/transfers";
constexpr size_t READ_BLOCK = 1 << 20;

std::atomic<uint64_t> g_connections { 0 };
std::atomic<uint64_t> g_requests { 0 };
std::atomic<uint64_t> g_put_bytes { 0 };
std::atomic<uint64_t> g_batch_bytes { 0 };
uint64_t g_chunk_bytes = 4194304;
bool g_verify = true;

struct Digest {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    Digest() { EVP_DigestInit_ex(context, EVP_sha256(), nullptr); }
    Digest(Digest const& other)
        : context(EVP_MD_CTX_new())
    {
        EVP_MD_CTX_copy_ex(context, other.context);
    }
    Digest& operator=(Digest const& other)
    {
        EVP_MD_CTX_copy_ex(context, other.context);
        return *this;
    }
    ~Digest() { EVP_MD_CTX_free(context); }
    void update(char const* data, size_t size) { EVP_DigestUpdate(context, data, size); }
    std::string hex() const
    {
        Digest copy(*this);
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned length = 0;
        EVP_DigestFinal_ex(copy.context, digest, &length);
        static char const digits[] = "0123456789abcdef";
        std::string text;
        for (unsigned i = 0; i < length; ++i) {
            text += digits[digest[i] >> 4];
            text += digits[digest[i] & 15];
        }
        return text;
    }
};

struct Transfer {
    std::string name;
    std::string sha256;
    uint64_t size = 0;
    uint64_t offset = 0;
    Digest whole;
    bool complete = false;
};

std::mutex g_mutex;
std::map<std::string, std::unique_ptr<Transfer>> g_transfers;

// A thread that runs jobs in the order they come. Hashing runs on two of these per
// connection (the chunk's digest, the whole file's), so receiving never waits for SHA-256
// except for the last block of a chunk before its answer. Posting waits while more than
// HELD bytes are queued.
class Lane {
public:
    static constexpr size_t HELD = 64 * 1024 * 1024;

    Lane()
        : m_thread([this] { run(); })
    {
    }
    ~Lane()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_changed.notify_all();
        m_thread.join();
    }

    void post(std::function<void()> job, size_t weight = 0)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_weight < HELD; });
        m_jobs.push_back({ std::move(job), weight });
        m_weight += weight;
        m_changed.notify_all();
    }

    // Returns once every job posted before has run.
    void drain()
    {
        std::promise<void> done;
        post([&] { done.set_value(); });
        done.get_future().wait();
    }

private:
    void run()
    {
        for (;;) {
            std::pair<std::function<void()>, size_t> job;
            {
                std::unique_lock lock(m_mutex);
                m_changed.wait(lock, [&] { return m_stop || !m_jobs.empty(); });
                if (m_jobs.empty())
                    return;
                job = std::move(m_jobs.front());
                m_jobs.pop_front();
            }
            job.first();
            {
                std::lock_guard lock(m_mutex);
                m_weight -= job.second;
            }
            m_changed.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::pair<std::function<void()>, size_t>> m_jobs;
    size_t m_weight = 0;
    bool m_stop = false;
    std::thread m_thread;
};

std::string state_of(Transfer const& transfer)
{
    nlohmann::json state = { { "size", transfer.size }, { "offset", transfer.offset }, { "sha256", transfer.sha256 },
        { "chunkBytes", g_chunk_bytes } };
    if (transfer.complete)
        state["url"] = "https://files.example/" + transfer.name;
    return state.dump();
}

class Connection {
public:
    explicit Connection(int fd)
        : m_fd(fd)
    {
        m_buffer.resize(READ_BLOCK);
    }
    ~Connection() { ::close(m_fd); }

    void serve()
    {
        while (serve_one()) { }
    }

private:
    // Bytes in m_buffer[m_start, m_end) are read and not yet used.
    bool fill()
    {
        if (m_start == m_end)
            m_start = m_end = 0;
        if (m_end == m_buffer.size()) {
            if (m_start == 0)
                return false;
            std::memmove(m_buffer.data(), m_buffer.data() + m_start, m_end - m_start);
            m_end -= m_start;
            m_start = 0;
        }
        for (;;) {
            ssize_t got = ::recv(m_fd, m_buffer.data() + m_end, m_buffer.size() - m_end, 0);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return false;
            m_end += static_cast<size_t>(got);
            return true;
        }
    }

    bool send_all(std::string_view a, std::string_view b = {})
    {
        iovec parts[2] = { { const_cast<char*>(a.data()), a.size() }, { const_cast<char*>(b.data()), b.size() } };
        int count = b.empty() ? 1 : 2;
        iovec* next = parts;
        while (count > 0) {
            ssize_t sent = ::writev(m_fd, next, count);
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent < 0)
                return false;
            auto left = static_cast<size_t>(sent);
            while (count > 0 && left >= next->iov_len) {
                left -= next->iov_len;
                ++next;
                --count;
            }
            if (count > 0) {
                next->iov_base = static_cast<char*>(next->iov_base) + left;
                next->iov_len -= left;
            }
        }
        return true;
    }

    bool reply(int status, std::string_view body, std::string_view type = "application/json")
    {
        char const* reason = status == 200 ? "OK" : status == 404 ? "Not Found" : status == 409 ? "Conflict" : "Error";
        std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: "
            + std::string(type) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        return send_all(head, body);
    }

    // Hands the next `length` body bytes to `sink`, as they arrive.
    template<typename Sink> bool read_body(uint64_t length, Sink&& sink)
    {
        while (length > 0) {
            if (m_start == m_end && !fill())
                return false;
            size_t take = static_cast<size_t>(std::min<uint64_t>(length, m_end - m_start));
            sink(m_buffer.data() + m_start, take);
            m_start += take;
            length -= take;
        }
        return true;
    }

    static std::string_view header(std::string_view head, std::string_view name)
    {
        size_t at = 0;
        while ((at = head.find("\r\n", at)) != std::string_view::npos) {
            at += 2;
            auto line = head.substr(at, head.find("\r\n", at) - at);
            if (line.size() > name.size() && line[name.size()] == ':'
                && strncasecmp(line.data(), name.data(), name.size()) == 0) {
                auto value = line.substr(name.size() + 1);
                while (!value.empty() && value.front() == ' ')
                    value.remove_prefix(1);
                return value;
            }
        }
        return {};
    }

    static uint64_t number(std::string_view text)
    {
        uint64_t value = 0;
        std::from_chars(text.data(), text.data() + text.size(), value);
        return value;
    }

    bool serve_one()
    {
        size_t head_end;
        for (;;) {
            std::string_view waiting(m_buffer.data() + m_start, m_end - m_start);
            head_end = waiting.find("\r\n\r\n");
            if (head_end != std::string_view::npos)
                break;
            if (!fill())
                return false;
        }
        std::string head(m_buffer.data() + m_start, head_end);
        m_start += head_end + 4;
        ++g_requests;
        auto space = head.find(' ');
        auto method = head.substr(0, space);
        auto target = head.substr(space + 1, head.find(' ', space + 1) - space - 1);
        uint64_t length = number(header(head, "Content-Length"));
        // curl asks before a large body and would wait a second for an answer.
        if (strcasecmp(std::string(header(head, "Expect")).c_str(), "100-continue") == 0
            && !send_all("HTTP/1.1 100 Continue\r\n\r\n"))
            return false;

        if (method == "GET" && target.starts_with("/bytes?n=")) {
            uint64_t size = number(std::string_view(target).substr(9));
            if (m_pattern.size() < size) {
                m_pattern.resize(size);
                for (size_t i = 0; i < size; ++i)
                    m_pattern[i] = static_cast<char>((i * 7 + 3) % 251);
            }
            // Readable by a page of any origin (bench/page_fetch_in_window.py has the web
            // view's own fetch() read it from the program's page); every client gets it.
            std::string response = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                   "Access-Control-Allow-Origin: *\r\nContent-Length: "
                + std::to_string(size) + "\r\n\r\n";
            return send_all(response, std::string_view(m_pattern.data(), size));
        }
        if (method == "GET" && target == "/stats") {
            nlohmann::json stats = { { "connections", g_connections.load() }, { "requests", g_requests.load() },
                { "putBytes", g_put_bytes.load() }, { "batchBytes", g_batch_bytes.load() } };
            return reply(200, stats.dump());
        }
        if (method == "POST" && target == "/api/upload/batch")
            return batch(length);
        if (!target.starts_with(TRANSFERS)) {
            read_body(length, [](char const*, size_t) {});
            return reply(404, "no such path", "text/plain");
        }
        auto rest = std::string_view(target).substr(TRANSFERS.size());
        while (!rest.empty() && rest.front() == '/')
            rest.remove_prefix(1);
        if (method == "POST" && rest.empty()) {
            std::string body;
            if (!read_body(length, [&](char const* data, size_t size) { body.append(data, size); }))
                return false;
            auto request = nlohmann::json::parse(body, nullptr, false);
            if (!request.is_object())
                return reply(400, R"({"error":"bad request"})");
            std::string answer;
            {
                std::lock_guard lock(g_mutex);
                auto& transfer = g_transfers[request.value("key", "")];
                if (!transfer) {
                    transfer = std::make_unique<Transfer>();
                    transfer->name = request.value("name", "");
                    transfer->sha256 = request.value("sha256", "");
                    transfer->size = request.value("size", uint64_t(0));
                }
                answer = state_of(*transfer);
            }
            return reply(200, answer);
        }
        auto slash = rest.find('/');
        std::string key(rest.substr(0, slash));
        Transfer* transfer = nullptr;
        {
            std::lock_guard lock(g_mutex);
            if (auto found = g_transfers.find(key); found != g_transfers.end())
                transfer = found->second.get();
        }
        if (!transfer) {
            read_body(length, [](char const*, size_t) {});
            return reply(404, R"({"error":"unknown transfer"})");
        }
        if (method == "PUT" && slash == std::string_view::npos) {
            // One chunk at a time per transfer, as the clients send them.
            bool in_place = number(header(head, "Upload-Offset")) == transfer->offset;
            bool verify = in_place && g_verify;
            // The whole file's digest goes on from a copy, kept only when the chunk is.
            auto chunk = std::make_shared<Digest>();
            auto whole = std::make_shared<Digest>();
            if (verify)
                m_whole_lane.post([transfer, whole] { *whole = transfer->whole; });
            if (!read_body(length, [&](char const* data, size_t size) {
                    if (!verify)
                        return;
                    auto block = std::make_shared<std::string const>(data, size);
                    m_chunk_lane.post([chunk, block] { chunk->update(block->data(), block->size()); }, size);
                    m_whole_lane.post([whole, block] { whole->update(block->data(), block->size()); }, size);
                }))
                return false;
            g_put_bytes += length;
            if (!in_place)
                return reply(409, R"({"error":"offset mismatch"})");
            if (verify) {
                m_chunk_lane.drain();
                if (chunk->hex() != header(head, "Upload-Checksum"))
                    return reply(422, R"({"error":"checksum mismatch"})");
                m_whole_lane.post([transfer, whole] { transfer->whole = *whole; });
            }
            std::lock_guard lock(g_mutex);
            transfer->offset += length;
            return reply(200, state_of(*transfer));
        }
        if (method == "POST" && rest.substr(slash + 1) == "complete") {
            read_body(length, [](char const*, size_t) {});
            m_whole_lane.drain();
            std::lock_guard lock(g_mutex);
            if (transfer->offset == transfer->size && (!g_verify || transfer->whole.hex() == transfer->sha256))
                transfer->complete = true;
            return reply(200, state_of(*transfer));
        }
        read_body(length, [](char const*, size_t) {});
        return reply(405, "", "text/plain");
    }

    // A multipart batch of files: every file taken. Only the start of the body is kept,
    // where the client_ids field comes before the files.
    bool batch(uint64_t length)
    {
        std::string start;
        if (!read_body(length, [&](char const* data, size_t size) {
                if (start.size() < BATCH_HEAD)
                    start.append(data, std::min(size, BATCH_HEAD - start.size()));
            }))
            return false;
        g_batch_bytes += length;
        nlohmann::json ids = nlohmann::json::array();
        if (auto field = start.find("name=\"client_ids\""); field != std::string::npos) {
            auto value = start.find("\r\n\r\n", field);
            auto end = value == std::string::npos ? value : start.find("\r\n--", value + 4);
            if (end != std::string::npos)
                ids = nlohmann::json::parse(start.substr(value + 4, end - value - 4), nullptr, false);
        }
        if (!ids.is_array())
            return reply(400, R"({"error":"no client_ids"})");
        nlohmann::json files = nlohmann::json::array();
        for (auto const& id : ids)
            files.push_back({ { "client_id", id } });
        nlohmann::json answer
            = { { "status", "success" }, { "accepted_files", ids.size() }, { "file_metadata", std::move(files) } };
        return reply(200, answer.dump());
    }

    static constexpr size_t BATCH_HEAD = 64 * 1024;

    int m_fd;
    Lane m_chunk_lane;
    Lane m_whole_lane;
    std::string m_buffer;
    size_t m_start = 0;
    size_t m_end = 0;
    std::string m_pattern;
};

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--chunk-bytes" && i + 1 < argc)
            g_chunk_bytes = std::stoull(argv[++i]);
        else if (std::string_view(argv[i]) == "--no-verify")
            g_verify = false;
    }
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 64) != 0) {
        std::perror("listen");
        return 1;
    }
    socklen_t size = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
    std::printf("port %d\n", ntohs(address.sin_port));
    std::fflush(stdout);

    std::thread([listener] {
        for (;;) {
            int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED)
                    continue;
                return;
            }
            int no_delay = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay);
            ++g_connections;
            std::thread([fd] { Connection(fd).serve(); }).detach();
        }
    }).detach();

    char ignored[256];
    while (::read(STDIN_FILENO, ignored, sizeof ignored) > 0) { }
    return 0;
}
