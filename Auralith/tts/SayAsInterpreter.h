#pragma once

// The words a speaker reads for the content of an SSML say-as tag: numbers,
// ordinals, digits, dates, times, telephone numbers and fractions, in English
// whatever the voice. Pure functions, safe on any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace auralith::SayAsInterpreter {

// The replacement for a say-as tag. `interpretAs` is matched lower-cased and
// trimmed; an unknown kind gives `content` exactly as passed, while a known
// kind that cannot read the content gives the content trimmed.
std::string interpret(std::string_view content, std::string_view interpretAs,
                      std::optional<std::string_view> format = std::nullopt);

// The readings, each of the trimmed content.
std::string readCharacters(std::string_view text);
std::string readCardinal(std::string_view text);
std::string readOrdinal(std::string_view text);
std::string readDigits(std::string_view text);
std::string readDate(std::string_view text, std::optional<std::string_view> format);
std::string readTime(std::string_view text);
std::string readTelephone(std::string_view text);
std::string readFraction(std::string_view text);

// 21 -> "twenty-first", 112 -> "one hundred twelfth".
std::string ordinalWords(std::int64_t n);
// 1905 -> "nineteen oh five", 2005 -> "two thousand five", 999 -> cardinal words.
std::string yearWords(std::int64_t year);
// The date read from `numbers` in the order `format` names ("mdy", "dmy",
// "ymd", "md", "dm", "y", "m", "d"; anything else reads as "mdy"); empty
// when there are too few numbers or a month is not 1 to 12.
std::string formatDate(const std::vector<std::int64_t>& numbers, std::string_view format);
// "3/4" -> "three quarters", "2/3" -> "two thirds"; nothing unless the text is
// two integers around one "/" with a denominator of at least 1.
std::optional<std::string> fractionWords(std::string_view text);

}  // namespace auralith::SayAsInterpreter
