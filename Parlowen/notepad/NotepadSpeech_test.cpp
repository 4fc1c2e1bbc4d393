// The Notepad with the desktop's recogniser, PocketSphinx, narrowed to the
// words of the sentence it hears: espeak-ng's speech fed to its microphone
// buffer by buffer, keys typed in the middle of a word.

#include <espeak-ng/speak_lib.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>

#include "Parlowen/notepad/testing/NotepadFixture.h"
#include "platform/runtime/WorkerPool.h"
#include "platform/speech/PocketSphinxRecognizer.h"
#include "platform/testsupport/TempHome.h"
#include "platform/text/Unicode.h"

namespace parlowen {
namespace {

using namespace notepadtest;

// espeak-ng's speech for a text, mono at its own rate, with where each word begins.
struct Speech {
    std::vector<float> samples;
    int rate = 0;
    // Sample offsets by the word's character position (1-based); espeak-ng
    // says some words together with the one before ("of the"), which have none.
    std::map<int, std::size_t> wordStarts;
};

int collect(short* wav, int count, espeak_EVENT* events) {
    auto* out = static_cast<Speech*>(events->user_data);
    for (auto* e = events; e->type != espeakEVENT_LIST_TERMINATED; ++e)
        if (e->type == espeakEVENT_WORD)
            out->wordStarts[e->text_position] = static_cast<std::size_t>(e->audio_position) * out->rate / 1000;
    if (wav)
        for (int i = 0; i < count; ++i) out->samples.push_back(wav[i] / 32768.0f);
    return 0;
}

std::optional<Speech> speak(const std::string& text) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    static const int rate = [] {
        const int r = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, 0);
        if (r > 0) {
            espeak_SetSynthCallback(collect);
            // A voice and pace the US-English acoustic model hears well.
            espeak_SetVoiceByName("en-us+klatt2");
            espeak_SetParameter(espeakRATE, 145, 0);
        }
        return r;
    }();
    if (rate <= 0) return std::nullopt;
    Speech speech;
    speech.rate = rate;
    espeak_Synth(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr, &speech);
    espeak_Synchronize();
    if (speech.samples.empty()) return std::nullopt;
    return speech;
}

std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    for (auto w : platform::text::whiteSpaceSeparatedWords(text)) out.emplace_back(w);
    return out;
}

// How many words of `reference` `heard` has, in order (longest common subsequence).
std::size_t inOrder(const std::vector<std::string>& reference, const std::vector<std::string>& heard) {
    std::vector<std::vector<std::size_t>> n(reference.size() + 1, std::vector<std::size_t>(heard.size() + 1));
    for (std::size_t i = 1; i <= reference.size(); ++i)
        for (std::size_t j = 1; j <= heard.size(); ++j)
            n[i][j] = reference[i - 1] == heard[j - 1] ? n[i - 1][j - 1] + 1 : std::max(n[i - 1][j], n[i][j - 1]);
    return n[reference.size()][heard.size()];
}

class NotepadSpeech : public NotepadFixture {
protected:
    // Feeds samples [from, to) of `speech` to the microphone in 46 ms buffers.
    void feed(const Speech& speech, std::size_t from, std::size_t to) {
        constexpr std::uint32_t kFrames = 1024;
        platform::PcmBuffer buffer(platform::PcmFormat::float32(speech.rate, 1), kFrames);
        for (std::size_t at = from; at < to; at += kFrames) {
            const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(kFrames, to - at));
            for (std::uint32_t f = 0; f < n; ++f) buffer.setSample(0, f, speech.samples[at + f]);
            buffer.setFrameLength(n);
            ASSERT_TRUE(microphone->deliver(buffer));
        }
    }
    void silence(int rate, double seconds) {
        feed(Speech{std::vector<float>(static_cast<std::size_t>(rate * seconds), 0.0f), rate, {}}, 0,
             static_cast<std::size_t>(rate * seconds));
    }
    bool waitForText(const std::function<bool(const std::string&)>& wanted) {
        return main.runUntil([&] { return wanted(text()); }, std::chrono::seconds(30));
    }

    testsupport::TempDir folder;
    platform::WorkerPool background{2};
};

// Fault mended: the keys restarted the recogniser at once, and the word
// under way was heard in two halves, by two runs, as other words.
TEST_F(NotepadSpeech, KeysTypedInTheMiddleOfAWordLeaveTheSentenceWhole) {
    const std::string sentence = "this is a test of the dictation system";
    auto model = platform::PocketSphinxModel::forLocale("en-US");
    ASSERT_TRUE(model) << "pocketsphinx-en-us is not installed";
    model->grammar = folder.path() / "notepad.gram";
    std::ofstream(*model->grammar) << "#JSGF V1.0;\ngrammar notepad;\npublic <utterance> = <word>+;\n"
                                      "<word> = this | is | a | test | of | the | dictation | system | next | words;\n";
    auto recognizer = std::make_shared<platform::PocketSphinxRecognizer>(*model);
    systemEngines = NotepadCoordinator::systemRecognizerEngines(
        "en-US", [&](const std::optional<std::string>&) { return recognizer; }, background);
    auto said = speak(sentence);
    auto after = speak("next words");
    ASSERT_TRUE(said && after) << "espeak-ng did not speak";
    const int dictation = static_cast<int>(sentence.find("dictation")) + 1, system = static_cast<int>(sentence.find("system")) + 1;
    ASSERT_TRUE(said->wordStarts.contains(dictation) && said->wordStarts.contains(system));
    // Two fifths into "dictation".
    const std::size_t midWord =
        said->wordStarts[dictation] + (said->wordStarts[system] - said->wordStarts[dictation]) * 2 / 5;

    notepad->open();
    ASSERT_TRUE(main.runUntil([&] { return notepad->isRecording().get(); }));
    silence(said->rate, 1);
    feed(*said, 0, midWord);
    ASSERT_TRUE(waitForText([](const std::string& t) { return !t.empty(); })) << "nothing heard";
    type(text() + " (sic)");
    feed(*said, midWord, said->samples.size());
    silence(said->rate, 1);
    feed(*after, 0, after->samples.size());
    silence(after->rate, 1);
    // PocketSphinx hears a stray "a" here and there, even narrowed to these
    // words; a word cut in two comes out as other words, on either side.
    const auto whole = [&](const std::string& t) {
        const auto keys = t.find(" (sic)");
        if (keys == std::string::npos) return false;
        const auto front = words(t.substr(0, keys)), behind = words(t.substr(keys + 6));
        const auto has = [](const std::vector<std::string>& w, const char* word) {
            return std::find(w.begin(), w.end(), word) != w.end();
        };
        return inOrder(words(sentence), front) >= 7 && inOrder({"dictation", "system"}, front) == 2 &&
               inOrder({"next", "words"}, behind) == 2 && !has(behind, "dictation") && !has(behind, "system");
    };
    EXPECT_TRUE(waitForText(whole)) << text();
    notepad->close();
}

}  // namespace
}  // namespace parlowen
