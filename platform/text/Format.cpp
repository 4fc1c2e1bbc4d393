/*
 * Implements the number, spell-out, time-zone, calendar and date-text functions over ICU. Strings
 * are converted between UTF-8 and ICU's UnicodeString at each call, and Date seconds are converted
 * to and from ICU's millisecond UDate. SpellOutFormatter, Calendar and DateFormatter each keep an
 * ICU object in a State with a mutex, and calls that use that object lock first, because it holds
 * a current time or is not documented for concurrent use. Spell-out formatters are cached for the
 * whole process. A TimeZone holds only an identifier; a new ICU zone is created from it wherever
 * one is needed.
 */
#include "platform/text/Format.h"

#include <chrono>
#include <climits>
#include <fstream>
#include <map>
#include <mutex>
#include <unistd.h>

#include <unicode/calendar.h>
#include <unicode/datefmt.h>
#include <unicode/gregocal.h>
#include <unicode/numberformatter.h>
#include <unicode/parsepos.h>
#include <unicode/rbnf.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include "platform/text/IcuSupport.h"

namespace platform::text {
namespace {

// Copying into a std::string supplies the terminating NUL that Locale's const char* constructor
// reads; a string_view need not end in one.
icu::Locale icuLocale(std::string_view locale) { return icu::Locale(std::string(locale).c_str()); }

icu::UnicodeString fromUtf8(std::string_view s) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

// Date counts seconds as a double, UDate milliseconds: 1.5 s becomes 1500.0, and 1500.0 becomes
// 1.5 s.
UDate toUDate(Date d) { return d.timeIntervalSince1970() * 1000.0; }
Date fromUDate(UDate u) { return Date::fromTimeIntervalSince1970(u / 1000.0); }

// The caller owns the returned zone; Calendar and prepare hand it to ICU with release() so the ICU
// object takes ownership.
std::unique_ptr<icu::TimeZone> icuZone(const TimeZone& zone) {
    return std::unique_ptr<icu::TimeZone>(icu::TimeZone::createTimeZone(fromUtf8(zone.identifier())));
}

}  // namespace

// ---- Numbers ----------------------------------------------------------------------

std::string formatInteger(std::int64_t value, std::string_view locale) {
    const auto f = icu::number::NumberFormatter::withLocale(icuLocale(locale)).grouping(UNUM_GROUPING_AUTO);
    UErrorCode status = U_ZERO_ERROR;
    std::string out = detail::toUtf8(f.formatInt(value, status).toString(status));
    // If ICU fails, the plain digits from std::to_string are returned, so the result is never
    // empty.
    return U_SUCCESS(status) ? out : std::to_string(value);
}

std::string formatDecimal(double value, std::string_view locale, DecimalFormat format) {
    // With the defaults (0 to 3 fraction digits), 2.0 gives "2" and 1.23456 gives "1.235".
    // Half-even rounding makes the exactly representable 0.0625 give "0.062".
    const auto f = icu::number::NumberFormatter::withLocale(icuLocale(locale))
                       .precision(icu::number::Precision::minMaxFraction(format.minimumFractionDigits,
                                                                         format.maximumFractionDigits))
                       .roundingMode(UNUM_ROUND_HALFEVEN)
                       .grouping(format.grouping ? UNUM_GROUPING_AUTO : UNUM_GROUPING_OFF);
    UErrorCode status = U_ZERO_ERROR;
    std::string out = detail::toUtf8(f.formatDouble(value, status).toString(status));
    // Unlike formatInteger, a failure gives an empty string.
    return U_SUCCESS(status) ? out : std::string();
}

// ---- Spell-out ----------------------------------------------------------------------

struct SpellOutFormatter::State {
    // ICU's rule-based formatter is not documented as safe for concurrent use.
    mutable std::mutex mutex;
    std::unique_ptr<icu::RuleBasedNumberFormat> format;  // null when the locale has no such rules
};

SpellOutFormatter::SpellOutFormatter(std::unique_ptr<State> state) : state_(std::move(state)) {}
SpellOutFormatter::~SpellOutFormatter() = default;

// The lock is held while a missing formatter is built, so two threads never build the same one.
// The map never erases entries, so the returned reference stays valid for the process. A locale
// whose rules fail still gets an entry with a null format; the failure is cached, and string then
// returns nothing.
const SpellOutFormatter& SpellOutFormatter::shared(std::string_view locale, SpellOutRules rules) {
    static std::mutex mutex;
    // std::less<> is the transparent comparator; lookups still build a full key pair.
    static std::map<std::pair<std::string, SpellOutRules>, std::unique_ptr<SpellOutFormatter>, std::less<>> formatters;
    std::lock_guard lock(mutex);
    auto key = std::make_pair(std::string(locale), rules);
    auto it = formatters.find(key);
    if (it != formatters.end()) return *it->second;

    auto state = std::make_unique<State>();
    UErrorCode status = U_ZERO_ERROR;
    auto format = std::make_unique<icu::RuleBasedNumberFormat>(icu::URBNF_SPELLOUT, icuLocale(locale), status);
    if (U_SUCCESS(status)) {
        // Rule-set names are invariant-character strings, hence the US_INV conversion.
        const char* ruleSet = rules == SpellOutRules::ordinal ? "%spellout-ordinal" : "%spellout-cardinal";
        format->setDefaultRuleSet(icu::UnicodeString(ruleSet, -1, US_INV), status);
        // Locales whose cardinals depend on gender (German) name no plain cardinal
        // rules; their default rules read numbers as counted.
        if (U_FAILURE(status) && rules == SpellOutRules::cardinal) status = U_ZERO_ERROR;
        format->setMaximumFractionDigits(0);
        format->setRoundingMode(icu::NumberFormat::kRoundDown);
        // For ordinals a failed setDefaultRuleSet leaves status failed, so the format is dropped
        // rather than spelling ordinals with other rules.
        if (U_SUCCESS(status)) state->format = std::move(format);
    }
    // new is used because the constructor is private and std::make_unique could not reach it.
    auto [inserted, _] = formatters.emplace(std::move(key), std::unique_ptr<SpellOutFormatter>(new SpellOutFormatter(std::move(state))));
    return *inserted->second;
}

std::optional<std::string> SpellOutFormatter::string(std::int64_t value) const {
    // The lock covers only the ICU call; the conversion to UTF-8 works on the local result.
    if (!state_->format) return std::nullopt;
    icu::UnicodeString words;
    {
        std::lock_guard lock(state_->mutex);
        icu::FieldPosition position;
        state_->format->format(static_cast<int64_t>(value), words, position);
    }
    if (words.isBogus() || words.isEmpty()) return std::nullopt;
    return detail::toUtf8(words);
}

// ---- Time zones ---------------------------------------------------------------------

std::optional<TimeZone> TimeZone::named(std::string_view identifier) {
    if (identifier.empty()) return std::nullopt;
    auto zone = std::unique_ptr<icu::TimeZone>(icu::TimeZone::createTimeZone(fromUtf8(identifier)));
    icu::UnicodeString id;
    // An unrecognised ID is detected by comparing the zone's ID with UCAL_UNKNOWN_ZONE_ID. The
    // stored identifier keeps the caller's spelling, not ICU's canonical one.
    if (!zone || zone->getID(id) == icu::UnicodeString(UCAL_UNKNOWN_ZONE_ID)) return std::nullopt;
    return TimeZone(std::string(identifier));
}

TimeZone TimeZone::utc() { return TimeZone("UTC"); }

TimeZone TimeZone::system(const Environment& environment) {
    // A zoneinfo path or link target names its zone after ".../zoneinfo/".
    auto fromPath = [](std::string path) -> std::optional<TimeZone> {
        // 9 is the length of "zoneinfo/", so "/usr/share/zoneinfo/Europe/Berlin" becomes
        // "Europe/Berlin". A path without that part is tried whole, so a bare zone name passes
        // unchanged.
        const auto at = path.find("zoneinfo/");
        if (at != std::string::npos) path = path.substr(at + 9);
        return named(path);
    };
    if (auto tz = environment.get("TZ")) {
        std::string value = *tz;
        // A leading ':' is dropped: ":Europe/Berlin" is read as "Europe/Berlin", and a TZ of just
        // ":" gives UTC.
        if (!value.empty() && value[0] == ':') value.erase(0, 1);
        if (value.empty()) return utc();
        if (auto zone = fromPath(value)) return *zone;
        return utc();  // what the C library does with a zone it cannot read
    }
    std::ifstream etcTimezone("/etc/timezone");
    std::string line;
    // Only the first line is read; a missing file makes getline fail and falls through to the
    // link.
    if (std::getline(etcTimezone, line))
        if (auto zone = named(line)) return *zone;
    char target[PATH_MAX];
    // readlink does not add a NUL, so the string is built from the returned length. n is -1 when
    // the path is missing or not a link.
    const ssize_t n = ::readlink("/etc/localtime", target, sizeof target - 1);
    if (n > 0)
        if (auto zone = fromPath(std::string(target, static_cast<std::size_t>(n)))) return *zone;
    return utc();
}

int TimeZone::secondsFromGMT(Date date) const {
    auto zone = icuZone(*this);
    int32_t raw = 0, dst = 0;
    UErrorCode status = U_ZERO_ERROR;
    // false means the time is UTC, not local. raw is the standard offset and dst the
    // daylight-saving addition, both in ms: Berlin in July gives 3600000 + 3600000, so 7200. A
    // failure gives 0, the same as UTC.
    zone->getOffset(toUDate(date), false, raw, dst, status);
    return U_SUCCESS(status) ? (raw + dst) / 1000 : 0;
}

// ---- Calendar -------------------------------------------------------------------------

struct Calendar::State {
    std::mutex mutex;  // ICU calendars keep their current time inside
    std::unique_ptr<icu::Calendar> calendar;
};

Calendar::Calendar(TimeZone zone) : zone_(std::move(zone)), state_(std::make_unique<State>()) {
    UErrorCode status = U_ZERO_ERROR;
    // Only the zone affects the fields read here, so the root locale is used. The
    // GregorianCalendar adopts the zone released to it.
    state_->calendar = std::make_unique<icu::GregorianCalendar>(icuZone(zone_).release(), icu::Locale::getRoot(), status);
    if (U_FAILURE(status)) std::abort();  // only without ICU data
}

Calendar::~Calendar() = default;

Calendar::Calendar(const Calendar& other) : zone_(other.zone_), state_(std::make_unique<State>()) {
    // The other's calendar is cloned under its lock, since another thread may be setting its time.
    // The copy gets its own mutex and calendar, so copies never share state.
    std::lock_guard lock(other.state_->mutex);
    state_->calendar.reset(other.state_->calendar->clone());
}

Calendar& Calendar::operator=(const Calendar& other) {
    if (this != &other) {
        // The copy is finished before anything is replaced; this keeps the old state if cloning
        // throws.
        Calendar copy(other);
        zone_ = copy.zone_;
        state_ = std::move(copy.state_);
    }
    return *this;
}

DateComponents Calendar::components(Date date) const {
    // Each query sets the shared calendar's time and then reads fields. The whole sequence is
    // locked so another thread's setTime cannot mix two moments into one result.
    std::lock_guard lock(state_->mutex);
    auto& cal = *state_->calendar;
    UErrorCode status = U_ZERO_ERROR;
    cal.setTime(toUDate(date), status);
    DateComponents c;
    // The extended year counts on through zero: 1 BC is 0 rather than year 1 of an earlier era.
    c.year = cal.get(UCAL_EXTENDED_YEAR, status);
    // ICU months start at 0, so January is read as 0 + 1.
    c.month = cal.get(UCAL_MONTH, status) + 1;
    c.day = cal.get(UCAL_DATE, status);
    c.hour = cal.get(UCAL_HOUR_OF_DAY, status);
    c.minute = cal.get(UCAL_MINUTE, status);
    c.second = cal.get(UCAL_SECOND, status);
    c.weekday = cal.get(UCAL_DAY_OF_WEEK, status);
    return c;
}

Date Calendar::startOfDay(Date date) const {
    std::lock_guard lock(state_->mutex);
    auto& cal = *state_->calendar;
    UErrorCode status = U_ZERO_ERROR;
    cal.setTime(toUDate(date), status);
    // The date fields kept from setTime stay as they are, and only the time of day is zeroed.
    cal.set(UCAL_HOUR_OF_DAY, 0);
    cal.set(UCAL_MINUTE, 0);
    cal.set(UCAL_SECOND, 0);
    cal.set(UCAL_MILLISECOND, 0);
    // A midnight skipped by a clock change resolves to the first moment after the gap.
    return fromUDate(cal.getTime(status));
}

Date Calendar::addingDays(Date date, int days) const {
    std::lock_guard lock(state_->mutex);
    auto& cal = *state_->calendar;
    UErrorCode status = U_ZERO_ERROR;
    cal.setTime(toUDate(date), status);
    // Adding to UCAL_DATE moves calendar days and keeps the wall time: 12:00 on the day before a
    // spring-forward change plus 1 gives 12:00 the next day, only 23 hours later.
    cal.add(UCAL_DATE, days, status);
    return fromUDate(cal.getTime(status));
}

bool Calendar::isDateInSameDay(Date a, Date b) const {
    // Each components call locks separately; only the local year, month and day are compared, so
    // times in the same local day match.
    const auto ca = components(a);
    const auto cb = components(b);
    return ca.year == cb.year && ca.month == cb.month && ca.day == cb.day;
}

std::optional<Date> Calendar::date(int year, int month, int day, int hour, int minute, int second) const {
    using namespace std::chrono;
    // ok() checks the month range and the length of each month with leap years: 2024-02-29 passes,
    // 2023-02-29 does not.
    const year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                             std::chrono::day(static_cast<unsigned>(day))};
    // Seconds stop at 59, so a leap second of 60 is refused.
    if (!ymd.ok() || month < 1 || day < 1 || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 ||
        second > 59)
        return std::nullopt;
    std::lock_guard lock(state_->mutex);
    auto& cal = *state_->calendar;
    // clear() resets every field, including milliseconds, so nothing from an earlier setTime leaks
    // into the result.
    cal.clear();
    cal.set(UCAL_EXTENDED_YEAR, year);
    cal.set(UCAL_MONTH, month - 1);
    cal.set(UCAL_DATE, day);
    cal.set(UCAL_HOUR_OF_DAY, hour);
    cal.set(UCAL_MINUTE, minute);
    cal.set(UCAL_SECOND, second);
    UErrorCode status = U_ZERO_ERROR;
    const UDate u = cal.getTime(status);
    if (U_FAILURE(status)) return std::nullopt;
    return fromUDate(u);
}

