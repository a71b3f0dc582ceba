/*
 * Exercises the SQLite wrapper on real database files: binding JSON values to parameters, turning
 * rows into JSON text, and the features and refusals that callers rely on. A test opens its own
 * database in a temporary folder, builds tables through execute and reads them back through
 * select. Since select returns text, most tests compare it as a string, which also fixes member
 * order and number format.
 */
#include "core/sql/database.h"
#include "support/temp_dir.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace zephrin;
using namespace zephrin::sql;

namespace {

// The order of the members matters. The folder is copied from temp, so temp must come first, and
// destruction runs backwards, so the database is closed while temp still exists.
struct TempDatabase {
    test_support::TempDir temp { "zephrin-sql" };
    std::filesystem::path folder = temp.path;
    std::unique_ptr<Database> db;

    TempDatabase() { db = MUST(Database::open(folder / "test.db")); }

    // For statements that are expected to succeed and whose result doesn't matter.
    void run(std::string const& query, Json values = Json::array()) { MUST(db->execute(query, values)); }
};

} // namespace

TEST(Database, binds_parameters_by_number_and_keeps_sql_text_as_data)
{
    TempDatabase t;
    t.run("CREATE TABLE notes (id INTEGER PRIMARY KEY, title TEXT, body TEXT, weight REAL, flag INTEGER)");
    // Numbers choose the value, not the position: body is named first but takes $2, "body text",
    // and title takes $1. The ?3 form counts the same way. The title would end the statement and
    // drop the table if it were pasted into the SQL.
    auto inserted = MUST(t.db->execute("INSERT INTO notes (body, title, weight, flag) VALUES ($2, $1, ?3, $4)",
        Json::array({ "'); DROP TABLE notes; --", "body text", 1.5, true })));
    EXPECT_EQ(inserted, Json::array({ 1, 1 }));
    auto rows = Json::parse(
        MUST(t.db->select("SELECT title, body, weight, flag FROM notes WHERE id = $1", Json::array({ 1 }))));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["title"], "'); DROP TABLE notes; --");
    EXPECT_EQ(rows[0]["body"], "body text");
    EXPECT_EQ(rows[0]["weight"], 1.5);
    // SQLite has no boolean type, so the bound true comes back as the number 1.
    EXPECT_EQ(rows[0]["flag"], 1);
}

TEST(Database, plain_question_marks_take_values_in_order)
{
    TempDatabase t;
    t.run("CREATE TABLE t (a, b)");
    // A JSON null is bound as SQL NULL and comes back as null, not as text.
    t.run("INSERT INTO t VALUES (?, ?)", Json::array({ "x", nullptr }));
    auto rows = MUST(t.db->select("SELECT a, b FROM t", Json::array()));
    EXPECT_EQ(rows, R"([{"a":"x","b":null}])");
}

TEST(Database, missing_values_and_bad_sql_are_errors)
{
    TempDatabase t;
    t.run("CREATE TABLE t (a)");
    // SQLite itself treats an unbound parameter as NULL and would insert a row. The wrapper has to
    // notice the gap and name the parameter.
    auto missing = t.db->execute("INSERT INTO t VALUES ($1)", Json::array());
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message.find("$1"), std::string::npos);
    auto syntax = t.db->select("SELEC nothing", Json::array());
    ASSERT_FALSE(syntax);
    EXPECT_TRUE(syntax.error().message.starts_with("error returned from database: (1)")) << syntax.error().message;
}

// SQLite doesn't enforce foreign keys by default, and the setting belongs to the connection. The
// REFERENCES clause alone would let the row with parent 42 in.
TEST(Database, foreign_keys_are_enforced)
{
    TempDatabase t;
    t.run("CREATE TABLE parent (id INTEGER PRIMARY KEY)");
    t.run("CREATE TABLE child (parent_id INTEGER REFERENCES parent(id))");
    auto refused = t.db->execute("INSERT INTO child VALUES ($1)", Json::array({ 42 }));
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("FOREIGN KEY constraint failed"), std::string::npos);
}

