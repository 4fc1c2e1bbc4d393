/*
 * Implements UTF-8 text helpers on top of ICU: decoding and counting code points, cluster, word
 * and sentence boundaries, offset conversion tables, character classification, case mapping and
 * comparison, and normalization. decodeUtf8 is the shared primitive: it turns an ill-formed run
 * into one U+FFFD step that always advances, so loops over bytes terminate and keep byte offsets.
 * Boundaries come from ICU break iterators cached per thread by kind and locale; Utf8Iteration
 * points a cached iterator at the caller's bytes through a UText, so results must be read while
 * that object and the text are alive, and the next Utf8Iteration for the same kind and locale on
 * that thread rebinds the iterator. Collators are cached per thread by locale as well.
 */
#include "platform/text/Unicode.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <tuple>

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/coll.h>
#include <unicode/normalizer2.h>
#include <unicode/stringoptions.h>
#include <unicode/ubrk.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include "platform/text/IcuSupport.h"

namespace platform::text {

// ---- ICU plumbing ---------------------------------------------------------------

namespace detail {

// Builds UTF-16 for ICU calls that need it. ASCII bytes copy straight across; other sequences go
// through decodeUtf8, so ill-formed bytes become U+FFFD and supplementary code points become
// surrogate pairs. Example: 'é' is 2 bytes and 1 unit, a 4-byte sequence is 2 units.
icu::UnicodeString toUtf16Text(std::string_view utf8) {
    icu::UnicodeString out;
    // Never more UTF-16 units than UTF-8 bytes (an ill-formed byte gives one U+FFFD).
    UChar* buffer = out.getBuffer(static_cast<int32_t>(utf8.size()) + 1);
    // If ICU cannot provide the buffer, the result is an empty string.
    if (!buffer) return out;
    int32_t length = 0;
    std::size_t i = 0;
    while (i < utf8.size()) {
        const auto byte = static_cast<unsigned char>(utf8[i]);
        if (byte < 0x80) {
            buffer[length++] = byte;
            ++i;
            continue;
        }
        const auto d = decodeUtf8(utf8, i);
        // The unchecked append writes one or two units with no bounds test; the capacity reserved
        // above is what keeps it inside the buffer.
        U16_APPEND_UNSAFE(buffer, length, static_cast<UChar32>(d.codePoint));
        i += d.length;
    }
    // Sets the final length and returns the buffer to the string; it cannot be read as a string
    // before this call.
    out.releaseBuffer(length);
    return out;
}

std::string toUtf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// Returns a break iterator from the calling thread's cache, creating it on first request for a
// kind and locale. Break iterators hold a position, so a per-thread copy lets threads segment text
// in parallel; the reference stays valid for the thread's lifetime because entries are never
// erased and map nodes do not move.
icu::BreakIterator& breakIterator(BreakKind kind, std::string_view locale) {
    thread_local std::map<std::pair<BreakKind, std::string>, std::unique_ptr<icu::BreakIterator>> cache;
    auto key = std::make_pair(kind, std::string(locale));
    auto it = cache.find(key);
    if (it != cache.end()) return *it->second;
    UErrorCode status = U_ZERO_ERROR;
    // An empty locale selects the root locale; otherwise the name is read from the key's own copy,
    // which is NUL-terminated.
    const icu::Locale loc = locale.empty() ? icu::Locale::getRoot() : icu::Locale(key.second.c_str());
    std::unique_ptr<icu::BreakIterator> created;
    switch (kind) {
        case BreakKind::character: created.reset(icu::BreakIterator::createCharacterInstance(loc, status)); break;
        case BreakKind::word: created.reset(icu::BreakIterator::createWordInstance(loc, status)); break;
        case BreakKind::sentence: created.reset(icu::BreakIterator::createSentenceInstance(loc, status)); break;
    }
    if (U_FAILURE(status) || !created) std::abort();  // ICU data missing: nothing can work
    // Inserted only after creation succeeded, so every cached entry is non-null.
    return *cache.emplace(std::move(key), std::move(created)).first->second;
}

// Opens a UText over the caller's bytes without copying them and attaches it to the iterator,
// which rewinds it to the start. The text must outlive this object; ok_ is assigned only after
// setText.
Utf8Iteration::Utf8Iteration(icu::BreakIterator& iterator, std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    utext_ = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    if (U_FAILURE(status)) return;
    iterator.setText(utext_, status);
    ok_ = U_SUCCESS(status);
}

// Closes the UText only if it was opened.
Utf8Iteration::~Utf8Iteration() {
    if (utext_) utext_close(utext_);
}

}  // namespace detail

namespace {

using detail::BreakKind;

// Collects every boundary as a byte offset, starting with 0 and ending with text.size(). Example
// for character breaks over 'ab': next() yields 1 and 2, giving {0, 1, 2}. A failed setText gives
// {0, size}, the whole text as one segment.
std::vector<std::size_t> boundaries(BreakKind kind, std::string_view text, std::string_view locale) {
    std::vector<std::size_t> out{0};
    if (text.empty()) return out;
    auto& bi = detail::breakIterator(kind, locale);
    detail::Utf8Iteration iteration(bi, text);
    if (!iteration.ok()) return {0, text.size()};
    // Offsets are UTF-8 byte offsets because the UText indexes the UTF-8 bytes directly.
    for (int32_t b = bi.next(); b != icu::BreakIterator::DONE; b = bi.next()) out.push_back(static_cast<std::size_t>(b));
    // Appends the end only when the iterator did not report it, so the last entry is text.size()
    // with no duplicate.
    if (out.back() != text.size()) out.push_back(text.size());
    return out;
}

// Narrows the length to int32_t as ICU's StringPiece requires.
icu::StringPiece piece(std::string_view s) { return icu::StringPiece(s.data(), static_cast<int32_t>(s.size())); }

// Copies the view into an owned string whose c_str() is NUL-terminated for ICU locale arguments.
std::string localeId(std::string_view locale) { return std::string(locale); }

// Runs a case-mapping callback into a byte sink that appends to out; if ICU reports failure, the
// original text comes back unchanged instead of a partial result.
template <class Map>
std::string mapCase(std::string_view text, Map map) {
    std::string out;
    icu::StringByteSink<std::string> sink(&out);
    UErrorCode status = U_ZERO_ERROR;
    map(piece(text), sink, status);
    if (U_FAILURE(status)) return std::string(text);
    return out;
}

// Gets the normalizer from the given ICU instance getter and normalizes into out; a failure in
// either step returns the input unchanged. Options 0 and a null edits pointer ask for plain output
// with no edit record.
std::string normalize(std::string_view text, const icu::Normalizer2* (*instance)(UErrorCode&)) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = instance(status);
    if (U_FAILURE(status)) return std::string(text);
    std::string out;
    icu::StringByteSink<std::string> sink(&out);
    n->normalizeUTF8(0, piece(text), sink, nullptr, status);
    if (U_FAILURE(status)) return std::string(text);
    return out;
}

// Maps a negative, positive or zero comparison result onto the three weak_ordering values.
std::weak_ordering toOrdering(int c) {
    return c < 0 ? std::weak_ordering::less : c > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent;
}

}  // namespace

