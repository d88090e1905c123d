/*
 * Covers the helpers for numbers, rounding, text, URLs and the clock, largely through tables of
 * input and expected result. In the parsing cases an empty optional means that the input must be
 * refused. The clock test changes shared state and has to put the real clock back.
 */
#include <gtest/gtest.h>

#include "common/clock.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "common/url.hpp"

namespace kav {
namespace {

TEST(ParseInt, AcceptsWhatIntAcceptsAndNothingElse) {
  // Blanks around the number, a sign, leading zeros and single underscores between digits pass. A
  // value one past the int64_t maximum is refused instead of wrapping.
  const std::pair<const char*, std::optional<int64_t>> cases[] = {
      {"12", 12},    {" 12 ", 12},   {"+7", 7},           {"-3", -3},       {"012", 12},
      {"1_000", 1000}, {"", {}},     {" ", {}},           {"1.0", {}},      {"1e3", {}},
      {"12a", {}},   {"_1", {}},     {"1__0", {}},        {"0x10", {}},     {"--1", {}},
      {"9223372036854775807", INT64_MAX}, {"9223372036854775808", {}}, {"-9223372036854775808", INT64_MIN},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_int(text), want) << "'" << text << "'";
}

TEST(ParseFloat, DecimalOnly) {
  EXPECT_EQ(parse_float("1.5"), 1.5);
  EXPECT_EQ(parse_float(" -2e3 "), -2000.0);
  EXPECT_FALSE(parse_float("0x1p3").has_value());
  EXPECT_FALSE(parse_float("1.5x").has_value());
  EXPECT_TRUE(std::isinf(*parse_float("inf")));
}

TEST(RoundHalfEven, MatchesPythonRound) {
  // Exact ties go to the even digit: 0.125 gives 0.12 and 0.375 gives 0.38. 2.675 is no tie, since
  // the nearest double lies just below it, so it becomes 2.67.
  const std::tuple<double, int, double> cases[] = {
      {2.5, 0, 2.0}, {3.5, 0, 4.0}, {0.125, 2, 0.12}, {0.375, 2, 0.38}, {2.675, 2, 2.67}, {66.666666, 1, 66.7},
      {-1.5, 0, -2.0}, {33.335, 2, 33.34},
  };
  for (const auto& [v, nd, want] : cases) EXPECT_DOUBLE_EQ(round_half_even(v, nd), want) << v << " " << nd;
}

TEST(Text, CodePointsAndUnicodeWhitespace) {
  // é takes two bytes but counts as one, hence 4 for a text of five bytes.
  EXPECT_EQ(cp_length("caf\xC3\xA9"), 4u);
  EXPECT_EQ(cp_slice("h\xC3\xA9llo", 1, 3), "\xC3\xA9ll");
  EXPECT_EQ(strip("\xC2\xA0 x y\t\xE3\x80\x80"), "x y");  // NBSP and ideographic space
  EXPECT_EQ(to_lower("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(to_upper("epic-1-s03"), "EPIC-1-S03");
  // The lead byte 0xC3 lacks its second byte here and becomes U+FFFD.
  EXPECT_EQ(sanitize_utf8("a\xC3"), "a\xEF\xBF\xBD");
}

TEST(Url, EncodingAndParsing) {
  // A space becomes %20 in a path segment but + in a query.
  EXPECT_EQ(encode_path_segment("a b/c%"), "a%20b%2Fc%25");
  EXPECT_EQ(encode_query({{"project", "a b"}, {"q", "x&y=z"}}), "project=a+b&q=x%26y%3Dz");
  EXPECT_EQ(percent_decode("..%2F..%2Fetc"), "../../etc");
  auto u = parse_url("http://[::1]:7848/x?y=1");
  ASSERT_TRUE(u);
  // The brackets around an IPv6 address are not part of the host.
  EXPECT_EQ(u->host, "::1");
  EXPECT_EQ(u->port, 7848);
  EXPECT_EQ(u->target, "/x?y=1");
  // 7848 plus 1000 gives 8848; a URL without an explicit port comes back unchanged.
  EXPECT_EQ(shift_url_port("http://localhost:7848/api?x=1", 1000), "http://localhost:8848/api?x=1");
  EXPECT_EQ(shift_url_port("https://example.com/path", 1000), "https://example.com/path");
  // Repeated names are kept in their order, so b fills entries 1 and 2.
  auto q = parse_query("a=1&b=x+y&b=%2F&c=");
  ASSERT_EQ(q.size(), 4u);
  EXPECT_EQ(q[1].second, "x y");
  EXPECT_EQ(q[2].second, "/");
  EXPECT_EQ(q[3].second, "");
}

TEST(Clock, FormsAndInjectedTime) {
  set_clock_for_tests([] { return *parse_timestamp("2026-03-04T05:06:07.250000Z"); });
  EXPECT_EQ(utc_seconds_z(now()), "2026-03-04T05:06:07Z");
  EXPECT_EQ(utc_iso_micro(now()), "2026-03-04T05:06:07.250000");
  EXPECT_EQ(utc_day(now()), "2026-03-04");
  // The replaced clock outlasts the test; without this reset, later tests in the process would see
  // the frozen time.
  set_clock_for_tests(nullptr);
  EXPECT_FALSE(parse_timestamp("2026-13-01").has_value());
  EXPECT_TRUE(parse_timestamp("2026-01-01 10:00:00").has_value());
  EXPECT_TRUE(parse_timestamp("2026-01-01T10:00:00+02:00").has_value());
}

}  // namespace
}  // namespace kav
