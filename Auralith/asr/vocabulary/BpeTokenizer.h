#pragma once

// The tokenizers that turn vocabulary terms into CTC token ids: a byte-pair
// encoder over a "tokenizer.json" file (its BPE model only), and the CTC
// model's tokenizer, which knows the folder it lives in by default.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/runtime/Environment.h"
#include "platform/runtime/Error.h"
#include "platform/runtime/Task.h"

namespace auralith {

struct BpeTokenizerError {
    enum class Case { fileNotFound, invalidJSON, missingField, unsupportedTokenizerType };
    Case kind = Case::invalidJSON;
    std::string payload;  // the file's path, the JSON text, the field name or the type name

    static BpeTokenizerError fileNotFound(const std::filesystem::path& file) { return {Case::fileNotFound, file.string()}; }
    static BpeTokenizerError invalidJSON(std::string text) { return {Case::invalidJSON, std::move(text)}; }
    static BpeTokenizerError missingField(std::string field) { return {Case::missingField, std::move(field)}; }
    static BpeTokenizerError unsupportedTokenizerType(std::string type) {
        return {Case::unsupportedTokenizerType, std::move(type)};
    }
    std::string description() const;
};

inline constexpr const char* kBpeTokenizerErrorDomain = "BpeTokenizer.Error";
platform::Error toError(const BpeTokenizerError& error);

class BpeTokenizer {
public:
    using Error = BpeTokenizerError;

    // Reads "tokenizer.json" in the directory.
    static platform::Result<std::shared_ptr<const BpeTokenizer>> load(const std::filesystem::path& modelDirectory);
    // The same checks on a file's text (what `load` reads).
    static platform::Result<std::shared_ptr<const BpeTokenizer>> fromJsonText(std::string_view text);

    BpeTokenizer(std::unordered_map<std::string, int> vocab, std::vector<std::pair<std::string, std::string>> merges,
                 std::unordered_map<std::string, int> addedTokens);

    // Lower-cased, NFKC, spaces as "▁" with one in front, then the merges;
    // unknown symbols map to "<unk>" or 0. Never fails.
    std::vector<int> encode(std::string_view text) const;
    // The same result by the plain linear search of the merge list in every
    // pass: the reference the faster encoder is checked against.
    std::vector<int> encodeLinearScan(std::string_view text) const;

    const std::unordered_map<std::string, int>& vocab() const { return vocab_; }
    const std::vector<std::pair<std::string, std::string>>& merges() const { return merges_; }
    const std::unordered_map<std::string, int>& addedTokens() const { return addedTokens_; }

private:
    struct PairHash {
        std::size_t operator()(const std::pair<std::string, std::string>& p) const noexcept;
    };
    std::vector<std::string> initialSymbols(std::string_view text) const;
    std::vector<int> idsOf(const std::vector<std::string>& symbols) const;

    std::unordered_map<std::string, int> vocab_;
    std::vector<std::pair<std::string, std::string>> merges_;
    std::unordered_map<std::string, int> addedTokens_;
    // Each merge rule's first position in the list.
    std::unordered_map<std::pair<std::string, std::string>, std::size_t, PairHash> ranks_;
};

struct CtcTokenizerError {
    enum class Case { tokenizerNotFound, missingFile, initializationFailed, applicationSupportNotFound };
    Case kind = Case::tokenizerNotFound;
    std::filesystem::path directory;                     // tokenizerNotFound, missingFile
    std::string fileName;                                // missingFile
    std::shared_ptr<const platform::Error> underlying;   // initializationFailed

    static CtcTokenizerError tokenizerNotFound(std::filesystem::path directory) {
        return {Case::tokenizerNotFound, std::move(directory), {}, {}};
    }
    static CtcTokenizerError missingFile(std::string name, std::filesystem::path directory) {
        return {Case::missingFile, std::move(directory), std::move(name), {}};
    }
    static CtcTokenizerError initializationFailed(platform::Error underlying) {
        return {Case::initializationFailed, {}, {}, std::make_shared<const platform::Error>(std::move(underlying))};
    }
    static CtcTokenizerError applicationSupportNotFound() { return {Case::applicationSupportNotFound, {}, {}, {}}; }
    std::string description() const;
};

inline constexpr const char* kCtcTokenizerErrorDomain = "CtcTokenizer.Error";
platform::Error toError(const CtcTokenizerError& error);

class CtcTokenizer {
public:
    using Error = CtcTokenizerError;

    explicit CtcTokenizer(std::shared_ptr<const BpeTokenizer> bpeTokenizer) : bpeTokenizer_(std::move(bpeTokenizer)) {}

    // $XDG_DATA_HOME/Auralith/Models/parakeet-ctc-110m-coreml.
    static platform::Result<std::filesystem::path> defaultModelDirectory(const platform::Environment& environment);
    // tokenizerNotFound when the directory has no "tokenizer.json"; any
    // error of the BPE loader comes wrapped as initializationFailed.
    static platform::Task<platform::Result<CtcTokenizer>> load(std::filesystem::path modelDirectory);
    static platform::Task<platform::Result<CtcTokenizer>> loadDefault(platform::Environment environment);

    std::vector<int> encode(std::string_view text) const { return bpeTokenizer_->encode(text); }
    const BpeTokenizer& bpeTokenizer() const { return *bpeTokenizer_; }

private:
    std::shared_ptr<const BpeTokenizer> bpeTokenizer_;
};

}  // namespace auralith
