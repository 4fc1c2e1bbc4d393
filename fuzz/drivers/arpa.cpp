// ARPA language model files (the CTC recogniser's word bigrams), read line
// by line, and the scores the beam search asks of them.

#include "Auralith/asr/ctc/ARPALanguageModel.h"
#include "fuzz/FuzzSupport.h"

using namespace parlowen::fuzz;
using auralith::ARPALanguageModel;

// Writes the input bytes as an ARPA file, loads it, then queries every ordered pair of a fixed
// word list by text and by id before copying the model.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    setUp();
    const Input input{data, size};
    const auto file = freshScratchFolder() / "lm.arpa";
    writeFile(file, input.text());
    auto model = ARPALanguageModel::load(file);
    // Every input must give a model, so malformed contents have to load as some model rather than
    // fail.
    check(model.has_value(), "a readable file failed to load");
    // The empty string and markers like "<unk>" send unusual words through wordId and bigram
    // lookups too.
    const char* words[] = {"<s>", "</s>", "<unk>", "the", "a", "hello", "world", ""};
    for (const char* previous : words)
        for (const char* word : words) {
            (void)model->score(word, previous);
            (void)model->score(model->wordId(word), model->wordId(previous));
            (void)model->bigram(previous, word);
        }
    (void)model->score("the");
    (void)model->unigram("the");
    (void)model->unigramCount();
    (void)model->bigramCount();
    // The copy must report the same unigram and bigram counts as the original.
    ARPALanguageModel copy = *model;
    check(copy.unigramCount() == model->unigramCount() && copy.bigramCount() == model->bigramCount(),
          "a copy of a model holds other entries");
    return 0;
}
