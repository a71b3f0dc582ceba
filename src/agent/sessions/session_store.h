#pragma once

#include "agent/sessions/session_files.h"
#include "base/error.h"
#include "records/session.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

namespace zephrin::agent {

// Where the hub keeps its sessions. Both operations block on the file system, so the
// hub calls them on the blocking pool; an implementation may be called from several
// threads at once, but never with two saves of one session at the same time.
class SessionStore {
public:
    virtual ~SessionStore() = default;

    // Writes the session whole, stamping its updatedAt in place. With `prune` the older
    // files of the session's working folder are thinned out afterwards; pruning never
    // changes the result.
    [[nodiscard]] virtual ErrorOr<void> save(records::PersistedSession& session, bool prune) = 0;

    // As save(), for a session whose messages are the agent's shared ones: a store that
    // writes text writes it from them, without a second copy of the conversation. The
    // default makes that copy and calls save().
    [[nodiscard]] virtual ErrorOr<void> save_shared(SessionToSave& session, bool prune)
    {
        records::PersistedSession record { std::move(session.meta), session.messages.to_vector(), session.compaction };
        auto saved = save(record, prune);
        session.meta = std::move(record.meta);
        return saved;
    }

    // The saved session of that id, or none when there is no readable one (an id that
    // is not a session id included).
    [[nodiscard]] virtual ErrorOr<std::optional<records::PersistedSession>> load(std::string_view id) = 0;
};

// The store of one profile: session files below the profile folder, nothing else held.
// Stateless apart from the folder, so any thread may use it.
class ProfileSessionStore final : public SessionStore {
public:
    explicit ProfileSessionStore(std::filesystem::path profile_folder);

    ErrorOr<void> save(records::PersistedSession& session, bool prune) override;
    ErrorOr<void> save_shared(SessionToSave& session, bool prune) override;
    ErrorOr<std::optional<records::PersistedSession>> load(std::string_view id) override;

    std::filesystem::path const& profile_folder() const { return m_profile_folder; }

private:
    std::filesystem::path m_profile_folder;
};

std::shared_ptr<SessionStore> profile_session_store(std::filesystem::path profile_folder);

} // namespace zephrin::agent
