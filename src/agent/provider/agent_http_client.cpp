/*
 * Builds an HTTP client with extra root certificates and shares one instance for as long as a hold
 * is alive. Candidate paths are gathered first, each file is reduced to its certificates, and the
 * joined PEM goes into the new client's options. One mutex guards both the hold count and the
 * shared client. Taking a hold builds nothing; the next request for the client does, and releasing
 * the last hold empties the slot.
 */
#include "agent/provider/agent_http_client.h"

#include "agent/paths/agent_paths.h"
#include "agent/text/text.h"
#include "base/files/file_read.h"
#include "base/process/process.h"
#include "base/x509/x509.h"

#include <algorithm>
#include <mutex>

namespace zephrin::agent {

namespace {

    constexpr char const* BUNDLE_VARIABLES[]
        = { "TAVO_CA_BUNDLE", "NODE_EXTRA_CA_CERTS", "SSL_CERT_FILE", "VELTRIX_CA_BUNDLE" };

    void append_unique(std::vector<std::filesystem::path>& list, std::filesystem::path path)
    {
        // Paths compare by spelling, not by the file they reach, so "/a/x.pem" and "/a/../a/x.pem"
        // both stay.
        if (std::find(list.begin(), list.end(), path) == list.end())
            list.push_back(std::move(path));
    }

    struct SharedClientSlot {
        std::mutex mutex;
        size_t holds = 0;
        // Set only while a hold lives.
        std::shared_ptr<http::Client const> client;
    };

    // Never destroyed: a hub let go during the process's exit still finds it.
    SharedClientSlot& shared_client_slot()
    {
        static auto* const slot = new SharedClientSlot;
        return *slot;
    }

} // namespace

std::vector<std::filesystem::path> agent_ca_bundle_candidates()
{
    std::vector<std::filesystem::path> candidates;
    for (char const* variable : BUNDLE_VARIABLES) {
        auto value = process::environment_variable(variable);
        if (!value)
            continue;
        auto path = trim(*value);
        if (!path.empty())
            append_unique(candidates, std::filesystem::path(path));
    }
    for (auto const& folder : agent_config_dir()) {
        // An empty TAVO_CONFIG_DIR names the current folder, whatever that happens to
        // be; trusted roots never come from there.
        if (folder.empty())
            continue;
        append_unique(candidates, folder / "trusted-ca-bundle.pem");
        append_unique(candidates, folder / "system-ca-bundle.pem");
    }
    return candidates;
}

std::string read_ca_bundle(std::filesystem::path const& path)
{
    auto read = read_file_at_most(path, CA_BUNDLE_SIZE_LIMIT);
    if (!read)
        return {};
    std::string const& text = *read;

    std::string pem;
    for (auto const& block : x509::scan_pem(text)) {
        if (block.label != "CERTIFICATE")
            continue;
        // One undecodable certificate discards the whole file, including those already collected
        // from it.
        if (!block.data)
            return {};
        auto certificate = x509::Certificate::from_der(*block.data);
        if (!certificate)
            return {};
        // Re-encoding the parsed certificate leaves out any text around the blocks.
        pem += certificate->pem();
    }
    return pem;
}

std::unique_ptr<http::Client> agent_http_client_build()
{
    http::Client::Options options;
    options.default_headers.push_back({ "user-agent", std::string(AGENT_USER_AGENT) });
    // A bundle that yields nothing adds an empty string, so the other candidates still count.
    for (auto const& candidate : agent_ca_bundle_candidates())
        options.extra_root_certificates += read_ca_bundle(candidate);
    return std::make_unique<http::Client>(std::move(options));
}

std::shared_ptr<http::Client const> agent_http_client()
{
    auto& slot = shared_client_slot();
    std::scoped_lock lock(slot.mutex);
    if (slot.client)
        return slot.client;
    std::shared_ptr<http::Client const> client = agent_http_client_build();
    // Without a hold, no release would ever clear the slot, so the client is not stored.
    if (slot.holds > 0)
        slot.client = client;
    return client;
}

std::shared_ptr<void> agent_http_client_hold()
{
    auto& slot = shared_client_slot();
    {
        std::scoped_lock lock(slot.mutex);
        ++slot.holds;
    }
    // A shared_ptr runs its deleter even for a null pointer, so copies of the handle count as one
    // hold, released with the last copy.
    return std::shared_ptr<void>(nullptr, [&slot](void*) {
        // Declared outside the locked block so that the slot's reference is dropped after the
        // mutex is released.
        std::shared_ptr<http::Client const> last;
        {
            std::scoped_lock lock(slot.mutex);
            // With two holds, the first release takes the count from 2 to 1 and keeps the client;
            // the second reaches 0 and moves it out.
            if (--slot.holds == 0)
                last = std::move(slot.client);
        }
        // Requests still in flight keep what they share of it until they end.
    });
}

std::string http_error_text(Error const& error) { return error.message; }

} // namespace zephrin::agent
