#pragma once

// A word bigram language model read from an ARPA back-off file: unigrams and
// bigrams with their log probabilities and back-off weights, held as natural
// logarithms (the file's base-10 values are converted once while reading),
// and the one scoring rule the CTC beam search rescoring uses.
//
// Words are interned: each distinct word is stored once, unigrams sit in an
// array indexed by word id and bigrams in one flat hash table keyed by the
// pair of ids, so a model with millions of bigrams costs no heap string per
// entry. Callers still see words as strings. The model is an immutable value
// once loaded and may be read from any thread.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/Error.h"

namespace auralith {

// "Cannot open ARPA file: " + path.
struct ARPAError {
    static constexpr const char* kDomain = "ARPAError";
    enum Code { cannotOpen = 0 };
    static platform::Error makeCannotOpen(std::string path);
};

// Reads a file line by line in 65536-byte chunks; only the current partial
// line stays buffered. Lines come back trimmed of white space and line
// breaks at both ends.
class ARPALineReader {
public:
    static constexpr std::size_t chunkSize = 65536;

    // Nothing when the file cannot be opened for reading.
    static std::unique_ptr<ARPALineReader> open(const std::filesystem::path& path);
    ~ARPALineReader();
    ARPALineReader(const ARPALineReader&) = delete;
    ARPALineReader& operator=(const ARPALineReader&) = delete;

    enum class Status { line, invalidUtf8, end };
    // The next line, viewed in the reader's buffer until the next call;
    // invalidUtf8 when its bytes are not UTF-8 (the line is consumed);
    // end when nothing is left.
    Status readLine(std::string_view& line);

private:
    explicit ARPALineReader(int fd) : fd_(fd) {}
    int fd_ = -1;
    std::vector<char> buffer_;
    std::size_t start_ = 0;  // first byte of buffer_ not yet returned
    bool eof_ = false;
};

// A number field of an ARPA line, converted in the C locale over the whole
// field: nothing for an empty field, one starting with white space, or one
// with anything after the number.
std::optional<float> arpaNumber(std::string_view field);

class ARPALanguageModel {
public:
    struct Entry {
        float logProb = 0;  // natural log
        float backoff = 0;  // natural log; 0 when the file gives none
        friend bool operator==(const Entry&, const Entry&) = default;
    };

    // ln 10 in single precision (2.3025851).
    static float ln10();
    static constexpr float unknownWordLogProb = -23.026f;

    ARPALanguageModel();
    ~ARPALanguageModel();
    ARPALanguageModel(const ARPALanguageModel&);
    ARPALanguageModel& operator=(const ARPALanguageModel&);
    ARPALanguageModel(ARPALanguageModel&&) noexcept;
    ARPALanguageModel& operator=(ARPALanguageModel&&) noexcept;

    // Reads the file. Fails only when it cannot be opened (ARPAError
    // cannotOpen); malformed lines are logged and skipped.
    static platform::Result<ARPALanguageModel> load(const std::filesystem::path& path);

    // The natural-log probability of `word` after `previous` (or with no
    // history): the bigram when present, else the unigram back-off of the
    // history (0 when absent or unknown) plus the word's unigram log prob
    // (unknownWordLogProb when unknown).
    float score(std::string_view word, std::optional<std::string_view> previous = std::nullopt) const;

    // ---- The word maps, by string
    std::optional<Entry> unigram(std::string_view word) const;
    std::optional<Entry> bigram(std::string_view first, std::string_view second) const;
    std::size_t unigramCount() const;
    std::size_t bigramCount() const;
    // Replaces an earlier entry of the same word or pair.
    void setUnigram(std::string_view word, Entry entry);
    void setBigram(std::string_view first, std::string_view second, Entry entry);

    // ---- The same by interned word id (for callers that score many times)
    static constexpr std::uint32_t noWord = 0xFFFFFFFFu;
    std::uint32_t wordId(std::string_view word) const;  // noWord when never seen
    float score(std::uint32_t word, std::uint32_t previous) const;  // previous noWord: no history

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace auralith
