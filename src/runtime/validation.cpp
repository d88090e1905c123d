/*
 * Checks JSON values against declared fields and rewrites accepted ones to the declared type in
 * place. check_body and check_query first build an object from their input, then check_fields runs
 * check_value on each declared member and gathers the complaints as an array. An empty array means
 * success, and validation_reply wraps a filled one as a 422.
 */
#include "runtime/validation.hpp"

#include <algorithm>
#include <cmath>

#include "common/numbers.hpp"
#include "common/text.hpp"

namespace kav::http {
namespace {

// A complaint about one value, without its location, which check_fields adds. A null ctx is left
// out of the reply.
struct Problem {
  std::string_view type;
  std::string msg;
  Json ctx = nullptr;
};

using Outcome = std::optional<Problem>;  // nullopt: the value is fine (possibly normalised)

// Brings each accepted form to int64_t first, so one pair of range checks serves them all. The
// value is written back only at the end, so a refused one stays as it came.
Outcome check_integer(Json& v, const Field& f) {
  std::optional<int64_t> n;
  if (v.is_number_integer() || v.is_number_unsigned()) {
    // An unsigned value above INT64_MAX would turn negative in the conversion below, so it is
    // refused first.
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
      return Problem{"int_type", "Input should be a valid integer"};
    n = v.get<int64_t>();
  } else if (v.is_number_float()) {
    const double d = v.get<double>();
    // The limit 9.2e18 lies just below 2^63 (about 9.223e18), which keeps the cast in range. 3.0
    // passes as 3, while 3.5, NaN and infinity are refused.
    if (!std::isfinite(d) || d != std::floor(d) || std::fabs(d) > 9.2e18)
      return Problem{"int_from_float", "Input should be a valid integer, got a number with a fractional part"};
    n = static_cast<int64_t>(d);
  } else if (v.is_string()) {
    n = parse_int(v.get<std::string>());
    if (!n) return Problem{"int_parsing", "Input should be a valid integer, unable to parse string as an integer"};
  } else {
    return Problem{"int_type", "Input should be a valid integer"};
  }
  if (*n < f.min)
    return Problem{"greater_than_equal", "Input should be greater than or equal to " + std::to_string(f.min),
                   Json{{"ge", f.min}}};
  if (*n > f.max)
    return Problem{"less_than_equal", "Input should be less than or equal to " + std::to_string(f.max),
                   Json{{"le", f.max}}};
  v = *n;
  return std::nullopt;
}

Outcome check_number(Json& v) {
  // Numbers stay as they are, so an integer is not turned into a float. The min and max of a Field
  // are not consulted for this type.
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

Outcome check_boolean(Json& v) {
  if (v.is_boolean()) return std::nullopt;
  // Only the integers 0 and 1 count as booleans; 1.0 is a float and ends in bool_type.
  if ((v.is_number_integer() || v.is_number_unsigned()) && (v == 0 || v == 1)) {
    v = v == 1;
    return std::nullopt;
  }
  if (v.is_string()) {
    // Case and surrounding blanks do not matter, so " Yes " becomes true.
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

Outcome check_value(Json& v, const Field& f) {
  switch (f.type) {
    case FieldType::string: {
      if (!v.is_string()) return Problem{"string_type", "Input should be a valid string"};
      // Without a declared limit the code points are not counted at all.
      if (f.max_length != std::numeric_limits<size_t>::max() && cp_length(v.get<std::string>()) > f.max_length)
        return Problem{"string_too_long", "String should have at most " + std::to_string(f.max_length) + " characters",
                       Json{{"max_length", f.max_length}}};
      if (!f.choices.empty()) {
        const auto options = split(f.choices, '|');
        if (std::find(options.begin(), options.end(), v.get<std::string>()) == options.end()) {
          std::string expected;
          // Joins the choices as prose: "a|b|c" gives 'a', 'b' or 'c', and "a|b" gives 'a' or 'b'.
          for (size_t i = 0; i < options.size(); ++i)
            expected += (i == 0 ? "" : i + 1 == options.size() ? " or " : ", ") + ("'" + options[i] + "'");
          return Problem{"enum", "Input should be " + expected, Json{{"expected", expected}}};
        }
      }
      return std::nullopt;
    }
    case FieldType::integer: return check_integer(v, f);
    case FieldType::number: return check_number(v);
    case FieldType::boolean: return check_boolean(v);
    case FieldType::object:
      if (!v.is_object()) return Problem{"dict_type", "Input should be a valid dictionary"};
      return std::nullopt;
    case FieldType::array:
      if (!v.is_array()) return Problem{"list_type", "Input should be a valid list"};
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

Json field_error(Json loc, std::string_view type, std::string_view msg, Json ctx) {
  Json e{{"type", type}, {"loc", std::move(loc)}, {"msg", msg}};
  if (!ctx.is_null()) e["ctx"] = std::move(ctx);
  return e;
}

Json check_fields(Json& values, std::span<const Field> fields, std::string_view location) {
  Json errors = Json::array();
  for (const Field& f : fields) {
    const std::string name(f.name);
    auto it = values.find(name);
    if (it == values.end()) {
      if (f.required) errors.push_back(field_error(Json::array({location, name}), "missing", "Field required"));
      continue;
    }
    // Only an optional, nullable field keeps a null. In other fields the null goes on to
    // check_value and is refused with the error of the declared type.
    if (it->is_null() && f.nullable && !f.required) continue;
    if (auto p = check_value(*it, f)) errors.push_back(field_error(Json::array({location, name}), p->type, p->msg, p->ctx));
  }
  return errors;
}

Json check_body(std::string_view body, Json& out, std::span<const Field> fields) {
  out = Json::object();
  if (trim_ascii(body).empty()) {
    // An empty body gives a single error located at the body itself, however many fields are
    // required. With none required it counts as an empty object.
    for (const Field& f : fields)
      if (f.required) return Json::array({field_error(Json::array({"body"}), "missing", "Field required")});
    return Json::array();
  }
  auto parsed = parse_json(body);
  if (!parsed) return Json::array({field_error(Json::array({"body"}), "json_invalid", "JSON decode error")});
  if (!parsed->is_object())
    return Json::array({field_error(Json::array({"body"}), "model_attributes_type",
                                    "Input should be a valid dictionary or object to extract fields from")});
  // The object is handed over before its fields are checked, so after field errors it holds a mix
  // of normalised and raw values. Use it only when the returned array is empty.
  out = std::move(*parsed);
  return check_fields(out, fields, "body");
}

Json check_query(const std::vector<std::pair<std::string, std::string>>& query, Json& out,
                 std::span<const Field> fields) {
  out = Json::object();
  for (const Field& f : fields)
    for (const auto& [k, v] : query)
      if (k == f.name) {
        // The first match wins, so a=1&a=2 yields 1, and undeclared names never reach the result.
        // Values enter as strings, which check_fields then converts; object and array fields
        // cannot be met this way.
        out[k] = v;
        break;
      }
  return check_fields(out, fields, "query");
}

Response validation_reply(const Json& errors) { return json_reply(Json{{"detail", errors}}, 422); }

}  // namespace kav::http