// ---- Code points ----------------------------------------------------------------

DecodedCodePoint decodeUtf8(std::string_view text, std::size_t offset) {
    // An offset at or past the end yields {0, 0, false}, the only case with length 0. U8_NEXT
    // steps over the maximal ill-formed prefix and sets c negative: a lone 0xFF byte gives
    // {U+FFFD, 1, false}, while 'é' gives {U+00E9, 2, true}.
    if (offset >= text.size()) return {};
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    int32_t i = static_cast<int32_t>(offset);
    const int32_t length = static_cast<int32_t>(text.size());
    UChar32 c;
    U8_NEXT(s, i, length, c);
    const std::size_t consumed = static_cast<std::size_t>(i) - offset;
    if (c < 0) return {0xFFFD, consumed, false};
    return {static_cast<char32_t>(c), consumed, true};
}

// Stops at the first ill-formed sequence; an empty text has none and is valid.
bool isValidUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto d = decodeUtf8(text, i);
        if (!d.valid) return false;
        i += d.length;
    }
    return true;
}

void appendUtf8(std::string& out, char32_t c) {
    // Surrogates and values past U+10FFFF have no valid UTF-8 form, and the unchecked append below
    // would still emit bytes for them, so they become U+FFFD first.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    // Four bytes hold the longest UTF-8 sequence.
    uint8_t buf[4];
    int32_t n = 0;
    U8_APPEND_UNSAFE(buf, n, c);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

// Each decode step pushes one code point, ill-formed runs as U+FFFD; the byte count reserved is an
// upper bound on the length.
std::u32string toUtf32(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto d = decodeUtf8(text, i);
        out.push_back(d.codePoint);
        i += d.length;
    }
    return out;
}

