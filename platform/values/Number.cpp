/*
 * Formats floats and doubles with their shortest round-trip digits. Values of moderate size are
 * written in plain decimal with at least one fractional digit; those with a decimal exponent below
 * -4 or beyond the largest exactly representable integer use scientific form with a signed
 * exponent of at least two digits. NaN, infinities and zero get fixed spellings that keep their
 * sign.
 */
#include "platform/values/Number.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>

namespace platform {
namespace {

template <class F>
std::string shape(F value, F largestExactInteger) {
    // signbit is needed to tell -0.0 and negative NaN apart, since comparisons cannot.
    const bool negative = std::signbit(value);
    if (std::isnan(value)) return negative ? "-nan" : "nan";
    if (std::isinf(value)) return negative ? "-inf" : "inf";
    if (value == F(0)) return negative ? "-0.0" : "0.0";

    // Shortest round-trip digits in scientific form: [-]d[.ddd]e[+-]xx
    char buf[64];
    // to_chars in scientific form with no precision gives the shortest digits that read back to
    // the same value.
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    // The sign is taken off so the digits and exponent are parsed the same for either sign.
    if (negative) sci.remove_prefix(1);
    const auto e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e))
        if (c != '.') digits.push_back(c);
    const int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());

    std::string out = negative ? "-" : "";
    // For example, 1e-05 has exponent -5, and a double of 1e16 is above 2^53, so both are written
    // in scientific form: "1e-05" and "1e+16".
    if (exponent < -4 || std::fabs(value) > largestExactInteger) {
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'e';
        out += exponent < 0 ? '-' : '+';
        const int magnitude = std::abs(exponent);
        if (magnitude < 10) out += '0';
        out += std::to_string(magnitude);
        return out;
    }
    if (exponent >= 0) {
        const auto intDigits = static_cast<std::size_t>(exponent) + 1;
        // 100 gives digits "1" and exponent 2, so two zeros are padded and ".0" added: "100.0";
        // 1234.5 gives "12345" and exponent 3, so the point goes after four digits: "1234.5".
        if (digits.size() <= intDigits) {
            out += digits;
            out.append(intDigits - digits.size(), '0');
            out += ".0";
        } else {
            out.append(digits, 0, intDigits);
            out += '.';
            out.append(digits, intDigits);
        }
        return out;
    }
    // 0.00125 gives digits "125" and exponent -3: "0." then two zeros then the digits, "0.00125".
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
    return out;
}

}  // namespace

std::string formatShortest(double value) { return shape(value, 0x1.0p53); }

std::string formatShortest(float value) { return shape(value, 0x1.0p24f); }

// Re-reads the float's shortest text as a double, so 0.1f becomes the double 0.1 rather than the
// float's exact binary value.
double shortestDigitsAsDouble(float value) { return std::stod(formatShortest(value)); }

}  // namespace platform
