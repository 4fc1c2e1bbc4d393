/*
 * Counts dictation and read-aloud sessions and words per calendar day, keyed by "yyyy-MM-dd" in
 * the log's time zone, alongside 24 hourly activity counters, and saves both as one JSON object.
 * The constructor loads the file once; a file that cannot be decoded is moved aside before the
 * first write, and days whose counts fit no 64-bit integer are carried through as stored text.
 * Each record on the main thread builds new maps, sends them to subscribers and arms a delayed
 * persist. That persist hands a copy to the shared Writer on a background strand, while flush
 * writes at once on the main thread, and sequence numbers keep an older copy from overwriting a
 * newer one. Totals, streaks and the dominant time of day are computed from the in-memory maps.
 */
#include "Parlowen/brand/UsageLog.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/runtime/Error.h"
#include "platform/text/Unicode.h"
#include "platform/values/Files.h"
#include "platform/values/Json.h"
#include "platform/values/JsonKept.h"

namespace parlowen {

namespace {

using platform::Json;
using platform::Result;

// Both counts must be present as 64-bit integers, and the first failing check's error is passed up
// unchanged.
Result<StreamStats> decodeStats(const Json& day, std::string_view key) {
    auto stats = platform::requireObject(day, key);
    if (!stats) return platform::fail(stats.error());
    auto sessions = platform::requireInt64(**stats, "sessionCount");
    if (!sessions) return platform::fail(sessions.error());
    auto words = platform::requireInt64(**stats, "wordCount");
    if (!words) return platform::fail(words.error());
    return StreamStats{*sessions, *words};
}

// Errors from decodeStats pass through untouched, so decodeDays can still tell an invalidValue
// count from a structural fault.
Result<DayBucket> decodeDay(const Json& day) {
    if (!day.is_object()) return platform::fail(platform::jsonError(platform::JsonErrorCode::notAnObject, "not an object"));
    auto dictation = decodeStats(day, "dictation");
    if (!dictation) return platform::fail(dictation.error());
    auto readAloud = decodeStats(day, "readAloud");
    if (!readAloud) return platform::fail(readAloud.error());
    return DayBucket{*dictation, *readAloud};
}

struct Snapshot {
    UsageLog::Days days;
    // Days whose counts are numbers no 64-bit count holds: kept as stored.
    platform::KeptJsonEntries keptDays;
    std::optional<UsageLog::HourlyActivity> hourly;  // none when the stored list was not usable
};

// The days object as written; a day whose counts do not fit is kept, never wrapped.
Result<Snapshot> decodeDays(std::string_view text, const platform::Logger& log) {
    // The member texts keep each day's raw JSON, so a day with unusable counts can be kept byte
    // for byte instead of being re-encoded.
    auto members = platform::jsonObjectMemberTexts(text);
    if (!members) return platform::fail(members.error());
    Snapshot snapshot;
    for (const auto& member : *members) {
        auto json = platform::decodeJson(member.valueText);
        if (!json) return platform::fail(json.error());
        auto day = decodeDay(*json);
        if (day) {
            snapshot.days.emplace(member.key, *day);
        } else if (day.error().is(platform::kJsonErrorDomain, static_cast<int>(platform::JsonErrorCode::invalidValue))) {
            log.error("usage log: day {} kept as stored, its counts are unusable: {}", member.key,
                      day.error().description);
            snapshot.keptDays.keepMember(member);
        } else {
            return platform::fail(platform::jsonError(platform::JsonErrorCode::typeMismatch,
                                                      fmt::format("day {}: {}", member.key, day.error().description)));
        }
    }
    return snapshot;
}

// An invalidValue element marks the hourly list unusable but still lets the days load. Any other
// element error fails the decode.
Result<Snapshot> decodeSnapshot(std::string_view text, const Json& json, const platform::Logger& log) {
    auto hourly = platform::requireArray(json, "hourlyActivity");
    if (!hourly) return platform::fail(hourly.error());
    std::vector<std::int64_t> hours;
    bool usable = true;
    for (const auto& v : **hourly) {
        auto count = platform::int64Value(v, "An element of \"hourlyActivity\"");
        if (count) {
            hours.push_back(*count);
        } else if (count.error().code == static_cast<int>(platform::JsonErrorCode::invalidValue)) {
            log.error("usage log: hourly activity reset, {}", count.error().description);
            usable = false;
        } else {
            return platform::fail(count.error());
        }
    }
    auto days = platform::requireObject(json, "days");
    if (!days) return platform::fail(days.error());
    // The days are decoded from their raw text, not from the parsed value, so that kept days
    // retain their exact numbers; requireObject above only checks that "days" is an object.
    auto members = platform::jsonObjectMemberTexts(text);
    if (!members) return platform::fail(members.error());
    std::string_view daysText;
    // If "days" appears more than once, the last occurrence is the one decoded.
    for (const auto& m : *members)
        if (m.key == "days") daysText = m.valueText;
    auto snapshot = decodeDays(daysText, log);
    if (!snapshot) return platform::fail(snapshot.error());
    // Only a usable list of exactly 24 counts is taken. For example, a 23-element list leaves
    // hourly empty, and load then keeps the counters it already had.
    if (usable && hours.size() == 24) {
        snapshot->hourly.emplace();
        std::copy(hours.begin(), hours.end(), snapshot->hourly->begin());
    }
    return snapshot;
}

// Days are written in the map's key order, with the kept days merged in by writeObject. The outer
// object is assembled as text so the kept members' raw values go out unchanged.
std::string encodeSnapshot(const UsageLog::Days& days, const UsageLog::HourlyActivity& hourly,
                           const platform::KeptJsonEntries& keptDays) {
    std::vector<std::pair<std::string, std::string>> members;
    for (const auto& [key, bucket] : days) {
        Json day = {
            {"dictation", {{"sessionCount", bucket.dictation.sessionCount}, {"wordCount", bucket.dictation.wordCount}}},
            {"readAloud", {{"sessionCount", bucket.readAloud.sessionCount}, {"wordCount", bucket.readAloud.wordCount}}},
        };
        members.emplace_back(key, day.dump());
    }
    return R"({"days":)" + keptDays.writeObject(members) + R"(,"hourlyActivity":)" + Json(hourly).dump() + "}";
}

// Each field saturates, so summing many days clamps at the int64 limits instead of wrapping.
DayBucket& operator+=(DayBucket& a, const DayBucket& b) {
    a.dictation.sessionCount = saturatingAdd(a.dictation.sessionCount, b.dictation.sessionCount);
    a.dictation.wordCount = saturatingAdd(a.dictation.wordCount, b.dictation.wordCount);
    a.readAloud.sessionCount = saturatingAdd(a.readAloud.sessionCount, b.readAloud.sessionCount);
    a.readAloud.wordCount = saturatingAdd(a.readAloud.wordCount, b.readAloud.wordCount);
    return a;
}

}  // namespace

// Overflow is only possible when a and b share a sign, so b's sign picks the limit: max + 1 gives
// max, and min + (-1) gives min.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

std::string_view rawValue(TimeOfDayBucket bucket) {
    switch (bucket) {
        case TimeOfDayBucket::morning: return "morning";
        case TimeOfDayBucket::afternoon: return "afternoon";
        case TimeOfDayBucket::evening: return "evening";
        case TimeOfDayBucket::night: return "night";
    }
    return "";
}

// A linear search over kAllWordMilestones; a raw value that matches none gives nullopt.
std::optional<WordMilestone> wordMilestoneFromRawValue(std::int64_t raw) {
    for (auto m : kAllWordMilestones)
        if (static_cast<std::int64_t>(m) == raw) return m;
    return std::nullopt;
}

// The file side, shared with the write jobs. Writes are queued on one strand, and
// each carries a sequence number so that a write started by flush() on the main
// thread is never followed by an older queued snapshot.
struct UsageLog::Writer {
    // Serialises the strand's writes with flush's direct write from the main thread.
    std::mutex mutex;
    std::filesystem::path path;
    // The file on disk could not be read: keep it under another name before the
    // first write, and never replace it while that fails.
    bool moveAsideFirst = false;
    // Days read from the file that this version keeps as they were; set at load.
    platform::KeptJsonEntries keptDays;
    // The highest sequence written successfully. A failed write leaves it as it was.
    std::uint64_t lastWritten = 0;
    std::uint64_t lastIssued = 0;  // main thread only