// ---- Date formatting ---------------------------------------------------------------

struct DateFormatter::State {
    std::mutex mutex;  // ICU formatters are not safe for concurrent use
    std::unique_ptr<icu::DateFormat> format;  // null when both styles are none
};

namespace {

icu::DateFormat::EStyle icuStyle(DateStyle s) {
    switch (s) {
        case DateStyle::none: return icu::DateFormat::kNone;
        case DateStyle::short_: return icu::DateFormat::kShort;
        case DateStyle::medium: return icu::DateFormat::kMedium;
        case DateStyle::long_: return icu::DateFormat::kLong;
        case DateStyle::full: return icu::DateFormat::kFull;
    }
    // This is reached only for a value outside the enumerators.
    return icu::DateFormat::kNone;
}

void prepare(icu::DateFormat& format, const TimeZone& zone, const icu::Locale& locale) {
    UErrorCode status = U_ZERO_ERROR;
    auto* calendar = new icu::GregorianCalendar(icuZone(zone).release(), locale, status);
    format.adoptCalendar(calendar);
    // Non-lenient parsing rejects out-of-range fields such as month 13 instead of rolling them
    // into the next year.
    format.setLenient(false);
}

}  // namespace

DateFormatter::DateFormatter(std::unique_ptr<State> state) : state_(std::move(state)) {}
DateFormatter::~DateFormatter() = default;
DateFormatter::DateFormatter(DateFormatter&&) noexcept = default;
DateFormatter& DateFormatter::operator=(DateFormatter&&) noexcept = default;

