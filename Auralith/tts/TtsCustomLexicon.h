#pragma once

// A user's pronunciation dictionary for Kokoro synthesis: lines of
// "word=phonemes", parsed once into an immutable value that is cheap to copy
// and safe to share between threads. Lookups forgive letter case, apostrophe
// variants and punctuation, in that order; an exact entry always wins.

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/runtime/Error.h"

namespace auralith {

class TtsCustomLexicon {
public:
    using Tokens = std::vector<std::string>;
    // Words are compared in their canonical composed form (NFC), so that
    // canonically equivalent spellings are one word.
    using Entries = std::map<std::string, Tokens, std::less<>>;

    // One entry offered to an index while it is built.
    struct Candidate {
        std::string key;  // the entry's word
        Tokens phonemes;
        bool isCanonical = false;  // the word equals the index key
    };

    explicit TtsCustomLexicon(Entries entries);
    TtsCustomLexicon() : TtsCustomLexicon(Entries{}) {}

    // Fails with the file's read error (also for bytes that are not UTF-8),
    // or as parse does.
    static platform::Result<TtsCustomLexicon> load(const std::filesystem::path& path);
    // Fails with TTSError.processingFailed naming the first bad line; nothing
    // of the text is kept then.
    static platform::Result<TtsCustomLexicon> parse(std::string_view text);
    static TtsCustomLexicon empty() { return TtsCustomLexicon(); }

    // The entries of both; on a word in both, `other`'s tokens win.
    TtsCustomLexicon merged(const TtsCustomLexicon& other) const;
    bool isEmpty() const { return data_->entries.empty(); }
    // The word as given, then lower-cased, then by its normalised key; null when absent.
    const Tokens* phonemes(std::string_view word) const;

    const Entries& entries() const { return data_->entries; }
    const Entries& lowercaseEntries() const { return data_->lowercaseEntries; }
    const Entries& normalizedEntries() const { return data_->normalizedEntries; }

    // Lower-cased; the six apostrophes become "'"; of everything else only
    // letters, combining marks and decimal digits stay ("U.S.A." -> "usa").
    static std::string normalizedKey(std::string_view word);

private:
    struct Data {
        Entries entries;
        Entries lowercaseEntries;
        Entries normalizedEntries;
    };
    std::shared_ptr<const Data> data_;
};

}  // namespace auralith