    // An error text on failure.
    std::optional<std::string> write(std::uint64_t sequence, const Days& days, const HourlyActivity& hourly,
                                     platform::Date now) {
        std::lock_guard lock(mutex);
        // For example, if flush has written sequence 5 and a strand job still carries 4, that job
        // returns without writing.
        if (sequence <= lastWritten) return std::nullopt;  // a newer snapshot is already on disk
        if (moveAsideFirst) {
            std::error_code ec;
            // A symlink counts even when its target is missing. The move-aside suffix is built
            // from the snapshot's time.
            if (std::filesystem::exists(path, ec) || std::filesystem::is_symlink(path, ec)) {
                auto moved = platform::moveAside(path, platform::corruptSuffix(now));
                // If the move fails, moveAsideFirst stays set, so every later write tries the move
                // again and writes nothing until it succeeds.
                if (!moved)
                    return fmt::format("the unreadable file is kept and not replaced: {}", moved.error().description);
            }
            moveAsideFirst = false;
        }
        const auto text = encodeSnapshot(days, hourly, keptDays);
        if (auto written = platform::writeFileAtomically(path, text); !written) return written.error().description;
        // Advanced only after the atomic write succeeds.
        lastWritten = sequence;
        return std::nullopt;
    }
};

std::filesystem::path UsageLog::defaultStorageURL(const platform::XdgDirs& dirs) {
    return dirs.dataHome() / kAppFolder / kFileName;
}

// The formatter's fixed pattern and POSIX locale keep day keys independent of the user's locale;
// only the time zone affects them.
UsageLog::UsageLog(Dependencies deps, std::filesystem::path storageURL)
    : main_(deps.main),
      clock_(deps.clock),
      storageURL_(std::move(storageURL)),
      calendar_(deps.timeZone),
      dateFormatter_(platform::text::DateFormatter::withPattern("yyyy-MM-dd", "en_US_POSIX", deps.timeZone)),
      writeStrand_(deps.background),
      writer_(std::make_shared<Writer>()) {
    // The path must be set before load, because load may set moveAsideFirst and keptDays on this
    // same writer.
    writer_->path = storageURL_;
    load();
}

UsageLog::~UsageLog() = default;

void UsageLog::load() {
    auto bytes = platform::readFile(storageURL_);
    // A missing file is a normal first run: the maps stay empty and nothing is moved aside.
    if (!bytes && bytes.error().code == static_cast<int>(platform::FileErrorCode::notFound)) return;
    std::string failure;
    if (!bytes) {
        failure = bytes.error().description;
    } else {
        const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        auto json = platform::decodeJson(text);
        if (!json) {
            failure = json.error().description;
        } else if (!json->is_object()) {
            failure = "the file is not a JSON object";
        } else {
            // The current form, or the older one that held only the days.
            auto snapshot = json->contains("days") || json->contains("hourlyActivity") ? decodeSnapshot(text, *json, log_)
                                                                                    : decodeDays(text, log_);
            if (snapshot) {
                days_ = std::move(snapshot->days);
                if (snapshot->hourly) hourlyActivity_ = *snapshot->hourly;
                writer_->keptDays = std::move(snapshot->keptDays);
                return;
            }
            failure = snapshot.error().description;
        }
    }
    log_.error("usage log load failed: {}", failure);
    // The in-memory maps keep their starting values. The unreadable file is moved aside on the
    // first write rather than overwritten.
    writer_->moveAsideFirst = true;
}

std::int64_t UsageLog::wordCount(std::string_view text) {
    return static_cast<std::int64_t>(platform::text::whiteSpaceSeparatedWords(text).size());
}

std::string UsageLog::dayKey(platform::Date date) const { return dateFormatter_.format(date); }

void UsageLog::recordDictation(std::string_view text) { record(text, true); }
void UsageLog::recordReadAloud(std::string_view text) { record(text, false); }

void UsageLog::record(std::string_view text, bool dictation) {
    PARLOWEN_ASSERT_ON(main_);
    const auto words = wordCount(text);
    // Empty or all-white-space text records no session and triggers no persist.
    if (words == 0) return;
    const auto now = clock_.now();
    // The change is made on a copy, and the copy is sent while days_ still holds the previous
    // value. days_ takes the copy only after the send.
    Days next = days_;
    // operator[] creates a zeroed bucket for a day seen for the first time.
    auto& bucket = next[dayKey(now)];
    auto& stats = dictation ? bucket.dictation : bucket.readAloud;
    stats.sessionCount = saturatingAdd(stats.sessionCount, 1);
    stats.wordCount = saturatingAdd(stats.wordCount, words);
    daysChanged_.send(next);
    days_ = std::move(next);
    // persist is false because the schedulePersist on the next line covers both changes.
    recordHourActivity(now, false);
    schedulePersist();
}

void UsageLog::recordHourActivity(platform::Date at, bool persist) {
    PARLOWEN_ASSERT_ON(main_);
    HourlyActivity next = hourlyActivity_;
    // The hour from the calendar is clamped into 0 to 23 before it indexes the array.
    auto& count = next[static_cast<std::size_t>(std::clamp(calendar_.hour(at), 0, 23))];
    count = saturatingAdd(count, 1);
    hourlyChanged_.send(next);
    hourlyActivity_ = next;
    if (persist) schedulePersist();
}

void UsageLog::schedulePersist() {
    // Each call replaces the timer held in pendingPersist_. The days and hours are copied when the
    // timer fires, not when it is armed, so changes made in between are included.
    pendingPersist_ = main_.postAfter(kPersistDelay, lifetime_.guard([this] {
        pendingPersist_ = platform::ScopedTimer();
        const auto sequence = ++writer_->lastIssued;
        platform::Executor* main = &main_;
        // The Writer is shared by pointer so the job can run after the log is gone. The error
        // report is guarded by lifetime_ and posted back to main, so it is logged on the main
        // thread.
        writeStrand_.post([writer = writer_, sequence, days = days_, hourly = hourlyActivity_, now = clock_.now(),
                           main, report = lifetime_.guard([this](const std::string& message) {
                               log_.error("usage log persist failed: {}", message);
                           })]() mutable {
            if (auto failure = writer->write(sequence, days, hourly, now))
                main->post([report = std::move(report), message = std::move(*failure)]() mutable { report(message); });
        });
    }));
}

void UsageLog::flush() {
    PARLOWEN_ASSERT_ON(main_);
    // With no persist pending, nothing is written, even if a strand job is still queued.
    if (!persistPending()) return;
    pendingPersist_ = platform::ScopedTimer();
    // A fresh sequence makes any already queued strand job older, so that job skips its write. The
    // mutex makes this call wait for a strand write in progress.
    if (auto failure = writer_->write(++writer_->lastIssued, days_, hourlyActivity_, clock_.now()))
        log_.error("usage log persist failed: {}", *failure);
}

// A day with no entry gives nullopt; that includes days kept aside as stored text, which are not
// in days_.
std::optional<DayBucket> UsageLog::bucket(platform::Date date) const {
    auto it = days_.find(dayKey(date));
    if (it == days_.end()) return std::nullopt;
    return it->second;
}

// Covers endingAt and the days-1 days before it. For example, days = 7 ending on 9 June sums 3 to
// 9 June, and days <= 0 returns an empty bucket.
DayBucket UsageLog::totals(int days, platform::Date endingAt) const {
    DayBucket sum;
    for (int i = 0; i < days; ++i)
        if (auto b = bucket(calendar_.addingDays(endingAt, -i))) sum += *b;
    return sum;
}

DayBucket UsageLog::lifetimeTotals() const {
    DayBucket sum;
    for (const auto& [key, b] : days_) sum += b;
    return sum;
}

bool UsageLog::isActiveDay(platform::Date date) const {
    auto b = bucket(date);
    return b && b->hasSession();
}

// Counts backwards while each day has a session. With the 9th, 10th and 11th active and the 8th
// idle, ending on the 11th gives 3.
int UsageLog::currentStreak(platform::Date endingAt) const {
    if (!isActiveDay(endingAt)) return 0;
    int streak = 1;
    for (auto day = calendar_.addingDays(endingAt, -1); isActiveDay(day); day = calendar_.addingDays(day, -1))
        ++streak;
    return streak;
}

int UsageLog::longestStreak() const {
    int longest = 0, run = 0;
    std::optional<platform::Date> previous;
    // Zero-padded yyyy-MM-dd keys sort as text in date order, so one pass over the map finds the
    // runs.
    for (const auto& [key, b] : days_) {  // keys sort in date order
        auto date = dateFormatter_.parse(key);
        // A skipped day does not update previous, so the next active day is no longer previous + 1
        // and its run restarts at 1.
        if (!date || !b.hasSession()) continue;
        if (previous && calendar_.isDateInSameDay(calendar_.addingDays(*previous, 1), *date))
            ++run;
        else
            run = 1;
        longest = std::max(longest, run);
        previous = date;
    }
    return longest;
}

std::vector<int> UsageLog::hours(TimeOfDayBucket bucket) {
    switch (bucket) {
        // The four lists together hold all 24 hours once each (7 + 6 + 5 + 6), and night wraps
        // past midnight.
        case TimeOfDayBucket::morning: return {5, 6, 7, 8, 9, 10, 11};
        case TimeOfDayBucket::afternoon: return {12, 13, 14, 15, 16, 17};
        case TimeOfDayBucket::evening: return {18, 19, 20, 21, 22};
        case TimeOfDayBucket::night: return {23, 0, 1, 2, 3, 4};
    }
    return {};
}

std::optional<std::pair<TimeOfDayBucket, std::int64_t>> UsageLog::dominantTimeOfDay(std::int64_t minimumTotal,
                                                                                  double dominanceRatio) const {
    std::int64_t total = 0;
    for (auto n : hourlyActivity_) total = saturatingAdd(total, n);
    // The whole-day total must reach minimumTotal before any bucket is considered.
    if (total < minimumTotal) return std::nullopt;

    std::array<std::int64_t, 4> counts{};
    for (std::size_t i = 0; i < kAllTimeOfDayBuckets.size(); ++i)
        for (int h : hours(kAllTimeOfDayBuckets[i]))
            counts[i] = saturatingAdd(counts[i], hourlyActivity_[static_cast<std::size_t>(h)]);
    // On a tie the earlier bucket in case order wins.
    const auto top = static_cast<std::size_t>(std::max_element(counts.begin(), counts.end()) - counts.begin());
    if (counts[top] < 1) return std::nullopt;

    auto sorted = counts;
    std::sort(sorted.begin(), sorted.end(), std::greater<>());
    // m is the mean of the second and third largest buckets, so the smallest is ignored. With
    // evening 38, morning 2, afternoon 2 and night 0, m = 2 and evening wins whenever
    // dominanceRatio is at most 19. If only one bucket has activity, m = 0 and the result is
    // nullopt.
    const double m = (static_cast<double>(sorted[1]) + static_cast<double>(sorted[2])) * 0.5;
    if (m > 0 && static_cast<double>(counts[top]) >= dominanceRatio * m)
        return std::pair{kAllTimeOfDayBuckets[top], counts[top]};
    return std::nullopt;
}

}  // namespace parlowen
