/*
 * Serves requests about the data that a profile keeps on disk: its sessions, its lasting
 * permissions and its security summary. The profile key is resolved to a folder, the agent's
 * session code does the work on it, and the records come back as JSON. Clearing a profile also
 * reaches running programs: it tells the in-process host and the local server to stop before it
 * removes the folder.
 */
#include "core/agent_host/profile_data.h"

#include "agent/sandbox/command_sandbox.h"
#include "agent/sessions/privacy_summary.h"
#include "agent/sessions/session_files.h"
#include "base/json/json_record.h"
#include "base/text/unicode.h"
#include "core/agent_host/agent_host.h"
#include "core/agent_host/agent_profile.h"
#include "core/agent_serve/sidecar.h"
#include "records/agent_event.h"
#include "records/session.h"

#include <cerrno>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zephrin::agent_host {

namespace {

    OrderedJson sessions_value(std::vector<records::SessionMeta> const& sessions)
    {
        // Created as an array from the outset, so that no sessions gives [] and not null.
        OrderedJson list = OrderedJson::array();
        for (auto const& meta : sessions)
            list.push_back(json::to_ordered_value(meta));
        return list;
    }

} // namespace

size_t recent_sessions_limit(std::optional<uint64_t> limit)
{
    uint64_t wanted = limit.value_or(DEFAULT_RECENT_SESSIONS);
    // Clamped in 64 bits before the cast: 0 becomes 1, and a huge request becomes the maximum
    // instead of being cut to its low bits.
    return static_cast<size_t>(std::clamp<uint64_t>(wanted, 1, MAX_RECENT_SESSIONS));
}

ErrorOr<OrderedJson> list_profile_sessions(std::string_view cwd, std::string_view profile_key)
{
    auto folder = TRY(agent_profile_dir(profile_key));
    return sessions_value(agent::list_sessions(cwd, folder));
}

ErrorOr<OrderedJson> list_recent_profile_sessions(std::string_view profile_key, std::optional<uint64_t> limit)
{
    auto folder = TRY(agent_profile_dir(profile_key));
    return sessions_value(agent::list_recent_sessions(folder, recent_sessions_limit(limit)));
}

ErrorOr<bool> delete_profile_session(std::string_view cwd, std::string_view session_id, std::string_view profile_key)
{
    if (unicode::trim_white_space(cwd).empty())
        return make_error("Cartella di lavoro mancante.");
    auto folder = TRY(agent_profile_dir(profile_key));
    auto deleted = agent::delete_session(cwd, session_id, folder);
    if (!deleted) {
        // Only a malformed id gets the fixed text; other failures keep their own message behind a
        // prefix.
        if (deleted.error().kind == ErrorKind::InvalidInput)
            return make_error("Identificativo della sessione non valido.");
        return make_error(deleted.error().with_context("Eliminazione della sessione non riuscita: "));
    }
    return *deleted;
}

ErrorOr<bool> clear_profile_data(std::string_view profile_key, agent_serve::SidecarRegistry& registry)
{
    auto profile_id = agent_profile_id(profile_key);
    // An invalid key returns here, before anything has been stopped or deleted.
    if (!profile_id)
        return make_error(INVALID_PROFILE_TEXT);
    // Not awaited: the files go whatever the hub's saves do.
    stop_agent_host(*profile_id).start([](bool) {}, [](std::exception_ptr) {});
    (void)registry.stop(*profile_id);
    auto folder = TRY(agent_profile_dir(profile_key));
    struct stat info { };
    // lstat looks at the entry itself, so a dangling link in the folder's place still counts as
    // present. When it fails, the answer is false and nothing is removed.
    if (::lstat(folder.c_str(), &info) != 0)
        return false;
    std::error_code error;
    // Removes a link without following it. An error can come after part of the content has already
    // gone, so a failed call may leave the folder incomplete.
    std::filesystem::remove_all(folder, error);
    if (error)
        return make_error(fmt::format("Impossibile eliminare i dati locali: {}", os_error_text(error.value())));
    return true;
}

ErrorOr<bool> revoke_permanent_permissions(std::string_view profile_key)
{
    auto folder = TRY(agent_profile_dir(profile_key));
    auto file = folder / "allowlist.json";
    if (::unlink(file.c_str()) == 0)
        return true;
    // No file means that nothing was granted for good, which is a plain false. errno is read
    // straight after the unlink, before another call can change it.
    if (errno == ENOENT)
        return false;
    return make_error(fmt::format("Impossibile revocare i consensi permanenti: {}", os_error_text(errno)));
}

ErrorOr<Json> profile_security_status(std::string_view profile_key)
{
    auto folder = TRY(agent_profile_dir(profile_key));
    auto status = records::privacy_summary_to_value(agent::privacy_summary(folder));
    // Added to the profile's own summary; the sandbox text is asked for without naming a profile.
    status["commandSandbox"] = agent::sandbox::sandbox_status_text();
    return status;
}

} // namespace zephrin::agent_host
