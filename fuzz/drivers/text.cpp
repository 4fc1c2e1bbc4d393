// The text front ends that turn a user's text into something speakable or
// readable. The first byte picks one, the rest is the text:
//   0  SSML tags and their processing
//   1  the synthesis text preprocessing (numbers, units, money, overrides)
//   2  the read-aloud normaliser, in both modes, with its speech marks
//   3  the on-device voice's normalisation and tokens
//   4  the Chinese normaliser of one synthesis model
//   5  the Mandarin number reader
//   6  say-as readings: the kind and an optional format, then the content,
//      cut at NUL bytes
//   7  the recogniser's inverse text normalisation bridge
//
// Beyond crashes it checks the promises these make: overrides in word
// order, speech marks in text order, not overlapping, inside the text.

#include "Auralith/foundation/TextNormalizer.h"
#include "Auralith/tts/SSMLProcessor.h"
#include "Auralith/tts/SayAsInterpreter.h"
#include "Auralith/tts/TtsTextPreprocessor.h"
#include "Auralith/tts/cosyvoice3/CosyVoice3ChineseNormalizer.h"
#include "Auralith/tts/kokoro-ane/mandarin/MandarinNumberNormalizer.h"
#include "Parlowen/kokoro/KokoroPhonemizer.h"
#include "Parlowen/readaloud/SpeechTextNormalizer.h"
#include "fuzz/FuzzSupport.h"
#include "platform/text/Unicode.h"

using namespace parlowen::fuzz;

namespace {

void ssml(std::string_view text) {
    (void)auralith::SSMLTagParser::parse(text);
    auto processed = auralith::SSMLProcessor::process(text);
    (void)auralith::SSMLProcessor::replaceTags(text);
    const std::size_t positions[] = {0, text.size() / 2, text.size()};
    (void)auralith::SSMLProcessor::wordCounts(text, positions);
    (void)auralith::SSMLProcessor::wordCount(text, text.size());
    (void)auralith::SSMLProcessor::phonemeTokens(text);
    (void)processed;
}

void preprocessing(std::string_view text) {
    auto result = auralith::TtsTextPreprocessor::preprocess(text);
    for (std::size_t i = 1; i < result.phoneticOverrides.size(); ++i)
        check(result.phoneticOverrides[i - 1].wordIndex <= result.phoneticOverrides[i].wordIndex,
              "phonetic overrides are not in word order");
    for (const auto& o : result.phoneticOverrides) check(o.wordIndex >= 0, "a phonetic override has a negative word");
}

void readAloud(std::string_view text) {
    using parlowen::SpeechTextNormalizer;
    for (auto mode : {SpeechTextNormalizer::Mode::read, SpeechTextNormalizer::Mode::listenLater}) {
        auto speech = SpeechTextNormalizer::normalize(text, mode);
        if (!platform::text::isValidUtf8(text)) continue;
        const auto length = static_cast<std::int64_t>(platform::text::graphemeCount(speech.text));
        std::int64_t end = 0;
        for (const auto& mark : speech.marks) {
            check(mark.range.lowerBound >= end, "speech marks overlap or are out of order");
            check(mark.range.lowerBound <= mark.range.upperBound, "a speech mark ends before it starts");
            check(mark.range.upperBound <= length, "a speech mark reaches past the text");
            end = mark.range.upperBound;
        }
    }
}

void onDeviceVoice(std::string_view text) {
    auto normalized = parlowen::KokoroPhonemizer::normalize(text);
    (void)parlowen::KokoroPhonemizer::tokenize(normalized);
    (void)parlowen::KokoroPhonemizer::tokenize(text);
    (void)parlowen::KokoroPhonemizer::parseInteger(text);
    (void)parlowen::KokoroPhonemizer::splitAtApostrophes(text);
}

void chinese(std::string_view text) {
    (void)auralith::CosyVoice3ChineseNormalizer::containsChinese(text);
    (void)auralith::CosyVoice3ChineseNormalizer::isOnlyPunctuation(text);
    (void)auralith::CosyVoice3ChineseNormalizer::normalize(text);
}

void mandarinNumbers(std::string_view text) {
    (void)auralith::MandarinNumberNormalizer::normalize(text);
    (void)auralith::MandarinNumberNormalizer::readDecimal(text);
    (void)auralith::MandarinNumberNormalizer::readIntegerText(text);
}

void sayAs(const Input& input) {
    auto parts = input.split(std::string_view("\0", 1), 3);
    const std::string_view kind = parts[0];
    const std::optional<std::string_view> format =
        parts.size() == 3 ? std::optional<std::string_view>(parts[1]) : std::nullopt;
    const std::string_view content = parts.back();
    (void)auralith::SayAsInterpreter::interpret(content, kind, format);
    for (auto known : {"characters", "cardinal", "ordinal", "digits", "date", "time", "telephone", "fraction"})
        (void)auralith::SayAsInterpreter::interpret(content, known, format);
}

void inverseNormalisation(std::string_view text) {
    auto& normalizer = auralith::TextNormalizer::shared();
    (void)normalizer.normalize(text);
    (void)normalizer.normalizeSentence(text);
    (void)normalizer.normalizeSentence(text, 4);
    (void)auralith::TextNormalizer::prepareSentence(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    setUp();
    auto [which, rest] = Input{data, size}.select(8);
    switch (which) {
        case 0: ssml(rest.text()); break;
        case 1: preprocessing(rest.text()); break;
        case 2: readAloud(rest.text()); break;
        case 3: onDeviceVoice(rest.text()); break;
        case 4: chinese(rest.text()); break;
        case 5: mandarinNumbers(rest.text()); break;
        case 6: sayAs(rest); break;
        case 7: inverseNormalisation(rest.text()); break;
    }
    return 0;
}
