/*
 * Keeps a per-user table of uncommon dictated words and how often each was said, stored in
 * PreferencesStore, and ranks that table for display. learn splits text with words, skips stop
 * words and words already listed as contextual phrases, counts the rest under their spelling as
 * dictated, trims the table once it passes the cap, then writes it back. suggestions, promote,
 * dismiss and reset read or replace the same stored table. promote also appends the trimmed word
 * to the contextual phrases list before dismissing it.
 */
#include "Parlowen/dictation/VocabularyLearner.h"

#include <algorithm>
#include <map>
#include <unordered_set>

#include "Parlowen/services/settings/PreferencesStore.h"
#include "platform/text/Unicode.h"

namespace parlowen {
namespace {

namespace text = platform::text;

using Table = std::map<std::string, std::int64_t>;

// A word character is an ASCII apostrophe, an ASCII digit or an alphabetic scalar. So "don't"
// stays one word, while a typographic apostrophe or a hyphen ends the word.
bool isWordScalar(char32_t c) {
    return c == U'\'' || (c >= U'0' && c <= U'9') || platform::text::isAlphabetic(c);
}

// Highest count first; equal counts by code points after canonical composition.
std::vector<VocabularyLearner::Suggestion> inSuggestionOrder(const Table& table) {
    // The sort key is the NFC form of the word, so two stored spellings that are canonically equal
    // sort next to each other. The raw word is kept as the value to return.
    struct Keyed {
        std::string key;
        VocabularyLearner::Suggestion suggestion;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(table.size());
    for (const auto& [word, count] : table) keyed.push_back({text::nfc(word), {word, count}});
    // Orders by count descending, then by NFC key, then by raw bytes. The last step gives a strict
    // order even when two stored entries share one NFC form.
    std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        if (a.suggestion.count != b.suggestion.count) return a.suggestion.count > b.suggestion.count;
        if (a.key != b.key) return a.key < b.key;  // UTF-8 byte order is code-point order
        return a.suggestion.word < b.suggestion.word;
    });
    std::vector<VocabularyLearner::Suggestion> out;
    out.reserve(keyed.size());
    for (auto& k : keyed) out.push_back(std::move(k.suggestion));
    return out;
}

}  // namespace

VocabularyLearner::VocabularyLearner(PreferencesStore& preferences)
    : preferences(preferences), logger_("com.kelvatrum.Parlowen", "vocab-learner") {}

// A function-local static built on first use. Every entry is lowercase because learn compares it
// against the lowercased, composed word.
const std::unordered_set<std::string>& VocabularyLearner::stopWords() {
    static const std::unordered_set<std::string> words{
        "the",   "and",    "for",    "are",   "but",   "not",    "you",   "all",    "can",   "had",
        "her",   "was",    "one",    "our",   "out",   "day",    "get",   "has",    "him",   "his",
        "how",   "man",    "new",    "now",   "old",   "see",    "two",   "way",    "who",   "boy",
        "did",   "its",    "let",    "put",   "say",   "she",    "too",   "use",    "your",  "yours",
        "this",  "that",   "with",   "from",  "they",  "have",   "been",  "were",   "will",  "what",
        "when",  "where",  "which",  "would", "could", "should", "their", "them",   "then",  "than",
        "into",  "just",   "like",   "make",  "much",  "some",   "very",  "want",   "well",  "also",
        "back",  "down",   "even",   "good",  "here",  "knew",   "know",  "long",   "look",  "made",
        "many",  "more",   "most",   "must",  "need",  "next",   "only",  "over",   "said",  "same",
        "show",  "such",   "take",   "tell",  "thing", "think",  "told",  "took",   "turn",  "upon",
        "wait",  "went",   "while",  "year",  "yeah",  "okay",   "right", "really", "going", "thanks",
        "thank", "please",
    };
    return words;
}

