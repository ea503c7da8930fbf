#include "schema/schema.h"

#include <unistd.h>

#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "pg/testing/run.h"
#include "pg/testing/test_server.h"

namespace velmoria::schema {
namespace {

using pg::testing::QueryOne;
using pg::testing::RunOn;
using pg::testing::TestConninfo;

// A role that may read some tables of a schema of its own and not others,
// on the shared test server (names carry the process id, so that test
// programs running at once never meet). The fixture's SQL runs as the
// superuser; listings are read as the role.
class SchemaTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string id = std::to_string(getpid());
    role_ = "schema_reader_" + id;
    s_ = "st" + id + "a";
    hidden_ = "st" + id + "h";
    const std::string sql =
        "DROP SCHEMA IF EXISTS " + s_ + " CASCADE; DROP SCHEMA IF EXISTS " + hidden_ +
        " CASCADE; DROP ROLE IF EXISTS " + role_ + "; CREATE ROLE " + role_ +
        " LOGIN; CREATE SCHEMA " + s_ + "; CREATE SCHEMA " + hidden_ + "; GRANT USAGE ON SCHEMA " +
        s_ + " TO " + role_ + ";"
        "CREATE TABLE " + s_ + ".readable (id integer, name character varying(20), "
        "at timestamp with time zone, gone int);"
        "ALTER TABLE " + s_ + ".readable DROP COLUMN gone;"
        "CREATE TABLE " + s_ + ".secret (x int);"
        "CREATE TABLE " + s_ + ".partial (a int, b int);"
        "CREATE TABLE " + s_ + ".\"Mixed Case\" (\"select\" text, \"we\"\"ird\" numeric(10,2), "
        "\"50%\" int);"
        "CREATE VIEW " + s_ + ".v AS SELECT id FROM " + s_ + ".readable;"
        "CREATE MATERIALIZED VIEW " + s_ + ".mv AS SELECT 1::bigint AS n;"
        "CREATE TABLE " + hidden_ + ".t (y int);"
        "GRANT SELECT ON " + s_ + ".readable, " + s_ + ".v, " + s_ + ".mv, " + s_ +
        ".\"Mixed Case\", " + hidden_ + ".t TO " + role_ + ";"
        "GRANT SELECT (a) ON " + s_ + ".partial TO " + role_ + ";";
    Result<std::string> r = QueryOne(TestConninfo(), sql);
    ASSERT_TRUE(r.error.ok()) << r.error.message();
  }
  static void TearDownTestSuite() {
    (void)QueryOne(TestConninfo(), "DROP SCHEMA IF EXISTS " + s_ + " CASCADE; DROP SCHEMA IF EXISTS " +
                                       hidden_ + " CASCADE; DROP ROLE IF EXISTS " + role_);
  }

  Result<SchemaListing> read(const std::string& filter) {
    pg::Pool pool(TestConninfo() + " user=" + role_);
    boost::asio::io_context io;
    return RunOn(io, ReadSchema(pool, filter));
  }

  // The tables of the test's own schemas, as "name(kind): col type, ...".
  std::vector<std::string> ours(const SchemaListing& l) {
    std::vector<std::string> out;
    for (const SchemaTable& t : l.Tables) {
      EXPECT_NE(t.Schema, "pg_catalog");
      EXPECT_NE(t.Schema, "information_schema");
      if (t.Schema != s_ && t.Schema != hidden_) continue;
      std::string line = t.Schema == s_ ? "" : t.Schema + ".";
      line += t.Name + "(" + t.Kind + "):";
      for (const SchemaColumn& c : t.Columns) line += " " + c.Name + " " + c.Type + ",";
      out.push_back(line);
    }
    return out;
  }

  static inline std::string role_, s_, hidden_;
};

TEST_F(SchemaTest, ListsOnlyWhatTheRoleMayReadInByteOrder) {
  Result<SchemaListing> l = read("");
  ASSERT_TRUE(l.error.ok()) << l.error.message();
  EXPECT_FALSE(l.value.Truncated);
  // "secret" has no grant; of "partial" only column a; the hidden schema's
  // table is granted but its schema is not; the dropped column is gone.
  const std::vector<std::string> want = {
      "Mixed Case(table): select text, we\"ird numeric(10,2), 50% integer,",
      "mv(materialized view): n bigint,",
      "partial(table): a integer,",
      "readable(table): id integer, name character varying(20), at timestamp with time zone,",
      "v(view): id integer,",
  };
  EXPECT_EQ(ours(l.value), want);
}

