#pragma once

// Reading what a desktop test's helper program prints: lines such as
//   shown window=123 x=10 y=20 area=0,0,1280,1024 close=40,50
// and what xdotool answers.

#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace testsupport {

// The value of `key=` (digits, minus signs and commas) on the first line
// that starts with `line`; "?" when there is none.
inline std::string outputField(const std::string& text, const std::string& line, const std::string& key) {
    std::smatch m;
    const std::regex pattern("(^|\n)" + line + "[^\n]*\\b" + key + "=([-0-9,]+)");
    return std::regex_search(text, m, pattern) ? m[2].str() : std::string("?");
}

// "1,2,3" as numbers.
inline std::vector<int> commaNumbers(const std::string& text) {
    std::vector<int> out;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, ',');) out.push_back(std::stoi(part));
    return out;
}

// A number of `xdotool getwindowgeometry --shell` output ("WIDTH=520"); -1
// when it is missing.
inline int shellNumber(const std::string& text, const std::string& key) {
    std::smatch m;
    return std::regex_search(text, m, std::regex("(^|\n)" + key + "=(-?[0-9]+)")) ? std::stoi(m[2]) : -1;
}

// Without trailing line breaks and blanks.
inline std::string trimmedOutput(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

}  // namespace testsupport
