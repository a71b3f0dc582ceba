#pragma once

#include "base/error.h"
#include "base/json/json.h"

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

struct sqlite3;

namespace zephrin::sql {

// One SQLite connection with foreign keys on. Statements on one database are
// serialised by its mutex; different databases run side by side. Any thread, but
// every call blocks on the disk: commands call it from the blocking pool, never from
// the UI thread or a strand.
class Database {
public:
    // Opens or creates the database file. A path whose last component is a symbolic
    // link is refused: the caller passes the path it judged, with its links resolved.
    static ErrorOr<std::unique_ptr<Database>> open(std::filesystem::path const&);
    ~Database();

    // Runs one statement with its parameters bound from `values` ($N and ?NNN by number,
    // plain ? in order). Returns [rowsAffected, lastInsertId].
    ErrorOr<Json> execute(std::string const& query, Json const& values);
    // Runs one query and gives its rows as JSON text: an array of objects keyed by
    // column name, blobs as arrays of byte values. Written as text row by row, since a
    // tree of the rows would take many times their size.
    ErrorOr<std::string> select(std::string const& query, Json const& values);

private:
    explicit Database(sqlite3*);

    std::mutex m_mutex;
    sqlite3* m_handle;
};

// The open databases, keyed by the name the interface loaded them with. Any thread;
// load() holds the lock while it opens the file (blocking pool only), and no statement
// runs under it.
class Databases {
public:
    ErrorOr<void> load(std::string const& name, std::filesystem::path const& path);
    std::shared_ptr<Database> find(std::string const& name) const;
    // Closes one database, or all of them when `name` is empty; true when one was open.
    bool close(std::string const& name);

private:
    mutable std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<Database>> m_open;
};

} // namespace zephrin::sql
