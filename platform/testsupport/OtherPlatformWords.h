#pragma once

// Words that name another platform's apps, places, devices or voices. A
// text the program shows on this desktop holds none of them: it names what
// the desktop has instead. ("Mail" and "Notes" are that platform's mail and
// notes apps; "Notes" is GNOME Notes, this desktop's own, after "GNOME".)
// Shared by the widget tests and the desktop suite.

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

inline const std::regex& otherPlatformWords() {
    static const std::regex words(
        R"(\bmacOS\b|\bMac\b|\bApple\b|\biPhone\b|\biPad\b|\bCarPlay\b|\bAirPods\b|App Store|com\.apple\.|)"
        R"(\bSiri\b|\bZoe\b|Login Items|System Settings|System Preferences|Privacy & Security|[Mm]enu[- ]?[Bb]ar|)"
        R"(\bFinder\b|\bDock\b|/Applications|Applications folder|\b[A-Z]\w*\.app\b|\bTrash\b|in Keychain|)"
        R"(Keychain Access|Keychain entr|\bMail\b|Speak Selection|(?:^|[^E]\s)Notes\b)");
    return words;
}

// The first such word in `text`; none when it holds none.
inline std::optional<std::string> otherPlatformWord(std::string_view text) {
    std::match_results<std::string_view::const_iterator> found;
    if (!std::regex_search(text.begin(), text.end(), found, otherPlatformWords())) return std::nullopt;
    return found.str();
}

// Success when no text names another platform's thing; otherwise each text
// that does, with the word.
inline ::testing::AssertionResult namesNothingOfAnotherPlatform(const std::vector<std::string>& texts) {
    std::string found;
    for (const auto& text : texts)
        if (auto word = otherPlatformWord(text)) found += "  \"" + *word + "\" in: " + text + "\n";
    if (found.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "texts that name another platform's things:\n" << found;
}

}  // namespace testsupport
