// Column tables: how each type reads a body value, and the SQL built from them.
#include <gtest/gtest.h>

#include "runtime/sql.hpp"

namespace kav {
namespace {

TEST(Columns, ValuesReadByType) {
  // The error member decides which half of a row is checked. When it is null, the value must be
  // accepted and equal stored; otherwise stored is ignored. The "null is kept" row has both null,
  // so it expects a stored null and not a refusal.
  struct Case {
    const char* name;
    Column column;
    Json given;
    Json stored;        // when accepted
    const char* error;  // when refused
  };
  // The plain types are strict and the _any ones convert: "7" is refused by integer but becomes 7
  // with integer_any, which also takes 7.0 but not 7.5. The trims differ on blanks: strip_null
  // turns three spaces into null, while empty_null keeps a single space and nulls only "". The
  // length row holds four bytes but two code points, so it passes a limit of 2 that a byte count
  // would break.
  const Case cases[] = {
      {"text", {.name = "t"}, "x", "x", nullptr},
      {"text refuses a number", {.name = "t"}, 5, nullptr, "t must be a string"},
      {"text_any keeps a number as text", {.name = "t", .type = ColType::text_any}, 5, "5", nullptr},
      {"text_any writes floats shortest", {.name = "t", .type = ColType::text_any}, 0.5, "0.5", nullptr},
      {"null is kept", {.name = "t"}, nullptr, nullptr, nullptr},
      {"unless the column refuses it", {.name = "t", .nullable = false}, nullptr, nullptr, "t cannot be null"},
      {"integer", {.name = "n", .type = ColType::integer}, 7, 7, nullptr},
      {"integer refuses text", {.name = "n", .type = ColType::integer}, "7", nullptr, "n must be an integer"},
      {"integer_any takes text", {.name = "n", .type = ColType::integer_any}, "7", 7, nullptr},
      {"integer_any takes a whole float", {.name = "n", .type = ColType::integer_any}, 7.0, 7, nullptr},
      {"integer_any refuses a fraction", {.name = "n", .type = ColType::integer_any}, 7.5, nullptr,
       "n must be an integer"},
      {"below the minimum", {.name = "n", .type = ColType::integer, .min = 0}, -1, nullptr, "n must be >= 0"},
      {"number takes numeric text", {.name = "x", .type = ColType::number}, "2.5", 2.5, nullptr},
      {"flag takes a boolean", {.name = "f", .type = ColType::flag}, true, 1, nullptr},
      {"flag refuses 2", {.name = "f", .type = ColType::flag}, 2, nullptr, "f must be 0 or 1"},
      {"flag_any makes anything non-zero 1", {.name = "f", .type = ColType::flag_any}, "2", 1, nullptr},
      {"strip", {.name = "t", .trim = Trim::strip}, "  x ", "x", nullptr},
      {"strip_null turns blank into null", {.name = "t", .trim = Trim::strip_null}, "   ", nullptr, nullptr},
      {"empty_null keeps blanks but not empties", {.name = "t", .trim = Trim::empty_null}, " ", " ", nullptr},
      {"empty_null", {.name = "t", .trim = Trim::empty_null}, "", nullptr, nullptr},
      {"choices", {.name = "s", .choices = "a|b"}, "c", nullptr, "s must be one of: a, b"},
      {"length in code points", {.name = "s", .max_length = 2}, "\xC3\xA9\xC3\xA9", "\xC3\xA9\xC3\xA9", nullptr},
  };
  for (const auto& c : cases) {
    auto r = read_value(c.given, c.column);
    if (c.error) {
      ASSERT_FALSE(r) << c.name;
      // Refusals are the client's fault, so each carries status 400 besides its text.
      EXPECT_EQ(r.error().status, 400) << c.name;
      EXPECT_EQ(error_message(r.error()), c.error) << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << error_message(r.error());
      EXPECT_EQ(*r, c.stored) << c.name;
    }
  }
}

TEST(Columns, RequiredMembersAndFallbacksOnInsert) {
  // One column is required, one has a fallback and one has neither, which covers the ways an
  // absent member is treated.
  constexpr Column TABLE[] = {{.name = "name", .required = true, .trim = Trim::strip},
                              {.name = "count", .type = ColType::integer, .fallback = "3"},
                              {.name = "note"}};
  EXPECT_EQ(error_message(read_columns(Json::object(), TABLE, Absent::fallback).error()), "name is required");
  // Trimming comes before the required check: two spaces become an empty string, which counts as
  // missing.
  EXPECT_EQ(error_message(read_columns(Json{{"name", "  "}}, TABLE, Absent::fallback).error()), "name is required");
  auto row = read_columns(Json{{"name", " a "}, {"other", 1}}, TABLE, Absent::fallback);
  ASSERT_TRUE(row);
  // The absent note is left out of the row and not written as null, whereas count appears through
  // its fallback.
  EXPECT_EQ(row->names(), Json({"name", "count"}));  // members not in the table are left alone
  // The fallback is declared as text and read by the column's type, so "3" arrives as the number
  // 3.
  EXPECT_EQ(*row->find("count"), 3);
  // Without Absent::fallback, absent members are skipped: the required name is not demanded and
  // count is not reset to 3. A partial update therefore touches only what was sent.
  auto update = read_columns(Json{{"note", "n"}}, TABLE);
  ASSERT_TRUE(update);
  EXPECT_EQ(update->names(), Json({"note"}));
}

TEST(Sql, BuiltFromFixedNamesWithBoundValues) {
  Db db(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  // "order" is an SQL keyword, so the builders have to quote the bare column name they are given
  // below.
  db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, \"order\" INTEGER)");
  ColumnValues row;
  // The value would end the statement if it were pasted into the SQL; bound as a parameter it is
  // stored as plain text.
  row.set("name", "a'); DROP TABLE t; --");
  row.set("order", 1);
  EXPECT_EQ(insert_row(db, "t", row), 1);
  // The same object is filled again for a second row, so set has to replace the earlier value.
  row.set("name", "b");
  row.set("order", 2);
  insert_row(db, "t", row);
  ColumnValues change;
  change.set("order", 9);
  EXPECT_EQ(update_rows(db, "t", change, Where().add("name = ?", "b")), 1);
  EXPECT_EQ(update_rows(db, "t", ColumnValues(), Where()), 0);  // nothing to set: nothing sent
  Where w;
  // Both rows match: the first has order 1 and the second was just changed to 9. Finding the first
  // by its odd name also shows that it was stored unchanged and the table still exists.
  w.add_in("name", {"a'); DROP TABLE t; --", "b"}).add_if("\"order\" >= ?", std::optional<int64_t>(1));
  EXPECT_EQ(select_rows(db, "SELECT name, \"order\" FROM t", w, "ORDER BY id").size(), 2u);
  EXPECT_EQ(select_rows(db, "SELECT name FROM t", Where().add_in("name", {})).size(), 0u);  // an empty list matches nothing
  EXPECT_EQ(query_value(db, "SELECT \"order\" FROM t WHERE name = 'b'"), 9);
}

// SQLite gives every constraint failure the same primary code, so only the extended code separates
// UNIQUE from NOT NULL.
TEST(Sql, UniqueViolationsAreToldByResultCode) {
  Db db(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT UNIQUE, n INTEGER NOT NULL)");
  db.exec("INSERT INTO t (name, n) VALUES ('a', 1)");
  try {
    db.exec("INSERT INTO t (name, n) VALUES ('a', 1)");
    // Reached only if the insert did not throw; without it a missing exception would pass
    // unnoticed.
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_TRUE(is_unique_violation(e));
    EXPECT_EQ(unique_violation_columns(e), "t.name");
  }
  try {
    // The name is new, so the missing n is the one constraint this row breaks.
    db.exec("INSERT INTO t (name) VALUES ('b')");
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_FALSE(is_unique_violation(e));  // NOT NULL is another constraint
  }
}

}  // namespace
}  // namespace kav
