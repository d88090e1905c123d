#pragma once
// Strict number parsing and rounding.
#include <cstdint>
#include <optional>
#include <string_view>

namespace kav {

// Integer text as the command line and query strings accept it: optional
// surrounding whitespace, an optional sign, decimal digits with single
// underscores between them. Anything else, or a value outside int64, is nullopt.
std::optional<int64_t> parse_int(std::string_view text);

// Decimal digits only, no sign, no whitespace ("12", "0"); leading zeros allowed.
std::optional<int64_t> parse_digits(std::string_view text);

// Floating-point text: optional whitespace, sign, digits with a fraction and
// exponent, or inf / infinity / nan in any case.
std::optional<double> parse_float(std::string_view text);

// Rounds half to even at `ndigits` decimal places, deciding ties on the exact
// binary value the way Python's round() does.
double round_half_even(double value, int ndigits = 0);

}  // namespace kav
