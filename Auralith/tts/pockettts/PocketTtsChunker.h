#pragma once

// Cuts text into the prompts PocketTTS speaks one after another, each within
// a token budget: at sentence ends first (not after abbreviations, initials
// or decimal points), then at clause marks (not at a thousands comma), then
// between words; neighbouring pieces are packed back together, one space
// apart, while they fit. A token count is the number of ids the tokenizer
// gives for the text (0 for "").

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Auralith/tts/pockettts/PocketTtsTypes.h"
#include "Auralith/tts/pockettts/SentencePiece.h"

namespace auralith::PocketTtsChunker {

std::int64_t tokenCount(std::string_view text, const SentencePieceTokenizer& tokenizer);

// In text order; never fails. A blank text gives one empty chunk, and a
// single word over the budget stays one chunk.
std::vector<std::string> chunkText(std::string_view text, const SentencePieceTokenizer& tokenizer,
                                   int budget = PocketTtsConstants::maxTokensPerChunk);

std::vector<std::string> splitSentences(std::string_view text);
std::vector<std::string> splitClauses(std::string_view text);
// One over-long sentence packed clause by clause (word by word where a clause alone is too long).
std::vector<std::string> packClauses(std::string_view text, const SentencePieceTokenizer& tokenizer, int budget);
// One over-long clause packed word by word.
std::vector<std::string> packWords(std::string_view text, const SentencePieceTokenizer& tokenizer, int budget);

}  // namespace auralith::PocketTtsChunker
