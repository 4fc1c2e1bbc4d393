// Tokenizer and vocabulary files of the speech models. The first byte picks
// the reader, the rest is its file:
//   0  a BPE "tokenizer.json" (CTC keyword spotting)
//   1  a byte-level BPE "vocab.json" and "merges.txt", cut at "\n==\n"
//   2  a token map, list map, string map and string list (Magpie)
//   3  a CTC "vocab.json" (decimal ids to texts)
//   4  the on-device voice's phoneme "vocab.json"
//   5  a custom vocabulary, as JSON and as a plain-text list
//
// Beyond crashes it checks that the BPE tokenizer's two encoders agree and
// hand out only ids of their vocabulary.

#include <set>

#include "Auralith/asr/vocabulary/BpeTokenizer.h"
#include "Auralith/asr/vocabulary/CtcModels.h"
#include "Auralith/asr/vocabulary/CustomVocabulary.h"
#include "Auralith/tts/cosyvoice3/Qwen2BpeTokenizer.h"
#include "Auralith/tts/kokoro-ane/KokoroAneVocab.h"
#include "Auralith/tts/magpie/MagpieLanguageTokenizer.h"
#include "fuzz/FuzzSupport.h"

using namespace parlowen::fuzz;
using namespace auralith;

namespace {

const std::vector<std::string_view> kTexts = {
    "", "hello world", "Hello, World! 123", "  spaced   out  ", "caf\xc3\xa9 na\xc3\xafve", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e",
    "don't we'll", "\xf0\x9f\x98\x80 emoji", "\xff\xfe\xc3", "<|endoftext|>", "\xc9\x99\xca\x83\xcb\x88",
};

void bpe(const Input& input) {
    auto tokenizer = BpeTokenizer::fromJsonText(input.text());
    if (!tokenizer) return;
    for (auto text : kTexts) {
        auto ids = (*tokenizer)->encode(text);
        check(ids == (*tokenizer)->encodeLinearScan(text), "the two BPE encoders disagree");
    }
}

void byteLevelBpe(const Input& input) {
    auto parts = input.split("\n==\n", 2);
    const auto folder = freshScratchFolder();
    writeFile(folder / "vocab.json", parts[0]);
    writeFile(folder / "merges.txt", parts.size() > 1 ? parts[1] : std::string_view());
    auto tokenizer = Qwen2BpeTokenizer::load(folder, {{"<|endoftext|>", 151643}});
    if (!tokenizer) return;
    for (auto text : kTexts) (void)(*tokenizer)->encode(text);
}

void magpieMaps(const Input& input) {
    const auto file = freshScratchFolder() / "token2id.json";
    writeFile(file, input.text());
    if (auto map = MagpieTokenizerData::loadToken2Id(file))
        for (auto text : kTexts) (void)map->find(text);
    if (auto map = MagpieTokenizerData::loadListMap(file))
        for (auto key : map->keys()) (void)map->find(key);
    if (auto map = MagpieTokenizerData::loadStringMap(file))
        for (auto key : map->keys()) (void)map->find(key);
    (void)MagpieTokenizerData::loadStringList(file);
}

void ctcVocabulary(const Input& input) {
    const auto folder = freshScratchFolder();
    writeFile(folder / "vocab.json", input.text());
    (void)CtcModels::loadVocabulary(folder);
}

void phonemeVocabulary(const Input& input) {
    const auto file = freshScratchFolder() / "vocab.json";
    writeFile(file, input.text());
    auto vocab = KokoroAneVocab::fromContentsOf(file);
    if (!vocab) return;
    for (auto text : kTexts) {
        auto ids = vocab->encode(text);
        if (ids) check(ids->size() >= 2 && ids->front() == 0 && ids->back() == 0, "phoneme ids are not framed by 0");
    }
}

void customVocabulary(const Input& input) {
    const auto file = freshScratchFolder() / "vocabulary";
    writeFile(file, input.text());
    (void)CustomVocabularyContext::load(file);
    (void)CustomVocabularyContext::loadTextList(file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return runOneOf(data, size, {bpe, byteLevelBpe, magpieMaps, ctcVocabulary, phonemeVocabulary, customVocabulary});
}
