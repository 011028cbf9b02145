#pragma once
// Numbers as files, the wire and fixed texts write them: a dot before the decimals, whatever locale
// the user runs. QApplication sets the C locale from the environment, so the C library's own conversions
// would read and write "2,5" under a German locale; these go through from_chars and to_chars.
#include <optional>
#include <string>
#include <string_view>

namespace orvenmark::support {

// The whole text (blanks around it allowed) as a number, as Python's float() reads it: an optional
// sign, digits with an optional fraction and exponent, or inf / nan. Nothing for anything else,
// including a number too large for a double.
std::optional<double> parse_number(std::string_view text);

// The value with exactly `decimals` digits after the dot, rounded as printf("%.Nf") rounds.
std::string fixed_decimals(double value, int decimals);

}  // namespace orvenmark::support
