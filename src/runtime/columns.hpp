#pragma once
// Column tables: the one description of the members a request body (or query
// string) may carry, used to read and check them and to build the SQL that
// stores them. A table is static data:
//
//   constexpr Column PROJECT[] = {
//       {.name = "path"},
//       {.name = "port", .type = ColType::integer},
//       {.name = "worktree_isolation", .type = ColType::flag, .nullable = false},
//   };
//
// Two refusal styles exist, as the services' contracts differ:
//   read_columns    the first bad member answers 400 {"error": "port must be an integer"};
//   check_body/...  every bad member at once, 422 {"detail": [{"type", "loc", "msg"}, ...]},
//                   never echoing the input (it may be a password).
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "runtime/error.hpp"
#include "runtime/http_types.hpp"

namespace kav {

enum class ColType : uint8_t {
  text,         // strings only
  text_any,     // strings; a number is stored as its text
  integer,      // whole numbers (the 422 style also takes whole floats and digit text)
  integer_any,  // whole numbers, whole floats and integer text
  number,       // numbers and numeric text
  boolean,      // true/false (the 422 style also takes the usual words)
  flag,         // 0/1 or true/false, stored as 0/1
  flag_any,     // booleans, integers and integer text; anything non-zero is 1
  object,
  array,
  any,
};

enum class Trim : uint8_t {
  none,
  strip,       // surrounding white space removed
  strip_null,  // the same, and nothing left is stored as null
  empty_null,  // kept as given, but an empty string is stored as null
};

struct Column {
  std::string_view name;  // body member and column name: only these names reach SQL
  ColType type = ColType::text;
  bool required = false;
  bool nullable = true;  // an explicit null is accepted (and kept)
  int64_t min = std::numeric_limits<int64_t>::min();       // integers
  int64_t max = std::numeric_limits<int64_t>::max();
  size_t max_length = std::numeric_limits<size_t>::max();  // strings, in code points
  std::string_view choices = {};                           // strings: "a|b|c" names every accepted value
  Trim trim = Trim::none;
  const char* fallback = nullptr;  // stored when the member is absent on insert (its text, typed by `type`)
};

// The members of a body that a column table names, read and checked, in the
// table's order.
class ColumnValues {
 public:
  void set(std::string_view name, Json value);
  bool has(std::string_view name) const;
  const Json* find(std::string_view name) const;
  bool empty() const { return values_.empty(); }
  size_t size() const { return values_.size(); }
  // The names in order, as a JSON array (the "updated" lists replies carry).
  Json names() const;
  const std::vector<std::pair<std::string, Json>>& items() const { return values_; }

 private:
  std::vector<std::pair<std::string, Json>> values_;
};

// A member that is a non-empty string, else "" (for required members that
// are checked together, with one message naming them all).
std::string text_member(const Json& body, std::string_view key);

// ---- the 400 style ----

// One value checked against its column: the value to store, or 400
// "{name} must be ..." / "{name} cannot be null".
Result<Json> read_value(const Json& value, const Column& column);

enum class Absent : uint8_t {
  skip,      // updates: only what the body carries
  fallback,  // inserts: required members must be there, others take their fallback
};
// The table's members found in `body` (an object), each checked.
Result<ColumnValues> read_columns(const Json& body, std::span<const Column> columns, Absent absent = Absent::skip);

// ---- the 422 style ----

// One entry of a 422 detail list.
Json field_error(Json loc, std::string_view type, std::string_view msg, Json ctx = nullptr);
// Checks and normalises `values` (an object) in place; returns the error
// entries (empty when all is well). Members not in the table are left alone.
Json check_fields(Json& values, std::span<const Column> columns, std::string_view location);
// A JSON request body against its table; `out` receives the object.
Json check_body(std::string_view body, Json& out, std::span<const Column> columns);
// The query string's first value per column, typed; `out` receives them.
Json check_query(const std::vector<std::pair<std::string, std::string>>& query, Json& out,
                 std::span<const Column> columns);
http::Response validation_reply(const Json& errors);

}  // namespace kav
