#pragma once

// Test double: hands out the scripted tags, one per word position, and records
// the texts it was asked to tag. Words are the text layer's word breaks unless
// the script gives the words' ranges itself.

#include <optional>
#include <string>
#include <vector>

#include "platform/text/LexicalTagger.h"

namespace platform::text {

class FakeLexicalTagger final : public LexicalTagger {
public:
    FakeLexicalTagger() = default;
    // The n-th word found takes classes[n]; words past the list take none.
    explicit FakeLexicalTagger(std::vector<std::optional<LexicalClass>> classes) : classes_(std::move(classes)) {}

    // Instead of the text's own words, report exactly these (for a tagger
    // whose word boundaries differ from the caller's).
    void setReportedWords(std::vector<TaggedWord> words) { reported_ = std::move(words); }

    std::vector<TaggedWord> tag(std::string_view text) override {
        asked.emplace_back(text);
        if (reported_) return *reported_;
        std::vector<TaggedWord> out;
        for (const auto& range : words(text)) {
            const std::size_t n = out.size();
            out.push_back({range, n < classes_.size() ? classes_[n] : std::nullopt});
        }
        return out;
    }

    std::vector<std::string> asked;

private:
    std::vector<std::optional<LexicalClass>> classes_;
    std::optional<std::vector<TaggedWord>> reported_;
};

}  // namespace platform::text