std::string fromUtf32(std::u32string_view codePoints) {
    std::string out;
    out.reserve(codePoints.size());
    // Reserves one byte per code point, the minimum; replacement of invalid values happens inside
    // appendUtf8.
    for (char32_t c : codePoints) appendUtf8(out, c);
    return out;
}

std::size_t codePointCount(std::string_view text) {
    std::size_t n = 0;
    // Counts decode steps, so each ill-formed run counts as one code point.
    for (std::size_t i = 0; i < text.size(); ++n) i += decodeUtf8(text, i).length;
    return n;
}

// ---- Graphemes ------------------------------------------------------------------

std::vector<std::size_t> graphemeBoundaries(std::string_view text) {
    return boundaries(BreakKind::character, text, "");
}

std::size_t graphemeCount(std::string_view text) {
    // ASCII needs no break iterator: every character is a cluster of its own
    // except CR LF, which is one.
    if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::size_t crlf = 0;
        // Counts non-overlapping CRLF pairs, resuming after each pair. Example: 'a\r\n\r\nb' is 6
        // bytes with 2 pairs, so 4 clusters.
        for (std::size_t at = text.find("\r\n"); at != std::string_view::npos; at = text.find("\r\n", at + 2)) ++crlf;
        return text.size() - crlf;
    }
    // Boundaries include both 0 and the end, so clusters are one fewer; an empty text gives {0}
    // and 0.
    return graphemeBoundaries(text).size() - 1;
}

std::string graphemePrefix(std::string_view text, std::size_t count) { return graphemeSlice(text, 0, count); }

std::string graphemeSlice(std::string_view text, std::size_t start, std::size_t count) {
    const auto b = graphemeBoundaries(text);
    const std::size_t clusters = b.size() - 1;
    // A start at or past the cluster count gives an empty string.
    if (start >= clusters) return {};
    // Taking min(count, clusters - start) before adding keeps start + count from overflowing for a
    // huge count such as SIZE_MAX. Example: 3 clusters, start 1, count 5 ends at cluster 3.
    const std::size_t end = std::min(clusters, start + std::min(count, clusters - start));
    return std::string(text.substr(b[start], b[end] - b[start]));
}

// Builds two parallel tables indexed by code point plus an end entry: the byte and the UTF-16
// offset where each code point starts. Example for 'a', 'é' and one 4-byte character: cpByte_ {0,
// 1, 3, 7}, cpUtf16_ {0, 1, 2, 4}. Code points never outnumber bytes, so size + 1 entries suffice.
TextOffsets::TextOffsets(std::string_view text) : graphemeByte_(graphemeBoundaries(text)) {
    cpByte_.reserve(text.size() + 1);
    cpUtf16_.reserve(text.size() + 1);
    std::size_t utf16 = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto d = decodeUtf8(text, i);
        cpByte_.push_back(i);
        cpUtf16_.push_back(utf16);
        // Supplementary code points take a surrogate pair; an ill-formed run decodes to U+FFFD and
        // counts as one unit.
        utf16 += d.codePoint >= 0x10000 ? 2 : 1;
        i += d.length;
    }
    cpByte_.push_back(text.size());
    cpUtf16_.push_back(utf16);
}

