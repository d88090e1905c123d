/*
 * Turns loosely typed JSON into values that fit a column table, along two separate paths. The 400
 * path runs from read_columns through read_value to typed and stops at the first refusal. The 422
 * path runs from check_body or check_query through check_fields to check_value, gathers one entry
 * per failing column and rewrites accepted values in place. Both paths share the whole-number
 * helpers and the '|' separated choice lists, but they accept different spellings for the same
 * column type, so a change to one does not carry over to the other.
 */
#include "runtime/columns.hpp"

#include <algorithm>
#include <cmath>

#include "common/numbers.hpp"
#include "common/text.hpp"

namespace kav {
namespace {

// The bound sits just under 2^63 (about 9.223e18), because casting a double beyond the int64 range
// is undefined behaviour. 3.0 gives 3, while 3.5, NaN and 1e19 give nullopt.
std::optional<int64_t> whole_float(double d) {
  if (!std::isfinite(d) || d != std::trunc(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
  return static_cast<int64_t>(d);
}

// The unsigned test has to come first: the JSON library also answers true to is_number_integer for
// unsigned values, and 9223372036854775808 would then wrap to a negative number instead of being
// refused.
std::optional<int64_t> exact_integer(const Json& v) {
  if (v.is_number_unsigned()) {
    if (v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(v.get<uint64_t>());
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

std::vector<std::string> choice_list(std::string_view choices) { return split(choices, '|'); }

std::string name_of(const Column& c) { return std::string(c.name); }

// ---- 400 style ----

Result<Json> typed(const Json& v, const Column& c) {
  const std::string n = name_of(c);
  // Null does not get this far, as read_value settles it first. Each case returns the value in the
  // form to be stored, or a 400 naming the column.
  switch (c.type) {
    case ColType::text:
      if (v.is_string()) return v;
      return fail(400, n + " must be a string");
    case ColType::text_any:
      if (v.is_string()) return v;
      if (v.is_number_integer() || v.is_number_unsigned()) return Json(v.dump());
      if (v.is_number_float()) return Json(format_float(v.get<double>()));
      return fail(400, n + " must be a string");
    case ColType::integer:
      // A float is refused here even when it is whole: 3.0 passes for integer_any below but not
      // for integer.
      if (auto i = exact_integer(v)) return Json(*i);
      return fail(400, n + " must be an integer");
    case ColType::integer_any:
      if (auto i = exact_integer(v)) return Json(*i);
      if (v.is_number_float())
        if (auto i = whole_float(v.get<double>())) return Json(*i);
      if (v.is_string())
        if (auto i = parse_int(v.get<std::string>())) return Json(*i);
      return fail(400, n + " must be an integer");
    case ColType::number:
      if (v.is_number()) return v;
      if (v.is_string()) {
        // Integer text is tried before float text so that "42" is stored as the integer 42 and
        // falls under the min and max test in read_value. "4.5" becomes a double, and text that
        // parses to infinity or NaN is refused.
        if (auto i = parse_int(v.get<std::string>())) return Json(*i);
        if (auto d = parse_float(v.get<std::string>()); d && std::isfinite(*d)) return Json(*d);
      }
      return fail(400, n + " must be a number");
    case ColType::boolean:
      if (v.is_boolean()) return v;
      return fail(400, n + " must be a boolean");
    case ColType::flag:
      if (v.is_boolean()) return Json(v.get<bool>() ? 1 : 0);
      if (auto i = exact_integer(v); i && (*i == 0 || *i == 1)) return Json(*i);
      return fail(400, n + " must be 0 or 1");
    case ColType::flag_any:
      if (v.is_boolean()) return Json(v.get<bool>() ? 1 : 0);
      // An unsigned value above the int64 range wraps in this conversion, but a non-zero 64-bit
      // value stays non-zero, so the result is still 1.
      if (v.is_number_integer() || v.is_number_unsigned()) return Json(v.get<int64_t>() != 0 ? 1 : 0);
      if (v.is_string())
        if (auto i = parse_int(v.get<std::string>())) return Json(*i != 0 ? 1 : 0);
      return fail(400, n + " must be 0 or 1");
    case ColType::object:
      if (v.is_object()) return v;
      return fail(400, n + " must be an object");
    case ColType::array:
      if (v.is_array()) return v;
      return fail(400, n + " must be a list");
    case ColType::any: return v;
  }
  // Each enumerator returns above, so only a value outside the enum comes here.
  return v;
}

// The column must have a fallback, since a std::string cannot be built from a null pointer;
// read_columns tests for that. "8080" on an integer column gives the number 8080, and text that
// does not parse for its type is returned as a string. The result skips read_value, so the table's
// own text has to respect the column's limits and choices.
Json fallback_value(const Column& c) {
  const std::string text = c.fallback;
  switch (c.type) {
    case ColType::integer:
    case ColType::integer_any:
    case ColType::flag:
    case ColType::flag_any:
      if (auto i = parse_int(text)) return *i;
      break;
    case ColType::number:
      if (auto d = parse_float(text)) return *d;
      break;
    case ColType::boolean: return text == "true";
    case ColType::object:
    case ColType::array:
    case ColType::any:
      if (auto j = parse_json(text)) return *j;
      break;
    default: break;
  }
  return text;
}

// ---- 422 style ----

struct Problem {
  // A view is enough because the check functions below fill it with string literals, which outlive
  // the Problem.
  std::string_view type;
  std::string msg;
  // Null means there is nothing to add, and field_error then leaves "ctx" out of the entry.
  Json ctx = nullptr;
};
using Outcome = std::optional<Problem>;  // nullopt: the value is fine (possibly normalised)

// Works on a separate n and assigns v only after both limits have passed, so a refused value stays
// as it arrived. With min 1 and max 65535, "80" becomes the number 80 and "70000" yields
// less_than_equal with ctx {"le": 65535}.
Outcome check_integer(Json& v, const Column& c) {
  std::optional<int64_t> n;
  if (v.is_number_integer() || v.is_number_unsigned()) {
    n = exact_integer(v);
    if (!n) return Problem{"int_type", "Input should be a valid integer"};
  } else if (v.is_number_float()) {
    n = whole_float(v.get<double>());
    if (!n) return Problem{"int_from_float", "Input should be a valid integer, got a number with a fractional part"};
  } else if (v.is_string()) {
    n = parse_int(v.get<std::string>());
    if (!n) return Problem{"int_parsing", "Input should be a valid integer, unable to parse string as an integer"};
  } else {
    return Problem{"int_type", "Input should be a valid integer"};
  }
  if (*n < c.min)
    return Problem{"greater_than_equal", "Input should be greater than or equal to " + std::to_string(c.min),
                   Json{{"ge", c.min}}};
  if (*n > c.max)
    return Problem{"less_than_equal", "Input should be less than or equal to " + std::to_string(c.max),
                   Json{{"le", c.max}}};
  v = *n;
  return std::nullopt;
}

// Accepted text becomes a double, so "42" turns into 42.0 here, where the 400 path would store an
// integer. The column is not passed in, so its min and max play no part.
Outcome check_number(Json& v) {
  if (v.is_number()) return std::nullopt;
  if (v.is_string()) {
    if (auto d = parse_float(v.get<std::string>())) {
      v = *d;
      return std::nullopt;
    }
    return Problem{"float_parsing", "Input should be a valid number, unable to parse string as a number"};
  }
  return Problem{"float_type", "Input should be a valid number"};
}

// Serves the flag types too, so on this path a flag ends up as JSON true or false rather than 1 or
// 0.
Outcome check_boolean(Json& v) {
  if (v.is_boolean()) return std::nullopt;
  // The integer test guards the comparison, because the JSON library finds 1.0 equal to 1. With
  // it, the float 1.0 is refused as bool_type.
  if ((v.is_number_integer() || v.is_number_unsigned()) && (v == 0 || v == 1)) {
    v = v == 1;
    return std::nullopt;
  }
  if (v.is_string()) {
    // Trimming and lowering come before the word lists, so " Yes " matches "yes".
    const std::string s = ascii_lower(trim_ascii(v.get<std::string>()));
    for (const char* t : {"1", "on", "t", "true", "y", "yes"})
      if (s == t) {
        v = true;
        return std::nullopt;
      }
    for (const char* t : {"0", "off", "f", "false", "n", "no"})
      if (s == t) {
        v = false;
        return std::nullopt;
      }
    return Problem{"bool_parsing", "Input should be a valid boolean, unable to interpret input"};
  }
  return Problem{"bool_type", "Input should be a valid boolean"};
}

Outcome check_string(Json& v, const Column& c) {
  if (!v.is_string()) return Problem{"string_type", "Input should be a valid string"};
  // The largest size_t stands for no limit and saves counting code points on unlimited columns.
  if (c.max_length != std::numeric_limits<size_t>::max() && cp_length(v.get<std::string>()) > c.max_length)
    return Problem{"string_too_long", "String should have at most " + std::to_string(c.max_length) + " characters",
                   Json{{"max_length", c.max_length}}};
  if (!c.choices.empty()) {
    const auto options = choice_list(c.choices);
    if (std::find(options.begin(), options.end(), v.get<std::string>()) == options.end()) {
      std::string expected;
      // The last option is joined with "or" and the others with commas: "a|b|c" reads 'a', 'b' or
      // 'c'. A single option gets no separator, since the first position is tested before the
      // last.
      for (size_t i = 0; i < options.size(); ++i)
        expected += (i == 0 ? "" : i + 1 == options.size() ? " or " : ", ") + ("'" + options[i] + "'");
      return Problem{"enum", "Input should be " + expected, Json{{"expected", expected}}};
    }
  }
  return std::nullopt;
}

Outcome check_value(Json& v, const Column& c) {
  switch (c.type) {
    case ColType::text:
    // On this path text_any is no wider than text: a JSON number is refused, not turned into its
    // text.
    case ColType::text_any: return check_string(v, c);
    case ColType::integer:
    case ColType::integer_any: return check_integer(v, c);
    case ColType::number: return check_number(v);
    case ColType::boolean:
    case ColType::flag:
    case ColType::flag_any: return check_boolean(v);
    case ColType::object:
      if (!v.is_object()) return Problem{"dict_type", "Input should be a valid dictionary"};
      return std::nullopt;
    case ColType::array:
      if (!v.is_array()) return Problem{"list_type", "Input should be a valid list"};
      return std::nullopt;
    case ColType::any: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

// Replacing an existing name keeps its position, so names() and items() stay in the order of first
// insertion and hold no duplicates.
void ColumnValues::set(std::string_view name, Json value) {
  for (auto& [k, v] : values_)
    if (k == name) {
      v = std::move(value);
      return;
    }
  values_.emplace_back(std::string(name), std::move(value));
}

bool ColumnValues::has(std::string_view name) const { return find(name) != nullptr; }

// The pointer leads into the vector, so a later set() that adds a name can invalidate it.
const Json* ColumnValues::find(std::string_view name) const {
  for (const auto& [k, v] : values_)
    if (k == name) return &v;
  return nullptr;
}

Json ColumnValues::names() const {
  Json out = Json::array();
  for (const auto& [k, v] : values_) out.push_back(k);
  return out;
}

std::string text_member(const Json& body, std::string_view key) {
  if (!body.is_object()) return "";
  const auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

Result<Json> read_value(const Json& value, const Column& c) {
  const std::string n = name_of(c);
  if (value.is_null()) {
    if (!c.nullable) return fail(400, n + " cannot be null");
    return Json(nullptr);
  }
  auto v = typed(value, c);
  if (!v) return v;
  // Only a truly empty string becomes null here; a string of spaces is kept as given.
  if (v->is_string() && c.trim == Trim::empty_null && v->get_ref<const std::string&>().empty()) return Json(nullptr);
  // Stripping comes before the length and choice tests, so surrounding white space neither counts
  // towards max_length nor spoils a match.
  if (v->is_string() && (c.trim == Trim::strip || c.trim == Trim::strip_null)) {
    std::string s = strip(v->get<std::string>());
    // Returning here skips the choice test, which would refuse an empty string. read_columns still
    // turns down the resulting null for a required column.
    if (s.empty() && c.trim == Trim::strip_null) return Json(nullptr);
    *v = std::move(s);
  }
  // This looks at the value, not the column type, so whole numbers are range checked wherever they
  // come from, while a double passes without a limit test.
  if (v->is_number_integer()) {
    const int64_t i = v->get<int64_t>();
    if (i < c.min) return fail(400, n + " must be >= " + std::to_string(c.min));
    if (i > c.max) return fail(400, n + " must be <= " + std::to_string(c.max));
  }
  if (v->is_string()) {
    if (c.max_length != std::numeric_limits<size_t>::max() && cp_length(v->get<std::string>()) > c.max_length)
      return fail(400, n + " must be at most " + std::to_string(c.max_length) + " characters");
    if (!c.choices.empty()) {
      const auto options = choice_list(c.choices);
      if (std::find(options.begin(), options.end(), v->get<std::string>()) == options.end())
        return fail(400, n + " must be one of: " + join(options, ", "));
    }
  }
  return v;
}

Result<ColumnValues> read_columns(const Json& body, std::span<const Column> columns, Absent absent) {
  ColumnValues out;
  for (const Column& c : columns) {
    const auto it = body.is_object() ? body.find(c.name) : body.end();
    // A body that is not an object counts as one with no members: Absent::skip yields an empty
    // result, and Absent::fallback refuses at the first required column.
    if (!body.is_object() || it == body.end()) {
      if (absent == Absent::skip) continue;
      if (c.required) return fail(400, name_of(c) + " is required");
      // Without a fallback the column is left out of the result altogether, which is not the same
      // as a stored null.
      if (c.fallback) out.set(c.name, fallback_value(c));
      continue;
    }
    auto v = read_value(*it, c);
    if (!v) return std::unexpected(v.error());
    // Tested on the trimmed value, so "  " in a required column with Trim::strip is refused. It
    // applies to updates as well: a required member may be left out there, but not blanked.
    if (c.required && (v->is_null() || (v->is_string() && v->get_ref<const std::string&>().empty())))
      return fail(400, name_of(c) + " is required");
    out.set(c.name, std::move(*v));
  }
  return out;
}

Json field_error(Json loc, std::string_view type, std::string_view msg, Json ctx) {
  Json e{{"type", type}, {"loc", std::move(loc)}, {"msg", msg}};
  if (!ctx.is_null()) e["ctx"] = std::move(ctx);
  return e;
}

// `values` must be an object. Assigning through the iterator changes a member's value without
// adding keys, so a caller sees the normalised values in the same object, even when other columns
// produced errors.
Json check_fields(Json& values, std::span<const Column> columns, std::string_view location) {
  Json errors = Json::array();
  for (const Column& c : columns) {
    const std::string name = name_of(c);
    auto it = values.find(name);
    if (it == values.end()) {
      if (c.required) errors.push_back(field_error(Json::array({location, name}), "missing", "Field required"));
      continue;
    }
    // A null that is not let through here goes on to check_value, where a text column, for
    // example, reports it as string_type.
    if (it->is_null() && c.nullable && !c.required) continue;
    if (auto p = check_value(*it, c)) errors.push_back(field_error(Json::array({location, name}), p->type, p->msg, p->ctx));
  }
  return errors;
}

Json check_body(std::string_view body, Json& out, std::span<const Column> columns) {
  // Reset first so that the early refusals below leave an empty object. Once parsing has
  // succeeded, `out` is filled even if errors are returned, so the list has to be looked at before
  // `out` is used.
  out = Json::object();
  if (trim_ascii(body).empty()) {
    // A blank body gives a single entry for the body as a whole, however many columns are
    // required. If none is, it passes as an empty object.
    for (const Column& c : columns)
      if (c.required) return Json::array({field_error(Json::array({"body"}), "missing", "Field required")});
    return Json::array();
  }
  auto parsed = parse_json(body);
  if (!parsed) return Json::array({field_error(Json::array({"body"}), "json_invalid", "JSON decode error")});
  if (!parsed->is_object())
    return Json::array({field_error(Json::array({"body"}), "model_attributes_type",
                                    "Input should be a valid dictionary or object to extract fields from")});
  out = std::move(*parsed);
  return check_fields(out, columns, "body");
}

Json check_query(const std::vector<std::pair<std::string, std::string>>& query, Json& out,
                 std::span<const Column> columns) {
  out = Json::object();
  for (const Column& c : columns)
    for (const auto& [k, v] : query)
      if (k == c.name) {
        // The value goes in as text and check_fields converts it, so port=80 becomes the number 80
        // on an integer column. The break makes the first of several equal keys count.
        out[k] = v;
        break;
      }
  return check_fields(out, columns, "query");
}

http::Response validation_reply(const Json& errors) { return http::json_reply(Json{{"detail", errors}}, 422); }

}  // namespace kav
