/*
 * Picks words worth offering as recognition hints from a piece of text, and holds the state of a
 * small panel that adds one word to the stored hint list. Text is cut into runs of letters,
 * digits, apostrophes and hyphens, trimmed, filtered by length, a fixed stop-word list and
 * case-insensitive repeats, and returned with capitalised words first. The model reads and writes
 * the whole hint list through PreferencesStore, posts a confirmation, and closes the panel later
 * on the main executor. A showing counter bumped on close voids dismissals scheduled before it.
 */
#include "Parlowen/dictation/QuickAddHint.h"

#include <algorithm>

#include "Parlowen/services/settings/PreferencesStore.h"
#include "platform/text/Unicode.h"

namespace parlowen {
namespace {

namespace text = platform::text;

// Only the ASCII apostrophe counts, so a typographic one (U+2019) separates words.
bool isHintWordScalar(char32_t c) { return c == U'\'' || c == U'-' || platform::text::isAlphanumeric(c); }

// The pieces of `input` between separators, empty ones dropped.
std::vector<std::string_view> pieces(std::string_view input) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    // offset advances by each decoded length, and start jumps past every separator, so a run of
    // separators pushes nothing because offset never exceeds start.
    for (std::size_t offset = 0; offset < input.size();) {
        const auto decoded = text::decodeUtf8(input, offset);
        if (!decoded.valid || !isHintWordScalar(decoded.codePoint)) {
            if (offset > start) out.push_back(input.substr(start, offset - start));
            start = offset + decoded.length;
        }
        offset += decoded.length;
    }
    if (input.size() > start) out.push_back(input.substr(start));
    return out;
}

std::string_view trimApostrophesAndHyphens(std::string_view piece) {
    const auto first = piece.find_first_not_of("'-");
    if (first == std::string_view::npos) return {};
    // find_last_not_of cannot return npos here because first already found a kept character; for
    // "--Quon''" first is 2 and last is 5, giving "Quon".
    return piece.substr(first, piece.find_last_not_of("'-") - first + 1);
}

}  // namespace

std::vector<std::string> QuickAddHint::extractCandidates(std::string_view input, std::ptrdiff_t limit) {
    std::unordered_set<std::string> seen;
    std::vector<std::string> capitalised;
    std::vector<std::string> long_;
    for (const auto piece : pieces(input)) {
        const auto word = trimApostrophesAndHyphens(piece);
        const auto length = text::graphemeCount(word);
        // Length is counted in graphemes, so a single letter built from two scalars is still one
        // and is dropped.
        if (length < 2) continue;
        auto lower = text::nfc(text::lowercased(word));
        // The lower-cased NFC form enters seen even when the word turns out neither capitalised
        // nor long, so an earlier short "bob" keeps a later "Bob" out; stop words are rejected
        // before the insert and never enter seen.
        if (QuickAddHintModel::stopWords().contains(lower) || !seen.insert(std::move(lower)).second) continue;
        // Only the first scalar decides, so a word starting with a digit is never capitalised and
        // is kept only at five graphemes or more.
        if (platform::text::isUppercase(text::decodeUtf8(word, 0).codePoint))
            capitalised.emplace_back(word);
        else if (length >= 5)
            long_.emplace_back(word);
    }
    capitalised.insert(capitalised.end(), std::make_move_iterator(long_.begin()), std::make_move_iterator(long_.end()));
    // A negative limit clamps to zero and returns nothing; the sample sentence with limit 3 keeps
    // only Met, Priya and Oakland.
    capitalised.resize(std::min(capitalised.size(), static_cast<std::size_t>(std::max<std::ptrdiff_t>(limit, 0))));
    return capitalised;
}

// Built once on first call; every entry is already lower case, matching the lowered form it is
// compared with.
const std::unordered_set<std::string>& QuickAddHintModel::stopWords() {
    static const std::unordered_set<std::string> words{
        "a",  "an",   "and",  "are",  "as",   "at",   "be",   "but",  "by",    "do",   "for",
        "from", "had", "has", "have", "he",   "her",  "his",  "i",    "if",    "in",   "is",
        "it", "its",  "me",   "my",   "no",   "not",  "of",   "on",   "or",    "so",   "that",
        "the", "this", "to",  "up",   "us",   "was",  "we",   "were", "what",  "when", "where",
        "who", "will", "with", "would", "you", "your", "yes", "im",   "am",    "ok",
    };
    return words;
}

// preferences and mainExecutor are held by reference and must outlive the model;
// recentWordsProvider may be empty.
QuickAddHintModel::QuickAddHintModel(PreferencesStore& preferences,
                                     std::function<std::vector<std::string>()> recentWordsProvider,
                                     platform::Executor& mainExecutor)
    : preferences(preferences), recentWordsProvider(std::move(recentWordsProvider)), main_(mainExecutor) {}

QuickAddHintModel::~QuickAddHintModel() = default;

// The duplicate check is an exact comparison with the trimmed word, so "kubernetes" is a new hint
// beside "Kubernetes". The whole list is written back with the word appended. A blank input
// returns before any write, confirmation or timer, and entry is never changed here.
bool QuickAddHintModel::add(std::string_view input) {
    const auto word = text::trim(input);
    if (word.empty()) return false;
    auto hints = preferences.dictationContextualPhrases();
    if (std::find(hints.begin(), hints.end(), word) != hints.end()) {
        lastAddedConfirmation.set("“" + word + "” is already in your hints.");
        scheduleDismiss(dismissDelayAfterDuplicate);
        return false;
    }
    hints.push_back(word);
    preferences.dictationContextualPhrases.set(std::move(hints));
    lastAddedConfirmation.set("Added “" + word + "” to Recognition Hints.");
    scheduleDismiss(dismissDelayAfterAdding);
    return true;
}

bool QuickAddHintModel::canAdd(std::string_view entry) { return !text::trim(entry).empty(); }

void QuickAddHintModel::willShow() {
    recentWords.set(recentWordsProvider ? recentWordsProvider() : std::vector<std::string>{});
    // Incremented on every showing, so its value changes even when the recent words are the same.
    focusToken.set(focusToken() + 1);
}

void QuickAddHintModel::pickRecentWord(const std::string& word) {
    entry.set(word);
    focusToken.set(focusToken() + 1);
}

void QuickAddHintModel::panelWillClose() {
    entry.set("");
    lastAddedConfirmation.set(std::nullopt);
    // Every dismissal scheduled before this close now finds a different showing_ and does nothing.
    ++showing_;
}

void QuickAddHintModel::scheduleDismiss(platform::Duration delay) {
    // Not cancelled by a later add: each confirmation closes the panel on its
    // own schedule, as long as the panel has not been closed in between.
    main_.postAfter(delay, lifetime_.guard([this, showing = showing_] {
        // A model destroyed before the delay gets no call, as the guard wrapper and the reset case
        // in the model tests show.
        if (showing == showing_ && onDismiss) onDismiss();
    }));
}

}  // namespace parlowen
