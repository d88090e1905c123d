#pragma once
// JSON value type and the writers whose text must match what our clients and
// stored files already expect: indented output for the CLI, one-line error
// bodies, sorted-key bodies for ETags, and floats written in their shortest
// round-trip form ("1.0", "0.1", "1e-05", "1e+16").
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace kav {

// Objects keep insertion order: replies list their members in a fixed order.
using Json = nlohmann::ordered_json;

struct JsonStyle {
  int indent = -1;               // < 0: one line
  bool ensure_ascii = true;      // non-ASCII as \uXXXX (UTF-16 units)
  bool sort_keys = false;
  const char* item_sep = ", ";   // between items on one line
  const char* key_sep = ": ";
};

std::string dump_json(const Json& value, const JsonStyle& style);

// indent 2, ASCII only: what `kav` prints on success.
std::string dump_pretty(const Json& value);
// one line with ", " and ": ": error bodies and single-line documents.
std::string dump_line(const Json& value);
// one line, keys sorted, ASCII only: the text an ETag is computed over.
std::string dump_sorted(const Json& value);
// compact (",", ":") with UTF-8 kept: files such as context.json.
std::string dump_compact(const Json& value);

// Shortest round-trip text of a double as Python's repr writes it.
std::string format_float(double v);

// How deeply arrays and objects may nest in any text we parse. Copying,
// writing and freeing a value recurse once per level, so a deeper document
// (a request body of 100,000 brackets) would exhaust a thread's stack.
inline constexpr size_t MAX_JSON_DEPTH = 512;

// Whether the text's brackets nest no deeper than `limit` (strings skipped);
// cheap, and run before anything parses or walks the text.
bool json_nesting_within(std::string_view text, size_t limit = MAX_JSON_DEPTH);

// Parses JSON text; nullopt when it is not valid JSON or nests deeper than MAX_JSON_DEPTH.
std::optional<Json> parse_json(std::string_view text);
// The same, with the parser's message in `error` when the text is not JSON.
std::optional<Json> parse_json(std::string_view text, std::string& error);

// The text Python's repr() gives for a value (strings quoted and escaped the
// way repr() does, lists as [..], objects as {..}, None/True/False): some of
// our error messages embed lists and mappings in that form.
std::string py_repr(const Json& value);

// Reads a member as a string when present and a string, else the fallback.
std::string json_str(const Json& obj, std::string_view key, std::string_view fallback = "");

// A JSON integer, or a string holding one (ids arrive both ways); else nullopt.
std::optional<int64_t> json_int(const Json& v);

// Truth as our callers' JSON means it: null, false, 0, "", [] and {} are false.
bool truthy(const Json& v);

}  // namespace kav
