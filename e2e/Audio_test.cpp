// The comparison that tells whether a reading played the system voice's
// sentences, on recordings made here from known speech: whole readings
// (also quieter and with dropouts, as a loaded sound server plays them)
// hold every sentence, and one with a sentence cut out, silence or another
// text do not.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "e2e/Audio.h"

namespace e2e {
namespace {

const std::vector<std::string> kReadSentences{
    "The library opens at nine in the morning.",
    "Please return your books before the end of the month.",
    "Thank you for reading with us.",
};
const std::vector<std::string> kOtherSentences{
    "A quiet river runs past the old mill.",
    "Children played football in the park all afternoon.",
    "The weather will be warm and dry tomorrow.",
};

struct Playing {
    double gain = 1;
    bool dropouts = false;  // 60 ms of nothing every half second, as when the sound server runs dry
};

// A second of silence, then each sentence as the system voice says it alone
// and 0.6 s of silence after it, and three seconds of silence at the end.
std::vector<std::int16_t> recordingOf(const std::vector<std::string>& sentences, Playing playing = {}) {
    constexpr std::size_t rate = SpeakersRecording::kRate;
    std::vector<std::int16_t> out(rate, 0);
    for (const auto& sentence : sentences) {
        auto speech = speechSamples(sentence);
        EXPECT_TRUE(speech) << speech.error().description;
        if (!speech) return {};
        if (playing.dropouts)
            for (std::size_t at = rate / 2; at < speech->size(); at += rate / 2 + rate * 6 / 100)
                speech->insert(speech->begin() + static_cast<long>(at), rate * 6 / 100, 0);
        for (auto& s : *speech) s = static_cast<std::int16_t>(std::lround(s * playing.gain));
        out.insert(out.end(), speech->begin(), speech->end());
        out.resize(out.size() + rate * 6 / 10, 0);
    }
    out.resize(out.size() + 3 * rate, 0);
    return out;
}

std::vector<std::string> without(std::vector<std::string> sentences, std::size_t index) {
    sentences.erase(sentences.begin() + static_cast<long>(index));
    return sentences;
}

TEST(SentencesPlayed, AReadingHoldsExactlyTheSentencesThatWerePlayedInOrder) {
    std::vector<std::int16_t> paragraphAtOnce(SpeakersRecording::kRate, 0);
    auto said = speechSamples(kReadSentences[0] + " " + kReadSentences[1] + " " + kReadSentences[2]);
    ASSERT_TRUE(said);
    paragraphAtOnce.insert(paragraphAtOnce.end(), said->begin(), said->end());
    paragraphAtOnce.resize(paragraphAtOnce.size() + 3 * SpeakersRecording::kRate, 0);

    const struct {
        const char* name;
        std::vector<std::int16_t> recording;
        std::vector<std::string> missing;
    } cases[] = {
        {"every sentence", recordingOf(kReadSentences), {}},
        {"the paragraph said at once", paragraphAtOnce, {}},
        {"quieter and with dropouts", recordingOf(kReadSentences, {0.3, true}), {}},
        {"the first sentence cut out", recordingOf(without(kReadSentences, 0)), {kReadSentences[0]}},
        {"the second sentence cut out", recordingOf(without(kReadSentences, 1)), {kReadSentences[1]}},
        {"the last sentence cut out", recordingOf(without(kReadSentences, 2)), {kReadSentences[2]}},
        {"the last two swapped",
         recordingOf({kReadSentences[0], kReadSentences[2], kReadSentences[1]}),
         {kReadSentences[2]}},
        {"another text in the same voice", recordingOf(kOtherSentences), kReadSentences},
        {"silence", std::vector<std::int16_t>(10 * SpeakersRecording::kRate, 0), kReadSentences},
        {"nothing recorded", {}, kReadSentences},
    };
    for (const auto& c : cases) {
        auto played = sentencesPlayed(kReadSentences, c.recording);
        ASSERT_TRUE(played) << played.error().description;
        EXPECT_EQ(played->missing, c.missing) << c.name << "\n" << played->report;
        ASSERT_EQ(played->similarities.size(), kReadSentences.size());
        // Far from the line either way: a played sentence well above it, a missing one well below.
        for (std::size_t i = 0; i < kReadSentences.size(); ++i) {
            const bool missing =
                std::find(c.missing.begin(), c.missing.end(), kReadSentences[i]) != c.missing.end();
            if (missing)
                EXPECT_LT(played->similarities[i], kPlayedSimilarity - 0.15) << c.name << "\n" << played->report;
            else
                EXPECT_GT(played->similarities[i], kPlayedSimilarity + 0.1) << c.name << "\n" << played->report;
        }
    }
}

TEST(SentencesPlayed, SpeechIsFoundWhereItWasPlayed) {
    const auto recording = recordingOf(kReadSentences);
    auto first = speechSamples(kReadSentences[0]);
    auto second = speechSamples(kReadSentences[1]);
    ASSERT_TRUE(first && second);
    const double secondStarts = 1.0 + double(first->size()) / SpeakersRecording::kRate + 0.6;
    const Levels alone = levelsOf(*second, -50, 0);
    ASSERT_TRUE(alone.firstAudio());
    const SpeechFound found = findSpeech(*second, recording);
    EXPECT_NEAR(found.from, secondStarts + *alone.firstAudio(), 0.05);
    EXPECT_NEAR(found.to - found.from, alone.segments.back().second - *alone.firstAudio(), 0.05);
    // Only what comes after `fromSeconds` is looked at.
    EXPECT_LT(findSpeech(*second, recording, found.to).similarity, kPlayedSimilarity);
    EXPECT_GT(findSpeech(*second, recording, found.from - 0.2).similarity, kPlayedSimilarity);
}

}  // namespace
}  // namespace e2e
