/*
 * Assigns an English lexical class to each word of a text by rules. tag walks the word segments of
 * the text and skips those that are not word-like. It hands each word to classify together with
 * the class and normalised spelling of the word before it, so context carries across punctuation.
 * classify tries, in order, a leading numeric character, the closed-class word lists, then context
 * and suffix rules, and otherwise calls the word a noun. Its tables are function-local statics,
 * built once and only read afterwards.
 */
#include "platform/text/LexicalTagger.h"

#include <string>
#include <unordered_map>
#include <unordered_set>

namespace platform::text {
namespace {

using C = LexicalClass;

// The keys are string_views of string literals, which live for the whole program. emplace keeps a
// key that already exists, so a word listed under two classes keeps the class of the earlier add
// call. Initialisation of a function-local static runs once, even when the first callers arrive
// concurrently.
const std::unordered_map<std::string_view, LexicalClass>& closedClasses() {
    static const auto* table = [] {
        auto* t = new std::unordered_map<std::string_view, LexicalClass>;
        auto add = [t](LexicalClass c, std::initializer_list<std::string_view> words) {
            for (auto w : words) t->emplace(w, c);
        };
        add(C::determiner, {"a", "an", "the", "this", "that", "these", "those", "my", "your", "his", "her", "its",
                            "our", "their", "some", "any", "no", "every", "each", "all", "both", "either",
                            "neither", "another", "such", "what", "which", "whose", "much", "many", "few",
                            "several", "whatever", "whichever"});
        add(C::pronoun, {"i", "me", "you", "he", "him", "she", "it", "we", "us", "they", "them", "myself",
                         "yourself", "himself", "herself", "itself", "ourselves", "yourselves", "themselves",
                         "mine", "yours", "hers", "ours", "theirs", "who", "whom", "whoever", "someone",
                         "somebody", "something", "anyone", "anybody", "anything", "everyone", "everybody",
                         "everything", "nobody", "nothing", "i'm", "you're", "he's", "she's", "it's", "we're",
                         "they're", "i've", "you've", "we've", "they've", "i'll", "you'll", "he'll", "she'll",
                         "we'll", "they'll", "i'd", "you'd", "he'd", "she'd", "we'd", "they'd"});
        add(C::preposition, {"about", "above", "across", "after", "against", "along", "among", "around", "at",
                             "before", "behind", "below", "beneath", "beside", "besides", "between", "beyond",
                             "by", "despite", "down", "during", "except", "for", "from", "in", "inside", "into",
                             "like", "near", "of", "off", "on", "onto", "out", "outside", "over", "past", "since",
                             "through", "throughout", "to", "toward", "towards", "under", "underneath", "until",
                             "upon", "via", "with", "within", "without", "per"});
        add(C::conjunction, {"and", "or", "but", "nor", "yet", "so", "because", "although", "though", "while",
                             "whereas", "unless", "if", "whether", "than", "once"});
        add(C::interjection, {"oh", "ah", "wow", "hey", "hello", "hi", "ouch", "oops", "alas", "hmm", "yes",
                              "yeah", "okay", "ok", "bye", "goodbye", "hooray", "ugh", "uh", "um"});
        add(C::particle, {"not", "n't", "up"});
        add(C::verb, {"be", "am", "is", "are", "was", "were", "been", "being", "have", "has", "had", "having",
                      "do", "does", "did", "will", "would", "shall", "should", "can", "could", "may", "might",
                      "must", "isn't", "aren't", "wasn't", "weren't", "don't", "doesn't", "didn't", "won't",
                      "wouldn't", "can't", "couldn't", "shouldn't", "haven't", "hasn't", "hadn't"});
        add(C::adverb, {"very", "too", "also", "just", "only", "never", "always", "often", "soon", "now", "then",
                        "here", "there", "again", "already", "still", "even", "almost", "quite", "rather",
                        "well", "how", "when", "where", "why", "ever", "perhaps", "maybe"});
        add(C::number, {"zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten",
                        "eleven", "twelve", "thirteen", "fourteen", "fifteen", "sixteen", "seventeen",
                        "eighteen", "nineteen", "twenty", "thirty", "forty", "fifty", "sixty", "seventy",
                        "eighty", "ninety", "hundred", "thousand", "million", "billion", "trillion"});
        return t;
    }();
    return *table;
}

// Words before which the next word is read as a verb.
bool leadsToVerb(std::string_view previousWord) {
    // Subject pronouns are in the set too, so in "she saw" the word "saw" is read as a verb.
    static const std::unordered_set<std::string_view> words{
        "to", "will", "would", "shall", "should", "can", "could", "may", "might", "must", "do", "does", "did",
        "don't", "doesn't", "didn't", "won't", "can't", "i", "you", "we", "they", "he", "she"};
    return words.contains(previousWord);
}

// minLength keeps short words out of the suffix rules. With 5, "need" is not matched by "ed",
// while "barked" is.
bool endsWith(std::string_view w, std::string_view suffix, std::size_t minLength) {
    return w.size() >= minLength && w.ends_with(suffix);
}

std::optional<LexicalClass> bySuffix(std::string_view w) {
    static const std::unordered_set<std::string_view> notAdverbs{"family", "supply", "apply", "reply", "belly",
                                                                 "jelly",  "bully",  "rally", "july",  "italy",
                                                                 "ally",   "fly",    "holy",  "ugly",  "silly"};
    // This rule runs first and needs at least five letters, so "early" is an adverb. The set lists
    // words that end in "ly" but are not adverbs.
    if (endsWith(w, "ly", 5) && !notAdverbs.contains(w)) return C::adverb;
    // Adjective suffixes need six letters, so "famous" qualifies but "drive" does not.
    for (auto s : {"ous", "ful", "ive", "able", "ible", "ical", "less", "ish"})
        if (endsWith(w, s, 6)) return C::adjective;
    if (endsWith(w, "ic", 5)) return C::adjective;
    for (auto s : {"ize", "ise", "ify", "ed", "ing"})
        if (endsWith(w, s, 5)) return C::verb;
    return std::nullopt;
}

// Lower-cased, with typographic apostrophes read as the plain one.
std::string plainLower(std::string_view word) {
    // U+2019 is three bytes in UTF-8, which is why exactly three bytes are replaced by the
    // one-byte apostrophe.
    std::string lower = lowercased(word);
    for (std::size_t p; (p = lower.find("\u2019")) != std::string::npos;) lower.replace(p, 3, "'");
    return lower;
}

}  // namespace

std::optional<LexicalClass> EnglishLexicalTagger::classify(std::string_view word, std::optional<LexicalClass> previous,
                                                           std::string_view previousWord) {
    // An empty view returns no class before decodeUtf8 reads a first byte.
    if (word.empty()) return std::nullopt;
    // Only the first code point is checked, so "3rd" counts as a number as well as "3".
    if (hasNumericType(decodeUtf8(word, 0).codePoint)) return C::number;
    const std::string lower = plainLower(word);
    const auto& closed = closedClasses();
    // The closed lists win over context: "the" after "to" is still a determiner.
    if (auto it = closed.find(lower); it != closed.end()) return it->second;

    auto suffix = bySuffix(lower);
    // After a word that leads to a verb, anything but a suffix-marked adverb becomes a verb: "to
    // read" gives a verb, while "to quickly" gives an adverb.
    if (leadsToVerb(previousWord) && suffix != C::adverb) return C::verb;
    // After a determiner, anything but a suffix-marked adjective is a noun, even a word with a
    // verb suffix: "the barked" gives a noun, while "a beautiful" gives an adjective.
    if (previous == C::determiner && suffix != C::adjective) return C::noun;
    if (suffix) return suffix;
    return C::noun;
}

std::vector<TaggedWord> EnglishLexicalTagger::tag(std::string_view text) {
    std::vector<TaggedWord> out;
    std::optional<LexicalClass> previous;
    std::string previousWord;
    for (const auto& segment : wordSegments(text, "en_US")) {
        // Skipped segments leave previous untouched, so the word after a comma still sees the word
        // before it.
        if (!segment.isWordLike) continue;
        auto word = segment.range.of(text);
        auto c = classify(word, previous, previousWord);
        out.push_back({segment.range, c});
        previous = c;
        // The word is stored in normalised form, so leadsToVerb finds "don’t" as "don't".
        previousWord = plainLower(word);
    }
    return out;
}

}  // namespace platform::text
