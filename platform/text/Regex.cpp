/*
 * Wraps ICU regular expressions for UTF-8 text. compile turns the pattern and options into an
 * immutable Compiled record that copies share. Every search converts the text to UTF-16 and runs
 * ICU's matcher through forEachMatch, which maps the UTF-16 offsets of each match and group back
 * to byte offsets by walking the text forward. The first-match, all-matches and replacement calls
 * differ only in the visitor they pass. They also differ in whether a scan cut short by the time
 * limit fails or just ends the results.
 */
#include "platform/text/Regex.h"

#include <cstdlib>

#include <unicode/parseerr.h>
#include <unicode/regex.h>
#include <unicode/utypes.h>

#include <fmt/core.h>

#include <algorithm>

#include "platform/text/IcuSupport.h"

namespace platform::text {

// It is held through a pointer to const, so copies of a Regex share one compiled pattern.
// timeLimit is never negative.
struct Regex::Compiled {
    std::string pattern;
    std::unique_ptr<icu::RegexPattern> icu;
    std::int32_t timeLimit = 0;
};

namespace {

// The byte offset of UTF-16 offset `target`, walking forward from a known pair
// of offsets (`utf16` <= `target`), decoding as the conversion to UTF-16 does.
std::size_t walkToUtf16(std::string_view text, std::size_t utf16, std::size_t byte, std::size_t target) {
    // The byte offset comes back unchanged when utf16 already reaches target. The walk stops at
    // the end of the text if target lies beyond it.
    while (utf16 < target && byte < text.size()) {
        // An ASCII byte is one byte and one UTF-16 unit, so the decoder is skipped for it.
        if (static_cast<unsigned char>(text[byte]) < 0x80) {
            ++byte;
            ++utf16;
            continue;
        }
        const auto d = decodeUtf8(text, byte);
        byte += d.length;
        // Code points from U+10000 up take a surrogate pair. An emoji is 4 bytes and 2 units,
        // while "é" is 2 bytes and 1 unit.
        utf16 += d.codePoint >= 0x10000 ? 2 : 1;
    }
    return byte;
}

Error timeLimitReached() {
    return Error::make("icu", static_cast<int>(U_REGEX_TIME_OUT), "U_REGEX_TIME_OUT",
                       "The regular expression search reached its time limit.");
}

// Runs `visit` on every match, in order; stops early when `visit` returns false.
// Positions map back to bytes by walking forward from the previous match, so a
// scan over a large text needs no offset table as large as the text. True
// unless the search stopped at the pattern's time limit (one limit for the
// whole scan: the matcher's clock runs on across its finds).
template <class Visit>
bool forEachMatch(const icu::RegexPattern& pattern, std::int32_t timeLimit, std::string_view text, Visit visit) {
    const icu::UnicodeString utf16 = detail::toUtf16Text(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> m(pattern.matcher(utf16, status));
    // When no matcher can be created, the call reports no matches and no time-out.
    if (U_FAILURE(status) || !m) return true;
    if (timeLimit > 0) m->setTimeLimit(timeLimit, status);
    const int32_t groupCount = m->groupCount();
    std::size_t cursorUtf16 = 0;  // the start of the latest match, in both units
    std::size_t cursorByte = 0;
    auto byteAt = [&](std::size_t target) {
        // A group inside a look-behind may start before its match: walk from the start.
        if (target < cursorUtf16) return walkToUtf16(text, 0, 0, target);
        return walkToUtf16(text, cursorUtf16, cursorByte, target);
    };
    // find continues after the previous match, so match starts never decrease and the cursor only
    // moves forward.
    while (m->find(status) && U_SUCCESS(status)) {
        const auto matchStart = static_cast<std::size_t>(m->start(status));
        // Both cursors move to the match start before the groups are read, so group 0 maps with a
        // zero-length walk.
        cursorByte = walkToUtf16(text, cursorUtf16, cursorByte, matchStart);
        cursorUtf16 = matchStart;
        RegexMatch match;
        match.groups.reserve(static_cast<std::size_t>(groupCount) + 1);
        for (int32_t g = 0; g <= groupCount; ++g) {
            const int32_t start = m->start(g, status);
            const int32_t end = m->end(g, status);
            // A negative start marks a group that took no part. Its slot stays empty, and status
            // is reset so that later groups can still be read.
            if (U_FAILURE(status) || start < 0) {
                status = U_ZERO_ERROR;
                match.groups.emplace_back();
                continue;
            }
            const std::size_t startByte = byteAt(static_cast<std::size_t>(start));
            const std::size_t endByte =
                walkToUtf16(text, static_cast<std::size_t>(start), startByte, static_cast<std::size_t>(end));
            match.groups.push_back(TextRange{startByte, endByte});
        }
        // A stop requested by the visitor counts as complete.
        if (!visit(std::move(match))) return true;
    }
    // find returns false both at the end of the text and on errors. Only the time-out status makes
    // the result false.
    return status != U_REGEX_TIME_OUT;
}

// "$n" picks group n, taking further digits only while they still name a group
// ("$10" with one group is group 1 and a "0"); "\c" is a literal c.
std::string expandTemplate(std::string_view templ, const RegexMatch& match, std::string_view text) {
    // groups always holds group 0, so this is the number of capture groups.
    const std::size_t groupCount = match.groups.size() - 1;
    std::string out;
    for (std::size_t i = 0; i < templ.size(); ++i) {
        const char c = templ[i];
        // A backslash at the very end has no next character and is copied as itself.
        if (c == '\\' && i + 1 < templ.size()) {
            out += templ[++i];
            continue;
        }
        // A dollar sign not followed by a digit is copied literally.
        if (c == '$' && i + 1 < templ.size() && templ[i + 1] >= '0' && templ[i + 1] <= '9') {
            std::size_t n = static_cast<std::size_t>(templ[++i] - '0');
            while (i + 1 < templ.size() && templ[i + 1] >= '0' && templ[i + 1] <= '9') {
                const std::size_t longer = n * 10 + static_cast<std::size_t>(templ[i + 1] - '0');
                // With one group, "$01" reads 0 and then 1, and since 1 does not exceed the group
                // count it picks group 1.
                if (longer > groupCount) break;
                n = longer;
                ++i;
            }
            // A group that took no part, or does not exist (such as "$5" with two groups), adds
            // nothing.
            if (auto g = match.group(text, n)) out += *g;
            continue;
        }
        out += c;
    }
    return out;
}

}  // namespace

std::optional<std::string_view> RegexMatch::group(std::string_view text, std::size_t index) const {
    if (index >= groups.size() || !groups[index]) return std::nullopt;
    return groups[index]->of(text);
}

Regex Regex::fixed(std::string_view pattern, unsigned options) {
    auto regex = compile(pattern, options);
    // The process aborts instead of returning, so callers get a Regex without checking.
    if (!regex) std::abort();
    return std::move(*regex);
}

Result<Regex> Regex::compile(std::string_view pattern, unsigned options, std::int32_t timeLimit) {
    uint32_t flags = 0;
    if (options & caseInsensitive) flags |= UREGEX_CASE_INSENSITIVE;
    if (options & multiline) flags |= UREGEX_MULTILINE;
    if (options & dotAll) flags |= UREGEX_DOTALL;
    auto compiled = std::make_shared<Compiled>();
    compiled->pattern = std::string(pattern);
    // A negative limit is stored as zero, which means no limit.
    compiled->timeLimit = std::max<std::int32_t>(timeLimit, 0);
    UParseError parseError{};
    UErrorCode status = U_ZERO_ERROR;
    compiled->icu.reset(icu::RegexPattern::compile(detail::toUtf16Text(pattern), flags, parseError, status));
    if (U_FAILURE(status) || !compiled->icu) {
        // The ICU status name and the parse offset go into the underlying cause, and the outer
        // error quotes the pattern.
        auto cause = Error::make("icu", static_cast<int>(status), u_errorName(status),
                                 fmt::format("{} at offset {}", u_errorName(status), parseError.offset));
        return fail(Error::make("NSCocoaErrorDomain", 2048, "invalidPattern",
                                fmt::format("The value \u201c{}\u201d is invalid.", pattern))
                        .withUnderlying(std::move(cause)));
    }
    return Regex(std::move(compiled));
}

const std::string& Regex::pattern() const { return compiled_->pattern; }

bool Regex::matches(std::string_view text) const { return firstMatch(text).has_value(); }

std::optional<RegexMatch> Regex::firstMatch(std::string_view text) const {
    auto checked = checkedFirstMatch(text);
    // A search that reached the time limit becomes nullopt here, the same as no match.
    return checked ? std::move(*checked) : std::nullopt;
}

Result<std::optional<RegexMatch>> Regex::checkedFirstMatch(std::string_view text) const {
    std::optional<RegexMatch> first;
    const bool complete = forEachMatch(*compiled_->icu, compiled_->timeLimit, text, [&](RegexMatch m) {
        first = std::move(m);
        // Returning false ends the scan after the first match.
        return false;
    });
    if (!complete) return fail(timeLimitReached());
    return first;
}

std::vector<RegexMatch> Regex::allMatches(std::string_view text) const {
    std::vector<RegexMatch> all;
    // The completion flag is ignored, so a scan cut off by the time limit returns the matches
    // found before it.
    forEachMatch(*compiled_->icu, compiled_->timeLimit, text, [&](RegexMatch m) {
        all.push_back(std::move(m));
        return true;
    });
    return all;
}

Result<std::vector<RegexMatch>> Regex::checkedAllMatches(std::string_view text) const {
    std::vector<RegexMatch> all;
    const bool complete = forEachMatch(*compiled_->icu, compiled_->timeLimit, text, [&](RegexMatch m) {
        all.push_back(std::move(m));
        return true;
    });
    if (!complete) return fail(timeLimitReached());
    return all;
}

namespace {
// Copies `text` with each match replaced; false when the time limit ended the scan.
bool replaceEach(const icu::RegexPattern& pattern, std::int32_t timeLimit, std::string_view text,
                 const std::function<std::string(const RegexMatch& match, std::string_view text)>& replacement,
                 std::string& out) {
    std::size_t copied = 0;
    const bool complete = forEachMatch(pattern, timeLimit, text, [&](RegexMatch m) {
        const TextRange r = m.range();
        // copied is the byte end of the previous match, and matches arrive in order without
        // overlap, so the span between them is copied unchanged. For example, \d over "a1b2" with
        // "#" appends "a", "#", then "b", "#", giving "a#b#".
        out.append(text.substr(copied, r.begin - copied));
        out += replacement(m, text);
        copied = r.end;
        return true;
    });
    // The tail after the last match is appended even after a time-out, so the output is the whole
    // text with only the earlier matches replaced.
    out.append(text.substr(copied));
    return complete;
}
}  // namespace

std::string Regex::replaceAll(std::string_view text, std::string_view replacementTemplate) const {
    return replaceAll(text, [replacementTemplate](const RegexMatch& m, std::string_view t) {
        return expandTemplate(replacementTemplate, m, t);
    });
}

std::string Regex::replaceAll(
    std::string_view text,
    const std::function<std::string(const RegexMatch& match, std::string_view text)>& replacement) const {
    std::string out;
    // The completion flag is dropped, so a scan cut short still yields the partly replaced text.
    replaceEach(*compiled_->icu, compiled_->timeLimit, text, replacement, out);
    return out;
}

Result<std::string> Regex::checkedReplaceAll(std::string_view text, std::string_view replacementTemplate) const {
    std::string out;
    const bool complete = replaceEach(*compiled_->icu, compiled_->timeLimit, text,
                                      [replacementTemplate](const RegexMatch& m, std::string_view t) {
                                          return expandTemplate(replacementTemplate, m, t);
                                      },
                                      out);
    // On a time-out, the partly built output is discarded.
    if (!complete) return fail(timeLimitReached());
    return out;
}

bool Regex::isTimeLimitError(const Error& error) {
    // This matches the error built by timeLimitReached. Compile failures have another outer
    // domain, and their ICU cause carries a parse status rather than the time-out.
    return error.domain == "icu" && error.code == static_cast<int>(U_REGEX_TIME_OUT);
}

std::string Regex::escapedPattern(std::string_view text) {
    static constexpr std::string_view kSpecial = "\\*?+[](){}^$|./-#";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Escaping works byte by byte. Every byte of a UTF-8 multibyte sequence is 0x80 or above,
        // so none is in the set and they pass through. "a.b" becomes "a\.b".
        if (kSpecial.find(c) != std::string_view::npos) out += '\\';
        out += c;
    }
    return out;
}

std::string Regex::escapedTemplate(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // This mirrors the escapes read by expandTemplate: "$5" becomes "\$5", which expansion
        // turns back into "$5".
        if (c == '\\' || c == '$') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace platform::text