// These are optional parts of SQLite, so the test fails if the library in use was built without
// one of them.
TEST(Database, full_text_search_rtree_and_json_functions_are_available)
{
    TempDatabase t;
    t.run("CREATE VIRTUAL TABLE docs USING fts5(body)");
    t.run("INSERT INTO docs (body) VALUES ($1), ($2)", Json::array({ "the quick brown fox", "lazy dogs sleep" }));
    auto found = MUST(t.db->select("SELECT body FROM docs WHERE docs MATCH $1", Json::array({ "quick" })));
    EXPECT_EQ(found, R"([{"body":"the quick brown fox"}])");

    t.run("CREATE VIRTUAL TABLE boxes USING rtree(id, min_x, max_x, min_y, max_y)");
    t.run("INSERT INTO boxes VALUES (1, 0, 10, 0, 10), (2, 20, 30, 20, 30)");
    // $1 appears twice but takes one value. With 5, box 1 matches because its x range is 0 to 10,
    // and box 2 begins at 20.
    auto inside = MUST(t.db->select("SELECT id FROM boxes WHERE min_x <= $1 AND max_x >= $1", Json::array({ 5 })));
    EXPECT_EQ(inside, R"([{"id":1}])");

    // A JSON object given as a parameter must reach SQLite as JSON text for json_extract to read
    // it.
    auto json = MUST(t.db->select("SELECT json_extract($1, '$.a') AS a", Json::array({ Json { { "a", 3 } } })));
    EXPECT_EQ(json, R"([{"a":3}])");
}

TEST(Database, blobs_come_back_as_byte_arrays)
{
    TempDatabase t;
    // The bytes 00, ff and 10 become 0, 255 and 16. An empty blob gives an empty array, which
    // keeps it apart from NULL.
    auto rows = MUST(t.db->select("SELECT x'00ff10' AS data, zeroblob(0) AS empty", Json::array()));
    EXPECT_EQ(rows, R"([{"data":[0,255,16],"empty":[]}])");
}

TEST(Database, row_members_are_in_byte_order_and_a_repeated_name_keeps_the_last_value)
{
    TempDatabase t;
    // Upper case sorts before lower case in byte order, so B leads. In the first row b is 1 and
    // then 3, and the 3 stays; in the second row 5 gives way to 7.
    auto rows = MUST(t.db->select("SELECT 1 AS b, 2 AS a, 3 AS b, 4 AS B UNION ALL SELECT 5, 6, 7, 8", Json::array()));
    EXPECT_EQ(rows, R"([{"B":4,"a":2,"b":3},{"B":8,"a":6,"b":7}])");
    EXPECT_EQ(MUST(t.db->select("SELECT 1 WHERE 0", Json::array())), "[]");
}

TEST(Database, every_kind_of_value_is_written_as_json_text)
{
    TempDatabase t;
    struct Case {
        std::string expression;
        std::string expected;
    };
    // The smallest integer is written as a subtraction because its digits without the sign don't
    // fit in 64 bits and would be read as a real number. The overflowing product is infinity,
    // which JSON can't express, hence null. In the last case ff is invalid, 41 is the letter A,
    // and c3 starts a sequence that never ends, so one replacement character stands on either side
    // of the A.
    std::vector<Case> cases = {
        { "9223372036854775807", "9223372036854775807" },
        { "-9223372036854775807 - 1", "-9223372036854775808" },
        { "1.0", "1.0" },
        { "-0.25", "-0.25" },
        { "1e300 * 1e300", "null" },
        { "NULL", "null" },
        { "'say \"hi\"' || char(10, 9, 1) || '\\'", R"("say \"hi\"\n\t\u0001\\")" },
        { "'città 🦊'", R"("città 🦊")" },
        // Bytes that are no UTF-8 become U+FFFD rather than failing the whole answer.
        { "CAST(x'ff41c3' AS TEXT)",
            "\"\xEF\xBF\xBD"
            "A\xEF\xBF\xBD\"" },
    };
    for (auto const& c : cases) {
        auto rows = t.db->select("SELECT " + c.expression + " AS v", Json::array());
        ASSERT_TRUE(rows) << c.expression << ": " << rows.error().message;
        EXPECT_EQ(*rows, "[{\"v\":" + c.expected + "}]") << c.expression;
        // Checks separately that the hand-compared text is valid JSON.
        EXPECT_TRUE(Json::accept(*rows)) << c.expression;
    }
}

TEST(Database, a_symbolic_link_in_place_of_the_file_is_refused)
{
    TempDatabase t;
    auto link = t.folder / "link.db";
    std::filesystem::create_symlink(t.folder / "test.db", link);
    EXPECT_FALSE(Database::open(link));
    auto dangling = t.folder / "dangling.db";
    // The target doesn't exist, and an open that followed the link would create it. Its absence
    // afterwards shows that the refusal left nothing behind.
    std::filesystem::create_symlink(t.folder / "created-through-link.db", dangling);
    EXPECT_FALSE(Database::open(dangling));
    EXPECT_FALSE(std::filesystem::exists(t.folder / "created-through-link.db"));
}
