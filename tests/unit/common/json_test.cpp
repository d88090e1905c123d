/*
 * Pins the exact text that the JSON writers and the Python-style printer produce, and what the
 * parser accepts. The writers differ in spacing, member order and treatment of non-ASCII text, so
 * their results are compared as whole strings.
 */
#include <gtest/gtest.h>

#include "common/json.hpp"

namespace kav {
namespace {

TEST(JsonWriter, FloatsPrintAsTheirShortestRoundTripForm) {
  // 0.0001 is still written in full while 1e-5 becomes 1e-05, and at the upper end 1e16 gets an
  // exponent. Whole values keep their .0 and negative zero keeps its sign.
  const std::pair<double, const char*> cases[] = {
      {1.0, "1.0"},       {0.1, "0.1"},          {-2.5, "-2.5"},       {1e16, "1e+16"},
      {1.5e16, "1.5e+16"}, {123456789012345.0, "123456789012345.0"}, {1e-5, "1e-05"},
      {0.0001, "0.0001"}, {1.25e-7, "1.25e-07"}, {0.0, "0.0"},         {-0.0, "-0.0"},
      {100.0, "100.0"},   {33.33, "33.33"},      {1e300, "1e+300"},    {2.0 / 3.0, "0.6666666666666666"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(format_float(v), want) << v;
}

TEST(JsonWriter, PrettyFormIsIndentedAndAsciiOnly) {
  Json j = Json::object();
  // The emoji is U+1F600. Less 0x10000 that leaves 0xF600, whose upper and lower ten bits give
  // d83d and de00.
  j["name"] = "caf\xC3\xA9 \xF0\x9F\x98\x80";  // é and an emoji (surrogate pair)
  j["list"] = Json::array({1, 2.0, nullptr, true});
  j["empty"] = Json::object();
  j["none"] = Json::array();
  EXPECT_EQ(dump_pretty(j),
            "{\n"
            "  \"name\": \"caf\\u00e9 \\ud83d\\ude00\",\n"
            "  \"list\": [\n"
            "    1,\n"
            "    2.0,\n"
            "    null,\n"
            "    true\n"
            "  ],\n"
            "  \"empty\": {},\n"
            "  \"none\": []\n"
            "}");
}

TEST(JsonWriter, LineAndSortedForms) {
  Json j = Json::object();
  j["b"] = "x\n\"y\"\x01";
  j["a"] = Json::array({1, "\xC3\xA9"});
  EXPECT_EQ(dump_line(j), "{\"b\": \"x\\n\\\"y\\\"\\u0001\", \"a\": [1, \"\\u00e9\"]}");
  EXPECT_EQ(dump_sorted(j), "{\"a\": [1, \"\\u00e9\"], \"b\": \"x\\n\\\"y\\\"\\u0001\"}");
  // Of the three forms here, the compact one leaves é as raw UTF-8, and the sorted one reorders
  // the members.
  EXPECT_EQ(dump_compact(j), "{\"b\":\"x\\n\\\"y\\\"\\u0001\",\"a\":[1,\"\xC3\xA9\"]}");
}

TEST(JsonWriter, InvalidUtf8IsReplacedNotThrown) {
  // The byte 0xFF cannot occur in UTF-8. It becomes U+FFFD and the text around it survives.
  Json j = std::string("ok\xFFz");
  EXPECT_EQ(dump_line(j), "\"ok\\ufffdz\"");
}

TEST(PyRepr, QuotesAndEscapesAsPythonDoes) {
  // Single quotes are the default. Double quotes are used when the text holds a single quote but
  // no double one; with both present, the single quote is escaped.
  const std::pair<Json, const char*> cases[] = {
      {"plain", "'plain'"},
      {"it's", "\"it's\""},
      {"both ' and \"", "'both \\' and \"'"},
      {"tab\tnew\nline\\", "'tab\\tnew\\nline\\\\'"},
      {"caf\xC3\xA9\x01", "'caf\xC3\xA9\\x01'"},
      {Json::array({"a", 1, 2.5, nullptr, true}), "['a', 1, 2.5, None, True]"},
      {Json{{"k", "missing 'x'"}, {"n", Json::array()}}, "{'k': \"missing 'x'\", 'n': []}"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(py_repr(v), want) << dump_line(v);
}

TEST(JsonParse, RejectsGarbageAndKeepsMemberOrder) {
  // Broken or empty text gives an empty result instead of an exception.
  EXPECT_FALSE(parse_json("{nope").has_value());
  EXPECT_FALSE(parse_json("").has_value());
  auto j = parse_json(R"({"z": 1, "a": [1.5, "x"]})");
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(dump_line(*j), R"({"z": 1, "a": [1.5, "x"]})");
}

}  // namespace
}  // namespace kav