namespace {
// Index of the last entry <= value in an ascending table whose first entry is 0.
std::size_t indexAtOrBefore(const std::vector<std::size_t>& table, std::size_t value) {
    // upper_bound finds the first entry greater than value, and the one before it is the answer.
    // Because the first entry is 0 and value is unsigned, upper_bound never returns begin, so the
    // subtraction cannot wrap; values past the last entry give the last index.
    return static_cast<std::size_t>(std::upper_bound(table.begin(), table.end(), value) - table.begin()) - 1;
}
}  // namespace

std::size_t TextOffsets::utf16FromByte(std::size_t byteOffset) const {
    // A byte inside a multi-byte character maps to that character's start: in the table above,
    // byte 2 lies in 'é' and gives UTF-16 offset 1.
    return cpUtf16_[indexAtOrBefore(cpByte_, byteOffset)];
}
std::size_t TextOffsets::byteFromUtf16(std::size_t utf16Offset) const {
    // An offset between the two units of a surrogate pair maps to the pair's first byte: UTF-16
    // offset 3 gives byte 3.
    return cpByte_[indexAtOrBefore(cpUtf16_, utf16Offset)];
}
std::size_t TextOffsets::codePointFromByte(std::size_t byteOffset) const {
    return indexAtOrBefore(cpByte_, byteOffset);
}
std::size_t TextOffsets::byteFromCodePoint(std::size_t codePointOffset) const {
    // Clamps to the end entry, so an offset past the last code point gives byteCount().
    return cpByte_[std::min(codePointOffset, cpByte_.size() - 1)];
}
std::size_t TextOffsets::graphemeFromByte(std::size_t byteOffset) const {
    return indexAtOrBefore(graphemeByte_, byteOffset);
}
std::size_t TextOffsets::byteFromGrapheme(std::size_t graphemeIndex) const {
    // Clamps likewise: an index past the last cluster gives the text's end.
    return graphemeByte_[std::min(graphemeIndex, graphemeByte_.size() - 1)];
}

// ---- Character sets -------------------------------------------------------------

bool isWhitespace(char32_t c) { return c == U'\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR; }

bool isNewline(char32_t c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

bool isWhitespaceOrNewline(char32_t c) {
    // General category Z covers Zs, Zl (U+2028) and Zp (U+2029).
    return isWhitespace(c) || isNewline(c);
}

bool contains(CharacterSet set, char32_t c) {
    switch (set) {
        case CharacterSet::whitespaces: return isWhitespace(c);
        case CharacterSet::newlines: return isNewline(c);
        case CharacterSet::whitespacesAndNewlines: return isWhitespaceOrNewline(c);
    }
    // Reached only for a value outside the enumerators, which belongs to no set.
    return false;
}

bool hasWhiteSpaceProperty(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }

bool isAlphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

bool hasNumericType(char32_t c) {
    return u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool isAlphanumeric(char32_t c) {
    // Joins the letter, mark and number categories into one mask; U_GET_GC_MASK gives the single
    // bit of c's category, so one AND tests all three.
    constexpr auto mask = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK;
    return (U_GET_GC_MASK(static_cast<UChar32>(c)) & mask) != 0;
}

bool isUppercase(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE); }

bool isLowercase(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE); }

bool isPunctuation(char32_t c) { return u_ispunct(static_cast<UChar32>(c)); }

namespace {
bool inCategories(char32_t c, std::uint32_t mask) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & mask) != 0; }
}  // namespace

