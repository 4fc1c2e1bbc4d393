#pragma once

// What the Kokoro chunker needs of a language-aware text service: the
// sentences of a text and the punctuation tokens a lexical tagger would mark.
// The platform implementation stands on the text layer's ICU segmentation;
// tests script their own splitters.

#include <string>
#include <string_view>
#include <vector>

#include "platform/text/Unicode.h"

namespace auralith {

class KokoroLanguageServices {
public:
    virtual ~KokoroLanguageServices() = default;
    // The sentences of `text` in order, as the tokenizer reports them (untrimmed).
    virtual std::vector<std::string> sentences(std::string_view text) = 0;
    // The byte ranges of the tokens of `text` tagged as punctuation, in order.
    virtual std::vector<platform::text::TextRange> punctuationTokens(std::string_view text) = 0;
};

// Sentences from the text layer's sentence breaks in the locale of the text's
// script (any kana: "ja", else any Han ideograph: "zh", else "en"); punctuation
// tokens are the word-break segments whose code points are all punctuation.
// Stateless; any thread.
class PlatformKokoroLanguageServices final : public KokoroLanguageServices {
public:
    std::vector<std::string> sentences(std::string_view text) override;
    std::vector<platform::text::TextRange> punctuationTokens(std::string_view text) override;
    // "ja", "zh" or "en", standing in for a language recogniser.
    static std::string_view sentenceLocale(std::string_view text);
};

}  // namespace auralith
