#pragma once

// The byte-level BPE tokenizer of the Qwen2 text vocabulary. Text is split at
// special tokens first, the rest cut into pieces by a fixed pre-tokenising
// pattern; each piece is written in a printable byte alphabet (one character
// per UTF-8 byte), merged by the ranked merge list and looked up in the
// vocabulary. Encoding only. Immutable after construction: one tokenizer may
// encode on any number of threads at once.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/runtime/Error.h"
#include "platform/text/Regex.h"

namespace auralith {

class Qwen2BpeTokenizer {
public:
    struct Error {
        enum class Case { fileNotFound, invalidJSON, missingField, regexCompileFailed };
        Case kind = Case::regexCompileFailed;
        std::string text;  // the file's path for fileNotFound, the detail for the other text cases

        static Error fileNotFound(const std::filesystem::path& file) { return {Case::fileNotFound, file.string()}; }
        static Error invalidJSON(std::string t) { return {Case::invalidJSON, std::move(t)}; }
        static Error missingField(std::string t) { return {Case::missingField, std::move(t)}; }
        static Error regexCompileFailed() { return {Case::regexCompileFailed}; }

        std::string description() const;
        friend bool operator==(const Error&, const Error&) = default;
    };

    // Strings hash and compare without a copy of the looked-up text.
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    template <class Value>
    using TextMap = std::unordered_map<std::string, Value, TextHash, std::equal_to<>>;

    // Contractions, letter runs, single numbers, punctuation runs and whitespace.
    static constexpr std::string_view pretokenizePattern =
        R"re((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)re";

    // Fails with the regular-expression error of the special-token pattern
    // unchanged, or with regexCompileFailed.
    static platform::Result<std::shared_ptr<const Qwen2BpeTokenizer>> create(
        TextMap<std::int32_t> vocab, const std::vector<std::pair<std::string, std::string>>& merges,
        TextMap<std::int32_t> specialTokens);
    // Reads "vocab.json" and "merges.txt" from `directory`.
    static platform::Result<std::shared_ptr<const Qwen2BpeTokenizer>> load(const std::filesystem::path& directory,
                                                                           TextMap<std::int32_t> specialTokens);

    // Material that no map holds is dropped.
    std::vector<std::int32_t> encode(std::string_view text) const;

    // The one-character string of byte `b` in the printable byte alphabet.
    static const std::string& byteAlphabet(std::uint8_t b);
    // The pieces that the pre-tokenising pattern cuts `text` into.
    std::vector<std::string_view> pretokenize(std::string_view text) const;

    const TextMap<std::int32_t>& vocab() const { return vocab_; }
    const TextMap<std::int64_t>& mergeRanks() const { return mergeRanks_; }
    const TextMap<std::int32_t>& specialTokens() const { return specialTokens_; }

private:
    Qwen2BpeTokenizer(TextMap<std::int32_t> vocab, TextMap<std::int64_t> mergeRanks,
                      TextMap<std::int32_t> specialTokens, std::optional<platform::text::Regex> specialPattern,
                      platform::text::Regex pretokenizeRegex)
        : vocab_(std::move(vocab)),
          mergeRanks_(std::move(mergeRanks)),
          specialTokens_(std::move(specialTokens)),
          specialPattern_(std::move(specialPattern)),
          pretokenizeRegex_(std::move(pretokenizeRegex)) {}

    struct Scratch;
    // Numbers every symbol that bytes and merges can form, so that merging
    // compares and looks up integers instead of texts.
    void buildSymbolTable(const std::vector<std::pair<std::string, std::string>>& merges);
    std::uint32_t intern(const std::string& symbol);
    void encodeSegment(std::string_view segment, Scratch& scratch, std::vector<std::int32_t>& out) const;
    void encodePiece(std::string_view piece, Scratch& scratch, std::vector<std::int32_t>& out) const;

    TextMap<std::int32_t> vocab_;
    TextMap<std::int64_t> mergeRanks_;
    TextMap<std::int32_t> specialTokens_;
    std::optional<platform::text::Regex> specialPattern_;
    platform::text::Regex pretokenizeRegex_;

    struct PairMerge {
        std::int64_t rank;
        std::uint32_t merged;  // the symbol the pair becomes
    };
    struct TokenOf {
        std::int32_t id = 0;
        bool present = false;
    };
    TextMap<std::uint32_t> symbolIds_;
    std::vector<std::string> symbolTexts_;
    std::array<std::uint32_t, 256> byteSymbols_{};
    // Key: left symbol << 32 | right symbol.
    std::unordered_map<std::uint64_t, PairMerge> pairMerges_;
    // Per symbol: its vocabulary id, else its special-token id, else nothing.
    std::vector<TokenOf> tokenOfSymbol_;
};

inline constexpr const char* kQwen2BpeTokenizerErrorDomain = "Qwen2BpeTokenizer.Error";
// Domain "Qwen2BpeTokenizer.Error", code = the case's position.
platform::Error toError(const Qwen2BpeTokenizer::Error& error);

}  // namespace auralith