bool isLetter(char32_t c) { return inCategories(c, U_GC_L_MASK); }
bool isMark(char32_t c) { return inCategories(c, U_GC_M_MASK); }
bool isSymbol(char32_t c) { return inCategories(c, U_GC_S_MASK); }
bool isDecimalDigit(char32_t c) { return inCategories(c, U_GC_ND_MASK); }
std::optional<int> decimalDigitValue(char32_t c) {
    if (!isDecimalDigit(c)) return std::nullopt;
    const int32_t value = u_charDigitValue(static_cast<UChar32>(c));
    // Keeps the result to a single digit even if ICU reports another value for a category-Nd code
    // point.
    if (value < 0 || value > 9) return std::nullopt;
    return value;
}
bool isSeparator(char32_t c) { return inCategories(c, U_GC_Z_MASK); }
bool isControl(char32_t c) { return inCategories(c, U_GC_CC_MASK | U_GC_CF_MASK); }
bool isUnusualCharacter(char32_t c) {
    // Tab, hyphen and apostrophe pass before the category test; digits, punctuation and symbols
    // otherwise count as unusual, so '7' returns true.
    if (c == U'\t' || c == U'-' || c == U'\'') return false;
    return !inCategories(c, U_GC_L_MASK | U_GC_M_MASK | U_GC_ZS_MASK);
}
bool hasEmojiProperty(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EMOJI); }
bool hasEmojiPresentationProperty(char32_t c) {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EMOJI_PRESENTATION);
}

// Walks cluster by cluster; a cluster whose first code point has White_Space ends the current
// word, and the next word starts after the whole cluster. Example 'a  b': bounds {0, 1, 2, 3, 4};
// the cluster at 1 emits 'a', the one at 2 emits nothing, and 'b' is added after the loop. The
// views point into text, which must outlive them.
std::vector<std::string_view> whiteSpaceSeparatedWords(std::string_view text) {
    std::vector<std::string_view> words;
    const auto bounds = graphemeBoundaries(text);
    std::size_t wordStart = 0;
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
        if (!hasWhiteSpaceProperty(decodeUtf8(text, bounds[i]).codePoint)) continue;
        // The length check drops empty words between adjacent blanks and before a leading blank.
        if (bounds[i] > wordStart) words.push_back(text.substr(wordStart, bounds[i] - wordStart));
        wordStart = bounds[i + 1];
    }
    if (text.size() > wordStart) words.push_back(text.substr(wordStart));
    return words;
}

std::string oneLinePreview(std::string_view text, std::size_t limit, std::size_t kept) {
    // Line feeds and tabs are single ASCII bytes, which never occur inside a multi-byte UTF-8
    // sequence, so replacing bytes changes no other character.
    std::string flat(text);
    for (char& c : flat)
        if (c == '\n' || c == '\t') c = ' ';
    const auto bounds = graphemeBoundaries(flat);
    std::string joined;
    std::size_t pieceStart = 0;
    // Appends flat[pieceStart, end) after one separating space, skipping empty pieces, so space
    // runs and spaces at either end leave no trace.
    auto flush = [&](std::size_t end) {
        if (end > pieceStart) {
            if (!joined.empty()) joined += ' ';
            joined.append(flat, pieceStart, end - pieceStart);
        }
    };
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
        // Only a one-byte cluster that is ' ' splits; a space carrying a combining mark forms a
        // longer cluster and stays inside its piece.
        if (bounds[i + 1] - bounds[i] == 1 && flat[bounds[i]] == ' ') {
            flush(bounds[i]);
            pieceStart = bounds[i + 1];
        }
    }
    flush(flat.size());
    // The limits count clusters, not bytes. Example: 'hello world' with limit 5 and kept 4 gives
    // 'hell…'.
    if (graphemeCount(joined) <= limit) return joined;
    return graphemePrefix(joined, kept) + "\u2026";
}

std::string trim(std::string_view text, CharacterSet set) { return std::string(trimmedView(text, set)); }

