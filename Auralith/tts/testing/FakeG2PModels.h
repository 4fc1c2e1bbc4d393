#pragma once

// Stand-ins for the two grapheme-to-phoneme models, for tests and benchmarks
// of their callers. They answer at once, count and record the words asked,
// and compute the answer from the word: the English one gives the word's
// characters upper-cased (ASCII), the multilingual one the word's characters
// as they are. Words in `silent` get no answer; `failure` fails every call.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Auralith/tts/G2PModel.h"
#include "Auralith/tts/MultilingualG2PModel.h"
#include "Auralith/tts/TtsCore.h"

namespace auralith::testmodels {

inline std::vector<std::string> characterTokens(std::string_view word, bool upper) {
    std::vector<std::string> out;
    for (const auto character : characters(word)) {
        std::string c(character);
        if (upper)
            for (auto& b : c)
                if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 'a' + 'A');
        out.push_back(std::move(c));
    }
    return out;
}

class FakeEnglishG2P final : public G2PModel {
public:
    explicit FakeEnglishG2P(platform::Executor& executor) : G2PModel(executor, platform::Environment()) {}

    platform::Task<platform::Result<std::optional<std::vector<std::string>>>> phonemize(std::string word) override {
        asked.push_back(word);
        if (failure) co_return platform::fail(*failure);
        if (silent.contains(word) || silentAll) co_return std::optional<std::vector<std::string>>{};
        co_return std::optional<std::vector<std::string>>(characterTokens(word, true));
    }

    std::vector<std::string> asked;
    std::set<std::string, std::less<>> silent;
    bool silentAll = false;
    std::optional<platform::Error> failure;
};

class FakeMultilingualG2P final : public MultilingualG2PModel {
public:
    explicit FakeMultilingualG2P(platform::Executor& executor)
        : MultilingualG2PModel(executor, platform::Environment()) {}

    platform::Task<platform::Result<std::optional<std::vector<std::string>>>> phonemize(
        std::string word, MultilingualG2PLanguage language) override {
        asked.push_back(word);
        languages.push_back(language);
        if (failure) co_return platform::fail(*failure);
        if (silent.contains(word)) co_return std::optional<std::vector<std::string>>{};
        co_return std::optional<std::vector<std::string>>(characterTokens(word, false));
    }

    std::vector<std::string> asked;
    std::vector<MultilingualG2PLanguage> languages;
    std::set<std::string, std::less<>> silent;
    std::optional<platform::Error> failure;
};

}  // namespace auralith::testmodels
