// SentencePiece model files ("tokenizer.model" of a synthesis voice's
// language pack), and the tokenizer built from them on a few texts and on
// the input itself.
//
// Beyond crashes it checks that every id the tokenizer hands out names a
// piece of the vocabulary.

#include "Auralith/tts/pockettts/SentencePiece.h"
#include "fuzz/FuzzSupport.h"

using namespace parlowen::fuzz;
using auralith::SentencePieceTokenizer;

namespace {

void checkIds(const SentencePieceTokenizer& tokenizer, const std::vector<int>& ids) {
    for (int id : ids)
        check(id >= 0 && static_cast<std::size_t>(id) < tokenizer.pieces().size(), "a token id names no piece");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    setUp();
    const Input input{data, size};
    auto tokenizer = SentencePieceTokenizer::fromModelBytes(input.bytes());
    if (!tokenizer) return 0;
    (void)tokenizer->maxPieceLength();
    (void)tokenizer->piecesStayWithinWords();
    std::vector<std::string_view> texts = {"", "Hello world.", "  two  spaces ", "caf\xc3\xa9 na\xc3\xafve \xe6\x97\xa5\xe6\x9c\xac",
                                           "\xe2\x96\x81", "\xff\xfe"};
    for (std::size_t i = 0; i < tokenizer->pieces().size() && i < 8; ++i) texts.push_back(tokenizer->pieces()[i].piece);
    for (auto text : texts) {
        if (!tokenizer->pieces().empty()) {
            checkIds(*tokenizer, tokenizer->encode(text));
            checkIds(*tokenizer, tokenizer->encodeNormalized(SentencePieceTokenizer::normalize(text)));
        }
        if (auto segmented = tokenizer->segment(text)) checkIds(*tokenizer, *segmented);
        (void)tokenizer->pieceToId(text);
    }
    return 0;
}