std::string_view trimmedView(std::string_view text, CharacterSet set) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const auto d = decodeUtf8(text, begin);
        // An ill-formed sequence at the front stops trimming there.
        if (!d.valid || !contains(set, d.codePoint)) break;
        begin += d.length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // The last code point starts at its lead byte; an ill-formed tail is kept.
        std::size_t start = end - 1;
        while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        const auto d = decodeUtf8(text, start);
        // Stops when the bytes from start are not exactly one valid code point ending at end, so
        // an ill-formed tail and everything before it stay.
        if (!d.valid || start + d.length != end || !contains(set, d.codePoint)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

// ---- Case -------------------------------------------------------------------------

std::string lowercased(std::string_view text, std::string_view locale) {
    const std::string loc = localeId(locale);
    // Full lowercase mapping with no options; a failure leaves the text unchanged through mapCase.
    return mapCase(text, [&](icu::StringPiece s, icu::ByteSink& sink, UErrorCode& st) {
        icu::CaseMap::utf8ToLower(loc.c_str(), 0, s, sink, nullptr, st);
    });
}

std::string uppercased(std::string_view text, std::string_view locale) {
    const std::string loc = localeId(locale);
    return mapCase(text, [&](icu::StringPiece s, icu::ByteSink& sink, UErrorCode& st) {
        icu::CaseMap::utf8ToUpper(loc.c_str(), 0, s, sink, nullptr, st);
    });
}

std::string capitalized(std::string_view text, std::string_view locale) {
    const std::string loc = localeId(locale);
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        // Copy the blanks, then titlecase the following run of non-blanks as one unit.
        std::size_t wordStart = i;
        while (wordStart < text.size()) {
            const auto d = decodeUtf8(text, wordStart);
            if (!hasWhiteSpaceProperty(d.codePoint)) break;
            wordStart += d.length;
        }
        out.append(text.substr(i, wordStart - i));
        std::size_t wordEnd = wordStart;
        while (wordEnd < text.size()) {
            const auto d = decodeUtf8(text, wordEnd);
            if (hasWhiteSpaceProperty(d.codePoint)) break;
            wordEnd += d.length;
        }
        if (wordEnd > wordStart) {
            out += mapCase(text.substr(wordStart, wordEnd - wordStart),
                           [&](icu::StringPiece s, icu::ByteSink& sink, UErrorCode& st) {
                               // U_TITLECASE_WHOLE_STRING titlecases the run as one unit instead
                               // of at ICU's word breaks, so 'hello-world' keeps its second part
                               // lowercase; U_TITLECASE_NO_BREAK_ADJUSTMENT titlecases the run's
                               // first character as it stands rather than moving ahead to the
                               // first cased letter.
                               icu::CaseMap::utf8ToTitle(loc.c_str(),
                                                         U_TITLECASE_WHOLE_STRING | U_TITLECASE_NO_BREAK_ADJUSTMENT,
                                                         nullptr, s, sink, nullptr, st);
                           });
        }
        // Each pass consumes blanks, a non-blank run, or both, so the loop finishes; trailing
        // blanks are copied in a last pass whose run is empty.
        i = wordEnd;
    }
    return out;
}

std::weak_ordering caseInsensitiveCompare(std::string_view a, std::string_view b) {
    // u_strCaseCompare works on UTF-16, so both sides are converted first; ill-formed bytes
    // compare as U+FFFD.
    const auto ua = detail::toUtf16Text(a);
    const auto ub = detail::toUtf16Text(b);
    UErrorCode status = U_ZERO_ERROR;
    const int c = u_strCaseCompare(ua.getBuffer(), ua.length(), ub.getBuffer(), ub.length(),
                                   U_FOLD_CASE_DEFAULT | U_COMPARE_CODE_POINT_ORDER, &status);
    return toOrdering(c);
}