// Splits the text into runs of word scalars. A run is kept only if it has at least
// minimumWordLength graphemes, so short runs such as "Ok" or "12" vanish.
std::vector<std::string> VocabularyLearner::words(std::string_view dictated) {
    // Composed first: a decomposed accent is not a letter and would split its word.
    const std::string input = text::nfc(dictated);
    std::vector<std::string> out;
    std::string current;
    auto finish = [&] {
        if (text::graphemeCount(current) >= minimumWordLength) out.push_back(current);
        current.clear();
    };
    for (std::size_t offset = 0; offset < input.size();) {
        // An ill-formed byte sequence comes back with valid false, so it ends the current word
        // just as a space would.
        const auto decoded = text::decodeUtf8(input, offset);
        if (decoded.valid && isWordScalar(decoded.codePoint))
            current.append(input.substr(offset, decoded.length));
        else
            finish();
        offset += decoded.length;
    }
    // Flushes the last run, since the input may end inside a word.
    finish();
    return out;
}

void VocabularyLearner::learn(std::string_view input) {
    // Returns without any store write when learning is off or the input is empty. Otherwise a
    // store write happens whenever at least one word was found, even if every word is then
    // skipped.
    if (!preferences.learnFromDictation() || input.empty()) return;

    // Lowercase, then NFC, so "Kubernetes" matches the hint "kubernetes". The counted key stays
    // the word as dictated, so "Parser" and "parser" are separate entries.
    auto folded = [](std::string_view s) { return text::nfc(text::lowercased(s)); };
    std::unordered_set<std::string> knownHints;
    for (const auto& phrase : preferences.dictationContextualPhrases()) knownHints.insert(folded(phrase));

    const auto dictated = words(input);
    if (dictated.empty()) return;

    Table table = preferences.learnedVocabulary();
    for (const auto& word : dictated) {
        const auto lower = folded(word);
        // Hints are compared one word at a time. A multi-word phrase such as "machine learning"
        // therefore never filters either of its words.
        if (stopWords().contains(lower) || knownHints.contains(lower)) continue;
        ++table[word];
    }
    // Trims only when the size goes past cap. For example, 1000 entries plus one new word makes
    // 1001, and the table keeps the first keptAfterTrim entries in suggestion order.
    if (table.size() > cap) {
        auto kept = inSuggestionOrder(table);
        kept.resize(keptAfterTrim);
        table.clear();
        for (auto& s : kept) table.emplace(std::move(s.word), s.count);
        logger_.info("learned vocabulary evicted to {} entries (cap {})", table.size(), cap);
    }
    preferences.learnedVocabulary.set(std::move(table));
}

std::vector<VocabularyLearner::Suggestion> VocabularyLearner::suggestions(std::ptrdiff_t limit) const {
    auto all = inSuggestionOrder(preferences.learnedVocabulary());
    // A negative limit is treated as 0. A limit above the table size returns everything, so a
    // limit of 8 on three entries yields three.
    all.resize(std::min(all.size(), static_cast<std::size_t>(std::max<std::ptrdiff_t>(limit, 0))));
    return all;
}

void VocabularyLearner::promote(std::string_view word) {
    const auto trimmed = text::trim(word);
    // A word that is only whitespace changes nothing and writes nothing.
    if (trimmed.empty()) return;
    auto hints = preferences.dictationContextualPhrases();
    // The duplicate check is an exact, case-sensitive match against the trimmed text.
    if (std::find(hints.begin(), hints.end(), trimmed) == hints.end()) {
        hints.push_back(trimmed);
        preferences.dictationContextualPhrases.set(std::move(hints));
    }
    // Erases the word exactly as passed, untrimmed. Promoting " Kubernetes " removes that entry
    // and leaves a separate "Kubernetes" entry in place.
    dismiss(word);
}

void VocabularyLearner::dismiss(std::string_view word) {
    auto table = preferences.learnedVocabulary();
    // Only an exact, case-sensitive key is erased. The table is written back even when nothing
    // matched.
    table.erase(std::string(word));
    preferences.learnedVocabulary.set(std::move(table));
}

void VocabularyLearner::reset() {
    preferences.learnedVocabulary.set({});
    logger_.info("learned vocabulary reset");
}

}  // namespace parlowen
