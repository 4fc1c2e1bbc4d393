#pragma once

// The Mandarin text front end of the Kokoro voice: Chinese text in, the
// voice's phoneme string out (bopomofo symbols with tone digits, punctuation
// and other text carried through). Numbers are spelled out, punctuation is
// normalised, the text is cut into lexicon entries, dictionary phrases, HMM
// words and single characters, polyphonic single characters are settled by
// the g2pW model when there is one, and each run of syllables gets erhua,
// tone sandhi and the bopomofo map.
//
// A value: the dictionaries, the segmenter and the model are immutable and
// shared by every copy; only the custom lexicon is replaced, as a whole.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Auralith/tts/kokoro-ane/mandarin/MandarinCustomLexicon.h"
#include "Auralith/tts/kokoro-ane/mandarin/MandarinG2pwModel.h"
#include "Auralith/tts/kokoro-ane/mandarin/MandarinJiebaHmm.h"
#include "Auralith/tts/kokoro-ane/mandarin/MandarinPinyin.h"
#include "Auralith/tts/kokoro-ane/mandarin/MandarinPinyinDict.h"
#include "platform/runtime/Error.h"
#include "platform/runtime/Task.h"

namespace auralith {

class MandarinG2P {
public:
    struct Segment {
        enum class Case { pinyin, syllables, punctuation, literal, bopomofoOverride };
        Case kind = Case::literal;
        std::vector<std::string> pinyin;                           // pinyin
        std::int64_t hanziCount = 0;                               // pinyin
        std::vector<MandarinPinyinNormalizer::Syllable> syllables;  // syllables
        std::string text;                                          // punctuation, literal, bopomofoOverride
        friend bool operator==(const Segment&, const Segment&) = default;
    };
    struct PolyphoneTarget {
        std::size_t segmentIdx = 0;
        std::int64_t charPos = 0;
        friend bool operator==(const PolyphoneTarget&, const PolyphoneTarget&) = default;
    };
    struct Segmentation {
        std::vector<Segment> segments;
        std::vector<PolyphoneTarget> targets;
    };

    MandarinG2P(std::shared_ptr<const MandarinPinyinDict> dict, std::shared_ptr<const MandarinJiebaHmm> jiebaHmm,
                std::shared_ptr<MandarinG2pwModel> g2pw);
    MandarinG2P(std::shared_ptr<const MandarinPinyinDict> dict, MandarinCustomLexicon customLexicon);

    // Fails with KokoroAneError.inputProcessingFailed for text that is empty
    // after normalisation or that yields no phonemes. The object must outlive the task.
    platform::Task<platform::Result<std::string>> phonemize(std::string text) const;
    // Whether a scalar of the text is a CJK ideograph (U+4E00–U+9FFF, U+3400–U+4DBF).
    static bool containsHanzi(std::string_view text);
    static std::string normalizePunctuation(std::string_view text);
    // The segments and polyphone targets of normalised text, given as its characters.
    Segmentation segment(const std::vector<std::string>& characters) const;
    // The output of segments; syllables without bopomofo are dropped with a warning.
    static std::string buildOutput(const std::vector<Segment>& segments);

    MandarinCustomLexicon customLexicon;

    const MandarinPinyinDict& dict() const { return *dict_; }
    const std::shared_ptr<const MandarinJiebaHmm>& jiebaHmm() const { return jiebaHmm_; }
    const std::shared_ptr<MandarinG2pwModel>& g2pw() const { return g2pw_; }

private:
    std::shared_ptr<const MandarinPinyinDict> dict_;
    std::shared_ptr<const MandarinJiebaHmm> jiebaHmm_;
    std::shared_ptr<MandarinG2pwModel> g2pw_;
};

}  // namespace auralith
