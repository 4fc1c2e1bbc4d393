#pragma once

// Part-of-speech tagging of words: which lexical class each word of a text
// belongs to. Word units only; punctuation and white space are left out.

#include <optional>
#include <string_view>
#include <vector>

#include "platform/text/Unicode.h"

namespace platform::text {

enum class LexicalClass {
    noun,
    verb,
    adjective,
    adverb,
    pronoun,
    determiner,
    particle,
    preposition,
    number,
    conjunction,
    interjection,
    personalName,
    placeName,
    organizationName,
    otherWord,
};

struct TaggedWord {
    TextRange range;  // byte offsets into the tagged text
    std::optional<LexicalClass> lexicalClass;
    friend bool operator==(const TaggedWord&, const TaggedWord&) = default;
};

class LexicalTagger {
public:
    virtual ~LexicalTagger() = default;
    // Every word of `text`, in order, with its class (or none).
    virtual std::vector<TaggedWord> tag(std::string_view text) = 0;
};

// English, by rules: closed-class word lists (determiners, pronouns,
// prepositions, conjunctions, interjections, particles, auxiliaries), numbers,
// a little context (after "to" or a modal a verb, after a determiner a noun
// unless the suffix says otherwise), suffixes for verbs, adjectives and
// adverbs, and nouns otherwise. Words are those of the text layer's word
// breaks. Stateless; any thread.
class EnglishLexicalTagger final : public LexicalTagger {
public:
    std::vector<TaggedWord> tag(std::string_view text) override;
    // The class of one word (any letter case) after `previous` (none at the start).
    static std::optional<LexicalClass> classify(std::string_view word, std::optional<LexicalClass> previous,
                                                std::string_view previousWord);
};

}  // namespace platform::text