DateFormatter DateFormatter::withPattern(std::string_view pattern, std::string_view locale, TimeZone zone) {
    auto state = std::make_unique<State>();
    const icu::Locale loc = icuLocale(locale);
    UErrorCode status = U_ZERO_ERROR;
    auto format = std::make_unique<icu::SimpleDateFormat>(fromUtf8(pattern), loc, status);
    // On failure the format stays null, so format gives "" and parse gives nothing.
    if (U_SUCCESS(status)) {
        prepare(*format, zone, loc);
        state->format = std::move(format);
    }
    return DateFormatter(std::move(state));
}

DateFormatter DateFormatter::withStyles(DateStyle dateStyle, DateStyle timeStyle, std::string_view locale,
                                        TimeZone zone) {
    auto state = std::make_unique<State>();
    // With both styles none no ICU formatter is made. A null from createDateTimeInstance also
    // leaves the format null.
    if (dateStyle != DateStyle::none || timeStyle != DateStyle::none) {
        const icu::Locale loc = icuLocale(locale);
        state->format.reset(icu::DateFormat::createDateTimeInstance(icuStyle(dateStyle), icuStyle(timeStyle), loc));
        if (state->format) prepare(*state->format, zone, loc);
    }
    return DateFormatter(std::move(state));
}

std::string DateFormatter::format(Date date) const {
    // The null check needs no lock because format is set only during construction.
    if (!state_->format) return {};
    std::lock_guard lock(state_->mutex);
    icu::UnicodeString out;
    state_->format->format(toUDate(date), out);
    return detail::toUtf8(out);
}

std::optional<Date> DateFormatter::parse(std::string_view text) const {
    if (!state_->format) return std::nullopt;
    const icu::UnicodeString input = fromUtf8(text);
    std::lock_guard lock(state_->mutex);
    icu::ParsePosition position(0);
    const UDate u = state_->format->parse(input, position);
    // Both a parse error and unconsumed text fail: "2024-01-05x" with "yyyy-MM-dd" stops before
    // the x.
    if (position.getErrorIndex() >= 0 || position.getIndex() != input.length()) return std::nullopt;
    return fromUDate(u);
}

std::string formatDate(Date date, std::string_view pattern, std::string_view locale, const TimeZone& zone) {
    // A new formatter is built and discarded on every call.
    return DateFormatter::withPattern(pattern, locale, zone).format(date);
}

std::string formatDate(Date date, DateStyle dateStyle, DateStyle timeStyle, std::string_view locale,
                       const TimeZone& zone) {
    return DateFormatter::withStyles(dateStyle, timeStyle, locale, zone).format(date);
}

}  // namespace platform::text
