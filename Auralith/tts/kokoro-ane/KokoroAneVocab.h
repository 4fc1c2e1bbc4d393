#pragma once

// The phoneme vocabulary of the Kokoro voice ("vocab.json": one phoneme
// character → its token id) and one voice's pack of style rows ("<voice>.bin":
// 510 rows of 256 little-endian 32-bit floats). The same two serve the
// published single-graph exports, whose vocabularies come as a tokenizer's
// JSON, a model configuration's "vocab" object or "<phoneme> <id>" lines, and
// whose voices may also come as one file of several speakers' packs.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Auralith/tts/kokoro-ane/KokoroAneTypes.h"
#include "platform/runtime/Error.h"

namespace auralith {

class KokoroAneVocab {
public:
    // Keys are single characters in NFC, so canonically equivalent spellings meet.
    using Map = std::unordered_map<std::string, std::int32_t>;

    explicit KokoroAneVocab(Map map) : map_(std::move(map)) {}
    // Members whose name is not one character, or whose value is not an
    // integer that fits 32 bits, are skipped; a negative id refuses the file
    // (vocabParseFailed).
    static platform::Result<KokoroAneVocab> fromContentsOf(const std::filesystem::path& url);
    // A vocabulary as the single-graph exports publish it, by its content: a
    // tokenizer's JSON ({"model": {"vocab": {...}}}), a configuration's
    // ({"vocab": {...}}), a plain map like vocab.json, or "<phoneme> <id>"
    // lines (a line of a space and an id is the space). Fails with
    // vocabMissing, or vocabParseFailed when no entry can be read, an id is
    // negative, or a line's id is not digits only.
    static platform::Result<KokoroAneVocab> fromPublishedFile(const std::filesystem::path& url);

    const Map& map() const { return map_; }
    // [0, the ids of the characters it knows, 0]; a character it does not
    // know whole gives its letter and those of its marks it knows. More than
    // 510 characters fail, counting the unknown ones too, and so do more than
    // 510 ids between the pads.
    platform::Result<std::vector<std::int32_t>> encode(std::string_view phonemes) const;

private:
    Map map_;
};

struct KokoroAneStyle {
    std::vector<float> styleS;       // values 128–255 of the row
    std::vector<float> styleTimbre;  // values 0–127 of the row
};

class KokoroAneVoicePack {
public:
    static constexpr std::size_t elementCount =
        static_cast<std::size_t>(KokoroAneConstants::voicePackRows) * KokoroAneConstants::styleDimension;

    static platform::Result<KokoroAneVoicePack> fromContentsOf(const std::filesystem::path& url);
    static platform::Result<KokoroAneVoicePack> fromStorage(std::vector<float> storage);

    const std::vector<float>& storage() const { return storage_; }
    // Row clamp(phonemeCount − 1, 0, 509).
    KokoroAneStyle style(std::int64_t phonemeCount) const;
    // The whole row the published runtimes feed as the style: for T ids with
    // their two pads, row T − 2 (the phoneme ids), clamped to 0...509.
    std::vector<float> publishedStyle(std::int64_t idCount) const;

    // How many speakers' packs a file of concatenated packs holds (one pack of
    // 522,240 bytes is one speaker); invalidVoicePack when its size is not a
    // whole number of packs, voicePackMissing when it is absent.
    static platform::Result<std::int64_t> speakerCount(const std::filesystem::path& url);
    // Speaker `index` (0-based) of such a file.
    static platform::Result<KokoroAneVoicePack> fromSpeakerFile(const std::filesystem::path& url, std::int64_t index);

private:
    explicit KokoroAneVoicePack(std::vector<float> storage) : storage_(std::move(storage)) {}
    std::vector<float> storage_;
};

}  // namespace auralith
