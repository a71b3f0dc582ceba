/*
 * Runs SQL for callers that speak JSON: values go in as a JSON array and results come back as
 * JSON. Database::open sets up a connection; execute and select then take its mutex, compile the
 * statement, bind the values through bind_all and step it to the end. execute returns counters,
 * while select writes rows as text using a RowLayout worked out once per query. Databases maps
 * names to shared connections under a lock of its own, so a lookup doesn't wait for a running
 * statement.
 */
#include "core/sql/database.h"

#include "base/json/json_bytes.h"
#include "base/json/json_text.h"

#include <charconv>
#include <fmt/format.h>
#include <map>
#include <span>
#include <sqlite3.h>
#include <vector>

namespace zephrin::sql {

namespace {

    // Reads the connection's most recent error, so it must run before another call on the same
    // handle replaces it.
    std::string database_error(sqlite3* handle)
    {
        return fmt::format(
            "error returned from database: ({}) {}", sqlite3_extended_errcode(handle), sqlite3_errmsg(handle));
    }

    // Finalises a statement whatever way the caller leaves.
    struct Statement {
        sqlite3_stmt* handle = nullptr;
        // Finalising a null handle does nothing, which covers a failed prepare and a query without
        // a statement.
        ~Statement() { sqlite3_finalize(handle); }
    };

    // The position in `values` of a parameter: "$3" and "?3" name the third value, a
    // plain "?" takes the next one in order.
    std::optional<size_t> value_position(char const* name, int index)
    {
        // SQLite gives no name to a plain "?" or to a number skipped by ?NNN. A query using only
        // "?3" has three parameters, of which 1 and 2 are unnamed and take values 1 and 2, so
        // three values are needed.
        if (!name)
            return static_cast<size_t>(index - 1);
        std::string_view text(name);
        if (text.size() < 2 || (text[0] != '$' && text[0] != '?'))
            return std::nullopt;
        size_t number = 0;
        auto [end, error] = std::from_chars(text.data() + 1, text.data() + text.size(), number);
        // The whole rest of the name must be a number from 1 up: "$0", "$2x" and a number too
        // large for size_t are refused.
        if (error != std::errc {} || end != text.data() + text.size() || number == 0)
            return std::nullopt;
        return number - 1;
    }

