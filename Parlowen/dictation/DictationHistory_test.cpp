/*
 * Tests DictationHistory, which keeps recorded dictation text newest first. Each record is trimmed
 * and capped at five entries, blank text is skipped, and duplicate text gets distinct ids. Each
 * stored record logs its length in user-perceived characters, and every clear logs and republishes
 * the now-empty list. Also tests the one-line preview of an entry, and that switching the
 * remember-history setting off clears the history through the settings store's clearHistory hook.
 */
#include "Parlowen/dictation/DictationHistory.h"

#include <gtest/gtest.h>

#include "Parlowen/services/settings/testing/SettingsFixture.h"
#include "platform/log/CaptureSink.h"

namespace {

using parlowen::DictationHistory;
using parlowen::DictationHistoryEntry;

class DictationHistoryTest : public ::testing::Test {
protected:
    // Collects every log line written while the fixture lives, so tests can check exact messages
    // and categories.
    platform::ScopedLogCapture logs;
    // Time starts 1000 seconds after the reference date and moves only when a test calls advance,
    // so recordedAt values are exact.
    platform::FixedClock clock{platform::Date::fromTimeIntervalSinceReferenceDate(1000)};
    DictationHistory history{clock};

    // Texts in the order entries() publishes them, which is newest first.
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const auto& e : history.entries().get()) out.push_back(e.text);
        return out;
    }
};

TEST_F(DictationHistoryTest, RecordsTrimmedTextNewestFirstAndKeepsFive) {
    history.record("  first \n");
    EXPECT_EQ(texts(), std::vector<std::string>{"first"});
    // The stored time is the clock's, and the logged count of 5 is for "first" after trimming, not
    // the 9 raw characters.
    EXPECT_EQ(history.entries().get()[0].recordedAt, clock.now());
    EXPECT_EQ(logs->messages(), std::vector<std::string>{"recorded 5 chars; depth=1"});

    // Five more records, one second apart, push the history past its cap of five. "first" falls
    // off, and the newest entry was stamped at 1000 + 5 = 1005.
    for (const char* t : {"two", "three", "four", "five", "six"}) {
        clock.advance(1);
        history.record(t);
    }
    EXPECT_EQ(texts(), (std::vector<std::string>{"six", "five", "four", "three", "two"}));
    EXPECT_EQ(logs->messages().back(), "recorded 3 chars; depth=5");
    EXPECT_EQ(history.entries().get()[0].recordedAt.timeIntervalSinceReferenceDate(), 1005);
}

TEST_F(DictationHistoryTest, BlankTextStoresAndLogsNothing) {
    history.record(" \n\t \n");
    history.record("");
    EXPECT_TRUE(history.entries().get().empty());
    EXPECT_TRUE(logs->messages().empty());
}

TEST_F(DictationHistoryTest, CharacterCountIsInUserPerceivedCharacters) {
    // The expected 5 counts the combining accent and the joined emoji sequence as one character
    // each; a byte or code-point count would be larger.
    history.record("e\u0301t\u00E9 \U0001F468\u200D\U0001F469\u200D\U0001F467");  // "été 👨‍👩‍👧"
    EXPECT_EQ(logs->messages().back(), "recorded 5 chars; depth=1");
}

TEST_F(DictationHistoryTest, SameTextTwiceGivesTwoEntries) {
    history.record("again");
    history.record("again");
    const auto entries = history.entries().get();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_NE(entries[0].id, entries[1].id);
}

TEST_F(DictationHistoryTest, ClearEmptiesAndAlwaysLogs) {
    history.record("a");
    history.record("b");
    std::vector<std::size_t> seen;
    // The subscriber is called once at once with the current list (size 2), then once for each
    // clear, even the clear of an already-empty list, giving 2, 0, 0.
    auto sub = history.entries().subscribe([&](const auto& list) { seen.push_back(list.size()); });
    history.clear();
    history.clear();
    EXPECT_TRUE(history.entries().get().empty());
    EXPECT_EQ(seen, (std::vector<std::size_t>{2, 0, 0}));
    const auto messages = logs->messages();
    EXPECT_EQ(messages[messages.size() - 2], "history cleared (was depth=2)");
    EXPECT_EQ(messages.back(), "history cleared (was depth=0)");
    // Every line this test logged, from record and clear alike, is in the "history" category.
    EXPECT_EQ(logs->linesOfCategory("history").size(), messages.size());
}

// `n` copies of `c`, then `tail`.
std::string repeated(char c, std::size_t n, std::string_view tail = {}) {
    std::string s;
    s.reserve(n + tail.size());
    s.append(n, c);
    s.append(tail);
    return s;
}

// Whitespace runs collapse to one space and ends are trimmed. Up to 60 characters stay whole, and
// longer text is cut to 58 characters plus "…". Carriage returns and non-breaking spaces are kept
// as they are.
TEST(DictationHistoryEntry, Preview) {
    const std::pair<std::string, std::string> rows[] = {
        {"one\n\ntwo\tthree", "one two three"},
        {"  spaced   out  ", "spaced out"},
        {repeated('x', 60), repeated('x', 60)},
        {repeated('y', 61), repeated('y', 58, "…")},
        // 61 characters, one of them two scalars long: cut by clusters, not bytes.
        {repeated('a', 59, "e\u0301z"), repeated('a', 58, "…")},
        {repeated('a', 58, "e\u0301z"), repeated('a', 58, "e\u0301z")},
        {"cr\r\nstays", "cr\r stays"},
        {"nbsp\u00A0stays", "nbsp\u00A0stays"},
        {"", ""},
    };
    for (const auto& [text, preview] : rows) {
        DictationHistoryEntry e{platform::Uuid::random(), text, platform::Date()};
        EXPECT_EQ(e.preview(), preview) << text;
    }
}

// The settings store with the history the application gives it.
class HistorySettingTest : public settingstest::StoreTest {
protected:
    DictationHistory history{clock};
    HistorySettingTest() {
        // The store calls this hook, so this test can see whether changing the setting clears this
        // history.
        clearHistory = [this] { history.clear(); };
    }
};

TEST_F(HistorySettingTest, TurningHistoryOffClearsIt) {
    auto prefs = open();
    history.record("one");
    history.record("two");
    prefs->rememberDictationHistory.set(true);
    EXPECT_EQ(history.entries().get().size(), 2u);
    prefs->rememberDictationHistory.set(false);
    EXPECT_TRUE(history.entries().get().empty());
    EXPECT_EQ(*defaults.object("rememberDictationHistory"), platform::DefaultsValue(false));
    // Turning the setting back on does not bring back the cleared entries.
    prefs->rememberDictationHistory.set(true);
    EXPECT_TRUE(history.entries().get().empty());
    // A freshly opened store reads the value the last set persisted.
    EXPECT_EQ(open()->rememberDictationHistory(), true);
}

}  // namespace