TEST_F(SchemaTest, FilterKeepsMatchingTablesWholeAndOtherTablesMatchingColumns) {
  struct Case {
    const char* q;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      // A column match brings its table with that column only.
      {"ID", {"readable(table): id integer,", "v(view): id integer,"}},
      // A table match brings all its readable columns.
      {"READ", {"readable(table): id integer, name character varying(20), "
                "at timestamp with time zone,"}},
      // Literal text: no wildcards.
      {"%", {"Mixed Case(table): 50% integer,"}},
      {"D C", {"Mixed Case(table): select text, we\"ird numeric(10,2), 50% integer,"}},
      // Values are data: a quote or a statement changes nothing.
      {"'; DROP TABLE readable; --", {}},
      {"secret", {}},
  };
  for (const Case& c : cases) {
    Result<SchemaListing> l = read(c.q);
    ASSERT_TRUE(l.error.ok()) << c.q << ": " << l.error.message();
    EXPECT_EQ(ours(l.value), c.want) << c.q;
  }
  EXPECT_EQ(QueryOne(TestConninfo(), "SELECT count(*) FROM " + s_ + ".readable").value, "0");
}

TEST_F(SchemaTest, RefusesAFilterThatIsNotText) {
  for (std::string bad : {std::string("a\0b", 3), std::string("\xff")}) {
    Result<SchemaListing> l = read(bad);
    EXPECT_EQ(l.error.message(), "invalid value for parameter q");
  }
}

// More than kMaxSchemaColumns columns: four tables of 1,300 each, made in
// one statement and dropped after.
TEST_F(SchemaTest, StopsAtExactlyTheColumnLimit) {
  const std::string wide = "st" + std::to_string(getpid()) + "w";
  const std::string make =
      "DROP SCHEMA IF EXISTS " + wide + " CASCADE; CREATE SCHEMA " + wide +
      "; GRANT USAGE ON SCHEMA " + wide + " TO " + role_ +
      "; DO $$ DECLARE i int; BEGIN FOR i IN 1..4 LOOP EXECUTE format('CREATE TABLE " + wide +
      ".w%s (%s)', i, (SELECT string_agg('c' || j || ' int', ', ') FROM generate_series(1, "
      "1300) j)); EXECUTE format('GRANT SELECT ON " + wide + ".w%s TO " + role_ +
      "', i); END LOOP; END $$;";
  ASSERT_TRUE(QueryOne(TestConninfo(), make).error.ok());
  Result<SchemaListing> all = read("");
  Result<SchemaListing> one = read("W3");
  Result<SchemaListing> column = read("c1299");
  (void)QueryOne(TestConninfo(), "DROP SCHEMA " + wide + " CASCADE");

  ASSERT_TRUE(all.error.ok()) << all.error.message();
  EXPECT_TRUE(all.value.Truncated);
  size_t columns = 0;
  for (const SchemaTable& t : all.value.Tables) columns += t.Columns.size();
  EXPECT_EQ(columns, kMaxSchemaColumns);

  ASSERT_TRUE(one.error.ok()) << one.error.message();
  EXPECT_FALSE(one.value.Truncated);
  ASSERT_EQ(one.value.Tables.size(), 1u);
  EXPECT_EQ(one.value.Tables[0].Name, "w3");
  EXPECT_EQ(one.value.Tables[0].Columns.size(), 1300u);
  EXPECT_EQ(one.value.Tables[0].Columns.back().Name, "c1300");

  ASSERT_TRUE(column.error.ok());
  ASSERT_EQ(column.value.Tables.size(), 4u);
  for (const SchemaTable& t : column.value.Tables) {
    ASSERT_EQ(t.Columns.size(), 1u);
    EXPECT_EQ(t.Columns[0].Name, "c1299");
  }
}

}  // namespace
}  // namespace velmoria::schema