    ErrorOr<void> bind_value(sqlite3* db, sqlite3_stmt* statement, int index, Json const& value)
    {
        int result = SQLITE_OK;
        switch (value.type()) {
        case Json::value_t::null:
            result = sqlite3_bind_null(statement, index);
            break;
        case Json::value_t::boolean:
            result = sqlite3_bind_int64(statement, index, value.get<bool>() ? 1 : 0);
            break;
        case Json::value_t::number_integer:
            result = sqlite3_bind_int64(statement, index, value.get<int64_t>());
            break;
        case Json::value_t::number_unsigned:
            // SQLite integers are signed 64-bit. 9223372036854775807 still binds as an integer;
            // one more binds as a double, which keeps the magnitude but can lose the last digits.
            if (value.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
                result = sqlite3_bind_double(statement, index, value.get<double>());
            else
                result = sqlite3_bind_int64(statement, index, value.get<int64_t>());
            break;
        case Json::value_t::number_float:
            result = sqlite3_bind_double(statement, index, value.get<double>());
            break;
        case Json::value_t::string: {
            auto const& text = value.get_ref<std::string const&>();
            result = sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            break;
        }
        default: {
            // Arrays and objects are stored as their JSON text, which SQLite's JSON functions read.
            std::string text = value.dump();
            // SQLITE_TRANSIENT makes SQLite copy the bytes during the call; `text` is gone by the
            // time the statement is stepped.
            result = sqlite3_bind_text64(statement, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            break;
        }
        }
        if (result != SQLITE_OK)
            return make_error(database_error(db));
        return {};
    }

    // Null counts as no values, which is enough for a query without parameters. Values beyond
    // those the query names are ignored.
    ErrorOr<void> bind_all(sqlite3* db, sqlite3_stmt* statement, Json const& values)
    {
        if (!values.is_null() && !values.is_array())
            return make_error("values must be an array");
        int count = sqlite3_bind_parameter_count(statement);
        // SQLite numbers parameters from 1, and $N names get their index by first appearance. In
        // "$2, $1" index 1 is named "$2" and takes values[1], so the name decides and not the
        // index.
        for (int index = 1; index <= count; ++index) {
            char const* name = sqlite3_bind_parameter_name(statement, index);
            auto position = value_position(name, index);
            // The name can't be null here, because an unnamed parameter always gets a position.
            if (!position)
                return make_error(fmt::format("unsupported parameter {} in the query; use $1, $2, ... or ?", name));
            if (!values.is_array() || *position >= values.size())
                return make_error(fmt::format("the query expects a value for parameter {} but {} were given",
                    name ? name : fmt::format("?{}", index), values.is_array() ? values.size() : 0));
            TRY(bind_value(db, statement, index, values[*position]));
        }
        return {};
    }

    void append_integer(std::string& out, int64_t value)
    {
        // The longest value, -9223372036854775808, takes 20 characters, so the conversion always
        // fits and its error needs no check.
        char digits[24];
        auto [end, error] = std::to_chars(std::begin(digits), std::end(digits), value);
        out.append(digits, end);
    }

    void append_column_value(std::string& out, sqlite3_stmt* statement, int column)
    {
        // The type is asked first, because reading a column in another form may convert it and
        // leave its type undefined.
        switch (sqlite3_column_type(statement, column)) {
        case SQLITE_INTEGER:
            append_integer(out, sqlite3_column_int64(statement, column));
            return;
        case SQLITE_FLOAT:
            out.append(json::format_double(sqlite3_column_double(statement, column)));
            return;
        case SQLITE_TEXT: {
            auto const* text = reinterpret_cast<char const*>(sqlite3_column_text(statement, column));
            // The byte count is read after the text pointer, so it describes the UTF-8 form. Using
            // it also keeps text with embedded zero bytes whole.
            json::append_quoted(
                out, std::string_view(text, static_cast<size_t>(sqlite3_column_bytes(statement, column))));
            return;
        }
        case SQLITE_BLOB: {
            auto const* bytes = static_cast<uint8_t const*>(sqlite3_column_blob(statement, column));
            json::append_byte_numbers(out, { bytes, static_cast<size_t>(sqlite3_column_bytes(statement, column)) });
            return;
        }
        default:
            out.append("null");
            return;
        }
    }

    // How each row object is written: members in byte order of their names, and where
    // two columns share a name the later one's value, as an object keyed by name holds.
    struct RowLayout {
        struct Member {
            // The name as a JSON string with its colon, written once for every row.
            std::string key;
            int column;
        };
        std::vector<Member> members;

        static RowLayout of(sqlite3_stmt* statement)
        {
            // The map gives both the order and the last-wins rule: columns b=1, a=2, b=3 are
            // written as {"a":2,"b":3}.
            std::map<std::string, int> by_name;
            int columns = sqlite3_column_count(statement);
            for (int column = 0; column < columns; ++column)
                by_name[sqlite3_column_name(statement, column)] = column;
            RowLayout layout;
            for (auto const& [name, column] : by_name) {
                std::string key;
                json::append_quoted(key, name);
                key.push_back(':');
                layout.members.push_back({ std::move(key), column });
            }
            return layout;
        }
    };

} // namespace

Database::Database(sqlite3* handle)
    : m_handle(handle)
{
}

Database::~Database() { sqlite3_close_v2(m_handle); }

ErrorOr<std::unique_ptr<Database>> Database::open(std::filesystem::path const& path)
{
    sqlite3* handle = nullptr;
    // The caller judged the path with its links resolved; a link put in its place since
    // then is refused rather than followed.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW;
    if (sqlite3_open_v2(path.c_str(), &handle, flags, nullptr) != SQLITE_OK) {
        // SQLite usually hands back a handle even when opening fails; it carries the error text
        // and must still be closed. It is null only when memory ran out.
        std::string error = handle ? database_error(handle) : "out of memory";
        sqlite3_close_v2(handle);
        return make_error(error);
    }
    // From here the object owns the handle, so the error return below closes it too.
    std::unique_ptr<Database> database(new Database(handle));
    // A statement that meets another connection's lock retries for up to 5000 ms before it fails
    // as busy.
    sqlite3_busy_timeout(handle, 5000);
    sqlite3_extended_result_codes(handle, 1);
    // ATTACH would open any file the process can reach, past the scope that admitted
    // this database.
    sqlite3_limit(handle, SQLITE_LIMIT_ATTACHED, 0);
    // SQLite keeps this setting per connection and not in the file, so it has to be made on each
    // open.
    if (sqlite3_exec(handle, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr) != SQLITE_OK)
        return make_error(database_error(handle));
    return database;
}

ErrorOr<Json> Database::execute(std::string const& query, Json const& values)
{
    // Error text, change count and last row id all belong to the connection, so the mutex stays
    // held until they are read. It is declared before the statement, which is therefore finalised
    // before the lock is released.
    std::lock_guard lock(m_mutex);
    Statement statement;
    char const* tail = nullptr;
    if (sqlite3_prepare_v2(m_handle, query.c_str(), static_cast<int>(query.size()), &statement.handle, &tail)
        != SQLITE_OK)
        return make_error(database_error(m_handle));
    // Empty text or a lone comment compiles to no statement; that is a success with 0 rows
    // affected.
    if (!statement.handle)
        return Json::array({ 0, sqlite3_last_insert_rowid(m_handle) });
    TRY(bind_all(m_handle, statement.handle, values));
    int result;
    // Rows, such as those of a RETURNING clause, are discarded, but stepping must go on until the
    // statement is done.
    while ((result = sqlite3_step(statement.handle)) == SQLITE_ROW) { }
    if (result != SQLITE_DONE)
        return make_error(database_error(m_handle));
    return Json::array({ sqlite3_changes64(m_handle), sqlite3_last_insert_rowid(m_handle) });
}

ErrorOr<std::string> Database::select(std::string const& query, Json const& values)
{
    std::lock_guard lock(m_mutex);
    Statement statement;
    if (sqlite3_prepare_v2(m_handle, query.c_str(), static_cast<int>(query.size()), &statement.handle, nullptr)
        != SQLITE_OK)
        return make_error(database_error(m_handle));
    if (!statement.handle)
        return std::string("[]");
    TRY(bind_all(m_handle, statement.handle, values));
    auto layout = RowLayout::of(statement.handle);
    std::string rows = "[";
    int result;
    while ((result = sqlite3_step(statement.handle)) == SQLITE_ROW) {
        // The text starts as "[", so a length above 1 means a row has already been written and a
        // comma is due.
        if (rows.size() > 1)
            rows.push_back(',');
        rows.push_back('{');
        for (size_t i = 0; i < layout.members.size(); ++i) {
            if (i > 0)
                rows.push_back(',');
            rows.append(layout.members[i].key);
            append_column_value(rows, statement.handle, layout.members[i].column);
        }
        rows.push_back('}');
    }
    // A failure partway drops the rows written so far; the caller gets either the full array or an
    // error.
    if (result != SQLITE_DONE)
        return make_error(database_error(m_handle));
    rows.push_back(']');
    return rows;
}

ErrorOr<void> Databases::load(std::string const& name, std::filesystem::path const& path)
{
    std::lock_guard lock(m_mutex);
    // The name alone decides: loading an open name again succeeds and keeps the existing
    // connection, even if the path differs. Holding the lock across the open stops two loads of
    // one name from both creating a connection.
    if (m_open.contains(name))
        return {};
    auto database = TRY(Database::open(path));
    m_open.emplace(name, std::move(database));
    return {};
}

// Gives null for an unknown name. The caller's shared reference keeps the connection alive even if
// close() removes the name meanwhile.
std::shared_ptr<Database> Databases::find(std::string const& name) const
{
    std::lock_guard lock(m_mutex);
    auto found = m_open.find(name);
    return found == m_open.end() ? nullptr : found->second;
}

// Removes entries from the map; a connection still held by a find() caller closes only when that
// last reference goes.
bool Databases::close(std::string const& name)
{
    std::lock_guard lock(m_mutex);
    if (name.empty()) {
        bool any = !m_open.empty();
        m_open.clear();
        return any;
    }
    return m_open.erase(name) > 0;
}

} // namespace zephrin::sql