std::weak_ordering localizedCaseInsensitiveCompare(std::string_view a, std::string_view b, std::string_view locale) {
    thread_local std::map<std::string, std::unique_ptr<icu::Collator>> collators;
    // Collators are created per thread and per locale name on first use; operator[] inserts an
    // empty slot for a new locale.
    auto& collator = collators[std::string(locale)];
    if (!collator) {
        UErrorCode status = U_ZERO_ERROR;
        collator.reset(icu::Collator::createInstance(icu::Locale(std::string(locale).c_str()), status));
        if (U_FAILURE(status) || !collator) {
            // Clearing the slot makes a later call for this locale try creation again; this call
            // falls back to locale-independent folding.
            collator.reset();
            return caseInsensitiveCompare(a, b);
        }
        // Secondary strength tells base letters and accents apart but ignores case: 'a' equals 'A'
        // yet differs from 'á'.
        collator->setStrength(icu::Collator::SECONDARY);
    }
    UErrorCode status = U_ZERO_ERROR;
    const auto r = collator->compareUTF8(piece(a), piece(b), status);
    return toOrdering(r == UCOL_LESS ? -1 : r == UCOL_GREATER ? 1 : 0);
}

// ---- Normalisation ----------------------------------------------------------------

std::string nfc(std::string_view text) { return normalize(text, &icu::Normalizer2::getNFCInstance); }
// The same helper with the decomposing and compatibility-composing instances.
std::string nfd(std::string_view text) { return normalize(text, &icu::Normalizer2::getNFDInstance); }
std::string nfkc(std::string_view text) { return normalize(text, &icu::Normalizer2::getNFKCInstance); }

std::string foldingDiacritics(std::string_view text) {
    // Decomposes first so accents become separate Mn code points, then copies each other code
    // point byte for byte. Example: 'é' becomes 'e' plus U+0301, and only 'e' is kept.
    const std::string decomposed = nfd(text);
    std::string out;
    out.reserve(decomposed.size());
    for (std::size_t i = 0; i < decomposed.size();) {
        const auto d = decodeUtf8(decomposed, i);
        if (!inCategories(d.codePoint, U_GC_MN_MASK)) out.append(decomposed, i, d.length);
        i += d.length;
    }
    return out;
}

// ---- Words and sentences ----------------------------------------------------------

std::vector<WordSegment> wordSegments(std::string_view text, std::string_view locale) {
    std::vector<WordSegment> out;
    // Unlike boundaries, an empty text or a failed setText yields no segments at all.
    if (text.empty()) return out;
    auto& bi = detail::breakIterator(BreakKind::word, locale);
    detail::Utf8Iteration iteration(bi, text);
    if (!iteration.ok()) return out;
    std::size_t previous = 0;
    for (int32_t b = bi.next(); b != icu::BreakIterator::DONE; b = bi.next()) {
        // The rule status belongs to the segment that ends at the current boundary.
        const bool wordLike = bi.getRuleStatus() >= UBRK_WORD_NONE_LIMIT;
        // Each segment runs from the previous boundary to this one, so together they tile the
        // text. Example 'hi, yo' gives 'hi', ',', ' ', 'yo', only the first and last word-like.
        out.push_back({{previous, static_cast<std::size_t>(b)}, wordLike});
        previous = static_cast<std::size_t>(b);
    }
    return out;
}

std::vector<TextRange> words(std::string_view text, std::string_view locale) {
    std::vector<TextRange> out;
    for (const auto& segment : wordSegments(text, locale))
        if (segment.isWordLike) out.push_back(segment.range);
    return out;
}

std::vector<TextRange> sentences(std::string_view text, std::string_view locale) {
    // Consecutive boundaries bound each sentence; an empty text gives {0} and so no ranges.
    const auto b = boundaries(BreakKind::sentence, text, locale);
    std::vector<TextRange> out;
    for (std::size_t i = 0; i + 1 < b.size(); ++i) out.push_back({b[i], b[i + 1]});
    return out;
}

}  // namespace platform::text
