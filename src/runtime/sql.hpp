#pragma once
// SQL built from fixed names with bound values only. Table names come from
// the code, column names from column tables (columns.hpp) or other fixed
// lists; every value travels as a bound parameter, never inside the text.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/columns.hpp"
#include "runtime/db.hpp"

namespace kav {

// "?, ?, ?" for n values.
std::string placeholders(size_t n);

// A WHERE clause grown one fixed condition at a time.
class Where {
 public:
  Where() = default;
  // `clause` is fixed SQL with one "?" per value.
  Where& add(std::string clause, Json value);
  Where& add(std::string clause, Params values);
  // Only when the value is present.
  Where& add_if(std::string clause, const std::optional<std::string>& value);
  Where& add_if(std::string clause, const std::optional<int64_t>& value);
  // "column IN (?, ?, ...)"; an empty list matches nothing.
  Where& add_in(std::string_view column, const Params& values);
  // " WHERE a AND b", or "".
  std::string sql() const;
  const Params& params() const { return params_; }
  bool empty() const { return clauses_.empty(); }

 private:
  std::vector<std::string> clauses_;
  Params params_;
};

// INSERT INTO table (a, b) VALUES (?, ?): the number of rows inserted. `verb`
// may be "INSERT OR IGNORE" or "INSERT OR REPLACE".
int insert_row(Db& db, std::string_view table, const ColumnValues& values, std::string_view verb = "INSERT");

// UPDATE table SET a = ?, b = ? WHERE ...: the number of rows changed (0 and
// nothing sent when there is nothing to set).
int update_rows(Db& db, std::string_view table, const ColumnValues& values, const Where& where);

// Rows of `select` (fixed text up to its WHERE) filtered by `where`, then `tail` (ORDER BY ...).
Json select_rows(Db& db, std::string_view select, const Where& where, std::string_view tail = {});

}  // namespace kav
