/*
 * Keeps sessions as files below one profile folder: each call goes to the session_files functions
 * with that folder, and their errors go back to the caller.
 */
#include "agent/sessions/session_store.h"

#include "agent/sessions/session_files.h"

namespace zephrin::agent {

ProfileSessionStore::ProfileSessionStore(std::filesystem::path profile_folder)
    : m_profile_folder(std::move(profile_folder))
{
}

ErrorOr<void> ProfileSessionStore::save(records::PersistedSession& session, bool prune)
{
    TRY(save_session(session, m_profile_folder, prune ? Prune::Yes : Prune::No));
    return {};
}

ErrorOr<void> ProfileSessionStore::save_shared(SessionToSave& session, bool prune)
{
    // Overriding the default here spares the copy of the messages it would make into a
    // PersistedSession.
    TRY(save_session(session, m_profile_folder, prune ? Prune::Yes : Prune::No));
    return {};
}

ErrorOr<std::optional<records::PersistedSession>> ProfileSessionStore::load(std::string_view id)
{
    return load_session(id, m_profile_folder);
}

std::shared_ptr<SessionStore> profile_session_store(std::filesystem::path profile_folder)
{
    return std::make_shared<ProfileSessionStore>(std::move(profile_folder));
}

} // namespace zephrin::agent
