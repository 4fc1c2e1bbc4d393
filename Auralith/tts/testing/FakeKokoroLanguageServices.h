#pragma once

// Test double of the chunker's language services. Sentences end after ".",
// "!" or "?" followed by a blank (the blank stays with the sentence), unless a
// splitter is scripted; every punctuation code point is a token of its own,
// unless a tagger is scripted. Records what it was asked.

#include <functional>
#include <string>
#include <vector>

#include "Auralith/tts/KokoroLanguageServices.h"

namespace auralith {

class FakeKokoroLanguageServices final : public KokoroLanguageServices {
public:
    std::function<std::vector<std::string>(std::string_view)> sentenceSplitter;
    std::function<std::vector<platform::text::TextRange>(std::string_view)> punctuationTagger;
    std::vector<std::string> sentenceRequests;
    std::vector<std::string> punctuationRequests;

    std::vector<std::string> sentences(std::string_view text) override {
        sentenceRequests.emplace_back(text);
        if (sentenceSplitter) return sentenceSplitter(text);
        std::vector<std::string> out;
        std::size_t start = 0;
        for (std::size_t i = 0; i < text.size(); ++i) {
            const char c = text[i];
            if ((c == '.' || c == '!' || c == '?') && i + 1 < text.size() && text[i + 1] == ' ') {
                out.emplace_back(text.substr(start, i + 2 - start));
                start = i + 2;
            }
        }
        if (start < text.size()) out.emplace_back(text.substr(start));
        return out;
    }

    std::vector<platform::text::TextRange> punctuationTokens(std::string_view text) override {
        punctuationRequests.emplace_back(text);
        if (punctuationTagger) return punctuationTagger(text);
        std::vector<platform::text::TextRange> out;
        for (std::size_t i = 0; i < text.size();) {
            const auto decoded = platform::text::decodeUtf8(text, i);
            const std::size_t length = decoded.length == 0 ? 1 : decoded.length;
            if (platform::text::isPunctuation(decoded.codePoint)) out.push_back({i, i + length});
            i += length;
        }
        return out;
    }
};

}  // namespace auralith
