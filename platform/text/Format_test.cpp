/*
 * Tests the locale-aware formatting layer: integers and decimals with rounding and grouping,
 * spelled-out numbers from shared formatters for each locale and set of rules (also under
 * concurrent use), time zones from names and from the TZ environment variable, calendar arithmetic
 * across Berlin's daylight saving changes, and date formatting and parsing with patterns and
 * styles. Every instant is built from an ISO 8601 UTC string, so each expected local value follows
 * from the zone's offset at that instant.
 */
#include "platform/text/Format.h"

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/values/Date.h"

namespace {

using namespace platform::text;
using platform::Date;

// Both helpers dereference the optional result, so the tests pass only ISO strings that parse and
// zone identifiers that exist.
Date utc(const char* iso) { return *platform::parseIso8601(iso); }
TimeZone zone(const char* id) { return *TimeZone::named(id); }

TEST(NumberFormat, IntegersAndDecimalsPerLocale) {
    EXPECT_EQ(formatInteger(12345, "en_US"), "12,345");
    EXPECT_EQ(formatInteger(12345, "de_DE"), "12.345");
    EXPECT_EQ(formatInteger(-1234567, "en_US"), "-1,234,567");
    EXPECT_EQ(formatInteger(999, "de_DE"), "999");
    EXPECT_EQ(formatInteger(0, "en_US"), "0");

    EXPECT_EQ(formatDecimal(1234.5, "en_US"), "1,234.5");
    EXPECT_EQ(formatDecimal(1234.5, "de_DE"), "1.234,5");
    // Called without options, 3.14159 is cut to three fraction digits, 3.142, while 1234.5 above
    // keeps its single digit.
    EXPECT_EQ(formatDecimal(3.14159, "en_US"), "3.142");
    EXPECT_EQ(formatDecimal(0.125, "en_US", {0, 2}), "0.12");  // half to even
    // 0.375 lies halfway between 0.37 and 0.38, and 8 is the even neighbour, so it rounds up here
    // where 0.125 rounded down.
    EXPECT_EQ(formatDecimal(0.375, "en_US", {0, 2}), "0.38");
    // With {2, 2} the integer 3 is padded to two fraction digits, after the German decimal comma.
    EXPECT_EQ(formatDecimal(3, "de_DE", {2, 2}), "3,00");
    // With false as the third field, the grouping separator that en_US would put after "12" is
    // left out.
    EXPECT_EQ(formatDecimal(12345.5, "en_US", {0, 1, false}), "12345.5");
}

TEST(NumberFormat, SpellOutWordsOfTheLocalesRules) {
    struct Case {
        const char* locale;
        SpellOutRules rules;
        std::int64_t value;
        const char* words;
    };
    // The English readings of ICU 72 that the speech front end relies on.
    const Case cases[] = {
        {"en_US_POSIX", SpellOutRules::cardinal, 21, "twenty-one"},
        {"en_US_POSIX", SpellOutRules::cardinal, -5, "minus five"},
        {"en_US_POSIX", SpellOutRules::cardinal, 1234, "one thousand two hundred thirty-four"},
        {"en_US_POSIX", SpellOutRules::cardinal, 0, "zero"},
        {"en_US", SpellOutRules::cardinal, 1000000, "one million"},
        {"en_US", SpellOutRules::ordinal, 21, "twenty-first"},
        {"en_US", SpellOutRules::ordinal, 3, "third"},
        {"de_DE", SpellOutRules::cardinal, 21, "ein\u00ADund\u00ADzwanzig"},
    };
    for (const auto& c : cases) {
        // shared returns a reference to a cached formatter, and string returns an optional, so the
        // ASSERT stops a case before an empty result is dereferenced.
        const auto words = SpellOutFormatter::shared(c.locale, c.rules).string(c.value);
        ASSERT_TRUE(words) << c.locale << " " << c.value;
        EXPECT_EQ(*words, c.words) << c.locale << " " << c.value;
    }
    // English rules read up to quadrillions; past 10^18 they fall back to digits.
    EXPECT_EQ(SpellOutFormatter::shared("en_US").string(-2'000'000'000'000'000).value_or(""), "minus two quadrillion");
    // INT64_MIN lies past the readable range and comes back as en_US grouped digits rather than
    // words.
    EXPECT_EQ(SpellOutFormatter::shared("en_US").string(INT64_MIN).value_or(""), "-9,223,372,036,854,775,808");
    // One formatter per locale and rules.
    EXPECT_EQ(&SpellOutFormatter::shared("en_US"), &SpellOutFormatter::shared("en_US", SpellOutRules::cardinal));
    EXPECT_NE(&SpellOutFormatter::shared("en_US"), &SpellOutFormatter::shared("en_US", SpellOutRules::ordinal));
}

TEST(NumberFormat, SpellOutFromSeveralThreadsAtOnce) {
    const SpellOutFormatter& formatter = SpellOutFormatter::shared("en_US_POSIX");
    // Atomic, so increments from the four threads are not lost.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                // The parity of i + t makes neighbouring threads ask for different values at the
                // same step, so state mixed up between concurrent calls would show as a wrong
                // string.
                const bool odd = (i + t) % 2 == 1;
                if (formatter.string(odd ? 21 : 1234) !=
                    (odd ? "twenty-one" : "one thousand two hundred thirty-four"))
                    ++wrong;
                // Every thread also looks up another key through shared, so the cache is exercised
                // concurrently as well as the formatter.
                if (SpellOutFormatter::shared("en_US", SpellOutRules::ordinal).string(3) != "third") ++wrong;
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(TimeZone, NamedSystemAndOffsets) {
    EXPECT_TRUE(TimeZone::named("Europe/Berlin"));
    EXPECT_FALSE(TimeZone::named("Mars/Olympus_Mons"));
    EXPECT_FALSE(TimeZone::named(""));

    using platform::Environment;
    using Vars = std::map<std::string, std::string>;
    // TZ is read from the given environment. A leading colon and a zoneinfo directory prefix are
    // stripped, and an empty or unknown value falls back to UTC.
    EXPECT_EQ(TimeZone::system(Environment(Vars{{"TZ", "Europe/Berlin"}})).identifier(), "Europe/Berlin");
    EXPECT_EQ(TimeZone::system(Environment(Vars{{"TZ", ":America/New_York"}})).identifier(), "America/New_York");
    EXPECT_EQ(TimeZone::system(Environment(Vars{{"TZ", "/usr/share/zoneinfo/Asia/Tokyo"}})).identifier(),
              "Asia/Tokyo");
    EXPECT_EQ(TimeZone::system(Environment(Vars{{"TZ", ""}})).identifier(), "UTC");
    EXPECT_EQ(TimeZone::system(Environment(Vars{{"TZ", "Nowhere/Special"}})).identifier(), "UTC");

    const auto berlin = zone("Europe/Berlin");
    // Berlin is one hour ahead of UTC in January and two hours in July: 3600 and 7200 seconds.
    EXPECT_EQ(berlin.secondsFromGMT(utc("2025-01-15T12:00:00Z")), 3600);
    EXPECT_EQ(berlin.secondsFromGMT(utc("2025-07-15T12:00:00Z")), 7200);
    EXPECT_EQ(TimeZone::utc().secondsFromGMT(utc("2025-07-15T12:00:00Z")), 0);
}

TEST(Calendar, ComponentsInAZone) {
    const Calendar berlin(zone("Europe/Berlin"));
    // In March, 23:30:15Z plus one hour is 00:30:15 on the next local day. The last field reads 2
    // for that Monday and 1 for the Sunday in UTC.
    EXPECT_EQ(berlin.components(utc("2025-03-09T23:30:15Z")), (DateComponents{2025, 3, 10, 0, 30, 15, 2}));
    EXPECT_EQ(Calendar(TimeZone::utc()).components(utc("2025-03-09T23:30:15Z")),
              (DateComponents{2025, 3, 9, 23, 30, 15, 1}));
    // One second either side of local midnight: two days, hours 23 and 0.
    const Date before = utc("2025-06-01T21:59:59Z"), after = utc("2025-06-01T22:00:01Z");
    // In June Berlin is UTC+2, so 21:59:59Z is 23:59:59 on 1 June and 22:00:01Z is 00:00:01 on 2
    // June.
    EXPECT_EQ(berlin.hour(before), 23);
    EXPECT_EQ(berlin.hour(after), 0);
    EXPECT_FALSE(berlin.isDateInSameDay(before, after));
    // Both instants fall on 2 June locally, at 00:00:01 and 23:59:59.
    EXPECT_TRUE(berlin.isDateInSameDay(after, utc("2025-06-02T21:59:59Z")));
}

TEST(Calendar, DaysAcrossDaylightSavingChanges) {
    const Calendar berlin(zone("Europe/Berlin"));
    // Spring: 30 March 2025 has 23 hours.
    const Date march30 = berlin.startOfDay(utc("2025-03-30T10:00:00Z"));
    // Local midnight on 30 March is still at UTC+1, which is 23:00Z on the day before.
    EXPECT_EQ(march30, utc("2025-03-29T23:00:00Z"));
    // The next midnight is already at UTC+2, 22:00Z, which is 23 hours later rather than 24.
    EXPECT_EQ(berlin.addingDays(march30, 1), utc("2025-03-30T22:00:00Z"));
    EXPECT_EQ(berlin.addingDays(march30, -1), utc("2025-03-28T23:00:00Z"));
    // Autumn: 26 October 2025 has 25 hours.
    const Date october26 = berlin.startOfDay(utc("2025-10-26T20:00:00Z"));
    EXPECT_EQ(october26, utc("2025-10-25T22:00:00Z"));
    // From 22:00Z at UTC+2 to 23:00Z at UTC+1 is 25 hours.
    EXPECT_EQ(berlin.addingDays(october26, 1), utc("2025-10-26T23:00:00Z"));

    // Stepping back a day at a time from noon never skips or repeats a date.
    Date day = utc("2025-04-02T10:00:00Z");
    std::vector<int> dates;
    // addingDays keeps the local wall-clock time, so 12:00 in Berlin stays 12:00 across 30 March.
    // A fixed 24-hour step back would land on 11:00 on 29 March.
    for (int i = 0; i < 6; ++i, day = berlin.addingDays(day, -1)) {
        dates.push_back(berlin.components(day).day);
        EXPECT_EQ(berlin.hour(day), 12);
    }
    EXPECT_EQ(dates, (std::vector<int>{2, 1, 31, 30, 29, 28}));

    // Midnight that never happened: the day starts when the clocks jump.
    const Calendar saoPaulo(zone("America/Sao_Paulo"));
    // The expected start, 03:00Z, is the first instant of 4 November that exists in that zone.
    EXPECT_EQ(saoPaulo.startOfDay(utc("2018-11-04T15:00:00Z")), utc("2018-11-04T03:00:00Z"));
}

TEST(Calendar, DateFromLocalFields) {
    const Calendar berlin(zone("Europe/Berlin"));
    // 11:15 in March is at UTC+1, which is 10:15Z. Omitted hour and minute mean midnight, as the
    // next check shows.
    EXPECT_EQ(berlin.date(2025, 3, 9, 11, 15), utc("2025-03-09T10:15:00Z"));
    EXPECT_EQ(berlin.date(2024, 2, 29), utc("2024-02-28T23:00:00Z"));
    // Out-of-range fields give an empty result instead of rolling over: 29 February in a non-leap
    // year, month 13 and hour 24.
    EXPECT_FALSE(berlin.date(2025, 2, 29));
    EXPECT_FALSE(berlin.date(2025, 13, 1));
    EXPECT_FALSE(berlin.date(2025, 1, 1, 24));
    const Calendar copy = berlin;
    // A copy keeps its zone: midnight on 1 July at UTC+2 is 22:00Z on 30 June.
    EXPECT_EQ(copy.date(2025, 7, 1), utc("2025-06-30T22:00:00Z"));
}

TEST(DateFormat, DayKeysFormatAndParseInTheirZone) {
    const auto keys = DateFormatter::withPattern("yyyy-MM-dd", "en_US_POSIX", zone("Europe/Berlin"));
    // The day key changes at local midnight, which is 23:00Z while Berlin is at UTC+1.
    EXPECT_EQ(keys.format(utc("2025-03-29T22:59:59Z")), "2025-03-29");
    EXPECT_EQ(keys.format(utc("2025-03-29T23:00:00Z")), "2025-03-30");
    // Parsing gives the start of the local day, so it inverts format at that midnight.
    EXPECT_EQ(keys.parse("2025-03-30"), utc("2025-03-29T23:00:00Z"));
    EXPECT_EQ(keys.parse("2025-10-26"), utc("2025-10-25T22:00:00Z"));
    // The rejected inputs are an empty string, a day that does not exist, trailing text, another
    // layout and month 13.
    for (const char* bad : {"", "2025-02-30", "2025-03-30x", "30.03.2025", "2025-13-01"})
        EXPECT_FALSE(keys.parse(bad)) << bad;
    // Western digits and the Gregorian year even where the locale prefers others.
    EXPECT_EQ(formatDate(utc("2025-03-09T10:15:00Z"), "yyyy-MM-dd", "en_US_POSIX", TimeZone::utc()), "2025-03-09");
    EXPECT_EQ(formatDate(utc("2025-03-09T10:15:00Z"), "yyyy", "th_TH", TimeZone::utc()), "2025");
}

TEST(DateFormat, StylesPerLocale) {
    const Date d = utc("2025-03-09T14:05:00Z");
    const auto berlin = zone("Europe/Berlin");
    // 14:05Z is 15:05 in Berlin. Each date style follows its locale's field order and separators.
    EXPECT_EQ(formatDate(d, DateStyle::medium, DateStyle::none, "en_US", berlin), "Mar 9, 2025");
    EXPECT_EQ(formatDate(d, DateStyle::medium, DateStyle::none, "de_DE", berlin), "09.03.2025");
    EXPECT_EQ(formatDate(d, DateStyle::none, DateStyle::short_, "de_DE", berlin), "15:05");
    // en_US puts a narrow no-break space (U+202F) before PM.
    EXPECT_EQ(formatDate(d, DateStyle::none, DateStyle::short_, "en_US", berlin), "3:05\u202FPM");
    // New York is at UTC-4 at that instant, so the same time reads 10:05 AM.
    EXPECT_EQ(formatDate(d, DateStyle::none, DateStyle::short_, "en_US", zone("America/New_York")), "10:05\u202FAM");
    EXPECT_EQ(formatDate(d, DateStyle::long_, DateStyle::none, "de_DE", berlin), "9. M\u00E4rz 2025");
    // When both styles are none, the result is an empty string.
    EXPECT_EQ(formatDate(d, DateStyle::none, DateStyle::none, "en_US", berlin), "");
    EXPECT_EQ(formatDate(d, "EEEE, d. MMMM yyyy HH:mm", "de_DE", berlin), "Sonntag, 9. M\u00E4rz 2025 15:05");
}

}  // namespace
