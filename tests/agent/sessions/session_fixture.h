/*
 * Builds stored-session records in memory and puts them on disk, so a test can start from a folder
 * whose file contents and ages it chose itself. A record from make_session, with messages from
 * make_message added by the test, goes to write_session, which returns the path. That path can be
 * passed on to set_mtime, with a time from days_ago, to make the file look old.
 */
#pragma once

#include "records/session.h"
#include "support/file_text.h"

#include "support/scoped_env.h"
#include "support/temp_dir.h"

#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace session_test {

using zephrin::test_support::ScopedEnv;
using zephrin::test_support::TempDir;

inline zephrin::records::PersistedSession make_session(
    std::string id, std::string cwd, std::string updated_at = "2025-01-01T00:00:00.000Z")
{
    zephrin::records::PersistedSession session;
    session.meta.id = std::move(id);
    session.meta.cwd = std::move(cwd);
    session.meta.model = "default";
    session.meta.created_at = "2025-01-01T00:00:00.000Z";
    session.meta.updated_at = std::move(updated_at);
    return session;
}

inline zephrin::records::ChatMessage make_message(
    zephrin::records::MessageRole role, std::string content, std::optional<std::string> tool_name = {})
{
    zephrin::records::ChatMessage message;
    message.role = role;
    message.content = std::move(content);
    message.tool_name = std::move(tool_name);
    return message;
}

using zephrin::test_support::write_file_text;

// Writes the session's file by hand, as an older release or another process would.
inline std::filesystem::path write_session(
    std::filesystem::path const& folder, zephrin::records::PersistedSession const& session)
{
    // The name comes from the id alone, so two sessions with the same id in one folder share a
    // path.
    auto file = folder / (session.meta.id + ".json");
    write_file_text(file, zephrin::records::session_file_text(session));
    return file;
}

// Seconds since 1970 (negative before it).
inline void set_mtime(std::filesystem::path const& file, time_t seconds)
{
    struct timespec times[2] = { { seconds, 0 }, { seconds, 0 } };
    ::utimensat(AT_FDCWD, file.c_str(), times, 0);
}

// The product is cut to whole seconds: 0.5 goes back 43200 seconds, and a negative count gives a
// time in the future.
inline time_t days_ago(double days) { return std::time(nullptr) - static_cast<time_t>(days * 86400); }

} // namespace session_test
