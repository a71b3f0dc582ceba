// The root certificates requests trust beyond the system's: parsed once per text and
// shared by every request that carries it, and the process's own extra roots.

#include "base/http/http_exchange.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <mutex>
#include <unordered_map>

namespace zephrin::http {

namespace {

    std::mutex s_roots_lock;
    std::shared_ptr<detail::RootCertificates const> s_extra_roots;
    // Extra roots set for their first use, not decoded yet; s_extra_roots is empty then.
    std::optional<std::string> s_undecoded_extra_roots;
    std::optional<std::filesystem::path> s_system_roots_file;

    // Parses alive somewhere, by their text; an entry, with the text it keeps as its key,
    // goes with the parse's last holder. A text is parsed by one caller while the others
    // asking for it wait for that parse.
    struct ParsedRootsSlot {
        std::mutex parsing;
        std::weak_ptr<detail::RootCertificates const> roots;
    };
    struct ParsedRootsTable {
        std::mutex lock;
        std::unordered_map<std::string, std::shared_ptr<ParsedRootsSlot>> entries;
    };
    // Never destroyed: a parse held by another static may go after this file's statics.
    ParsedRootsTable& parsed_roots_table()
    {
        static auto* const table = new ParsedRootsTable;
        return *table;
    }

    // Drops the entries whose parse has gone and that no caller is parsing.
    void forget_gone_parses(ParsedRootsTable& table)
    {
        std::erase_if(table.entries,
            [](auto const& entry) { return entry.second.use_count() == 1 && entry.second->roots.expired(); });
    }

} // namespace

namespace detail {

    RootCertificates::RootCertificates(std::string pem)
        : m_pem(std::move(pem))
    {
        BIO* bio = BIO_new_mem_buf(m_pem.data(), static_cast<int>(m_pem.size()));
        if (!bio)
            return;
        while (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr))
            m_certificates.push_back(certificate);
        BIO_free(bio);
        // The end of the text reads as an error; nothing else may see it.
        ERR_clear_error();
    }

    RootCertificates::~RootCertificates()
    {
        for (X509* certificate : m_certificates)
            X509_free(certificate);
    }

    void RootCertificates::add_to(X509_STORE* store) const
    {
        for (X509* certificate : m_certificates)
            X509_STORE_add_cert(store, certificate); // a root already there is no failure
        ERR_clear_error();
    }

    std::shared_ptr<RootCertificates const> process_extra_roots()
    {
        std::lock_guard lock(s_roots_lock);
        // Decoded under the lock: a request that comes meanwhile needs them too.
        if (s_undecoded_extra_roots) {
            s_extra_roots = std::make_shared<RootCertificates const>(std::move(*s_undecoded_extra_roots));
            s_undecoded_extra_roots.reset();
        }
        return s_extra_roots;
    }

    std::shared_ptr<RootCertificates const> shared_root_certificates(std::string const& pem)
    {
        auto& table = parsed_roots_table();
        std::shared_ptr<ParsedRootsSlot> slot;
        {
            std::lock_guard lock(table.lock);
            forget_gone_parses(table);
            auto& found = table.entries[pem];
            if (!found)
                found = std::make_shared<ParsedRootsSlot>();
            slot = found;
        }
        // Parsed outside the table's lock, so a parse of one text never holds up a
        // caller of another; callers of the same text wait for the one parse (a
        // bundle's hundreds of roots take milliseconds, and probes ask in bursts).
        std::lock_guard parsing(slot->parsing);
        if (auto roots = slot->roots.lock())
            return roots;
        auto parsed
            = std::shared_ptr<RootCertificates const>(new RootCertificates(pem), [](RootCertificates const* roots) {
                  delete roots;
                  auto& table = parsed_roots_table();
                  std::lock_guard lock(table.lock);
                  forget_gone_parses(table);
              });
        slot->roots = parsed;
        return parsed;
    }

    std::optional<std::filesystem::path> system_roots_file()
    {
        std::lock_guard lock(s_roots_lock);
        return s_system_roots_file;
    }

} // namespace detail

void set_extra_root_certificates(std::string pem, RootsDecoding decoding)
{
    if (decoding == RootsDecoding::OnFirstUse && !pem.empty()) {
        std::lock_guard lock(s_roots_lock);
        s_extra_roots.reset();
        s_undecoded_extra_roots = std::move(pem);
        return;
    }
    auto roots = pem.empty() ? nullptr : std::make_shared<detail::RootCertificates const>(std::move(pem));
    std::lock_guard lock(s_roots_lock);
    s_undecoded_extra_roots.reset();
    s_extra_roots = std::move(roots);
}

void decode_extra_root_certificates() { (void)detail::process_extra_roots(); }

ParsedRootCertificates parse_root_certificates(std::string const& pem)
{
    auto roots = detail::shared_root_certificates(pem);
    auto const count = roots->size();
    return { std::move(roots), count };
}

std::string extra_root_certificates()
{
    {
        std::lock_guard lock(s_roots_lock);
        if (s_undecoded_extra_roots)
            return *s_undecoded_extra_roots;
    }
    auto roots = detail::process_extra_roots();
    return roots ? roots->pem() : std::string();
}

void set_system_root_certificates_file(std::optional<std::filesystem::path> file)
{
    std::lock_guard lock(s_roots_lock);
    s_system_roots_file = std::move(file);
}
} // namespace zephrin::http
