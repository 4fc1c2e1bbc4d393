/*
 * Loads the phoneme alphabet of a Kokoro voice and its voice packs, and turns phoneme text into
 * the id sequence the first model stage takes. A vocabulary maps one NFC-normalised character to a
 * 32-bit id, read either from a plain JSON object or from a published file that is JSON or
 * "<phoneme> <id>" lines. encode frames the mapped ids with start and end ids and enforces the
 * 510-id limit. Voice packs are raw float files read through a small descriptor wrapper whose size
 * is checked before any byte is read. style and publishedStyle then pick a 256-value row by
 * sequence length.
 */
#include "Auralith/tts/kokoro-ane/KokoroAneVocab.h"

#include <algorithm>
#include <charconv>
#include <utility>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Auralith/foundation/TokenIds.h"
#include "Auralith/tts/Seq2SeqSupport.h"
#include "Auralith/tts/TtsCore.h"
#include "platform/text/Unicode.h"
#include "platform/values/Files.h"

namespace auralith {

namespace fs = std::filesystem;

namespace {

// ASCII text is already in NFC, so keyOf skips normalisation for it.
bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The lookup key of one character: NFC, so a precomposed letter and the
// letter with a combining mark find the same entry.
std::string keyOf(std::string_view character) {
    // For example "e" followed by U+0301 and the single "é" both produce the key of the
    // precomposed form.
    return isAscii(character) ? std::string(character) : platform::text::nfc(character);
}

// No graph has a row for a negative id: such a file is not a vocabulary of the voice.
platform::Error negativeId(const fs::path& url, const std::string& name) {
    return toError(KokoroAneError::vocabParseFailed(url, fmt::format("the id of \"{}\" is negative", name)));
}

}  // namespace

// Only keys of exactly one character with an integer value in 0..INT32_MAX enter the map; other
// entries are skipped silently, while a missing file, a non-object top level or any negative id
// refuses the whole file.
platform::Result<KokoroAneVocab> KokoroAneVocab::fromContentsOf(const fs::path& url) {
    std::error_code ec;
    if (!fs::exists(url, ec)) return platform::fail(toError(KokoroAneError::vocabMissing(url)));
    auto json = readJsonFile(url);
    // The JSON reader's own error is passed on unchanged, so a syntax error stays in its domain.
    if (!json) return platform::fail(json.error());
    if (!json->is_object())
        return platform::fail(toError(KokoroAneError::vocabParseFailed(url, "expected top-level JSON object")));
    Map map;
    map.reserve(json->size());
    for (const auto& [name, value] : json->items()) {
        if (name.empty() || characters(name).size() != 1) continue;
        if (!value.is_number_integer()) continue;
        // An id a 32-bit map cannot hold is skipped, never wrapped.
        if (value.is_number_unsigned()) {
            if (value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
                continue;
        } else if (value.get<std::int64_t>() < 0) {
            return platform::fail(negativeId(url, name));
        }
        // Two spellings that normalise to one key share a map entry, and the id read last wins.
        map[keyOf(name)] = static_cast<std::int32_t>(value.get<std::int64_t>());
    }
    return KokoroAneVocab(std::move(map));
}

// Unlike fromContentsOf, an empty map is an error here, and in JSON the map may be nested under
// "model"."vocab" or "vocab".
platform::Result<KokoroAneVocab> KokoroAneVocab::fromPublishedFile(const fs::path& url) {
    std::error_code ec;
    if (!fs::exists(url, ec)) return platform::fail(toError(KokoroAneError::vocabMissing(url)));
    auto bytes = platform::readFile(url);
    if (!bytes) return platform::fail(bytes.error());
    const std::string text(bytes->begin(), bytes->end());
    Map map;
    const auto add = [&map](std::string_view name, std::int64_t id) {
        if (name.empty() || characters(name).size() != 1) return;
        if (id < std::numeric_limits<std::int32_t>::min() || id > std::numeric_limits<std::int32_t>::max()) return;
        map[keyOf(name)] = static_cast<std::int32_t>(id);
    };
    // The first non-blank byte decides the format: "{" means JSON and anything else the line
    // format, so a file of only whitespace yields no entries and fails below.
    const auto firstByte = text.find_first_not_of(" \t\r\n");
    if (firstByte != std::string::npos && text[firstByte] == '{') {
        auto json = nlohmann::json::parse(text, nullptr, false);
        if (json.is_discarded() || !json.is_object())
            return platform::fail(toError(KokoroAneError::vocabParseFailed(url, "not a JSON object")));
        const nlohmann::json* vocab = &json;
        // "model"."vocab" is preferred over a top-level "vocab"; with neither, the whole object is
        // the map.
        if (json.contains("model") && json["model"].is_object() && json["model"].contains("vocab"))
            vocab = &json["model"]["vocab"];
        else if (json.contains("vocab"))
            vocab = &json["vocab"];
        if (!vocab->is_object())
            return platform::fail(toError(KokoroAneError::vocabParseFailed(url, "its \"vocab\" is not an object")));
        for (const auto& [name, value] : vocab->items()) {
            // Values too large for 32 bits are skipped first, so only values that fit are read as
            // signed and tested for sign.
            if (!value.is_number_integer() || (value.is_number_unsigned() && value.get<std::uint64_t>() > 0x7fffffffu))
                continue;
            if (value.get<std::int64_t>() < 0) return platform::fail(negativeId(url, name));
            add(name, value.get<std::int64_t>());
        }
    } else {
        // "<phoneme> <id>" lines; the phoneme is everything before the last
        // space. A line whose id is not one (a sign, "-0" too) refuses the
        // file, as the recognisers' vocabularies do: the graph has no row for it.
        std::size_t start = 0;
        int lineNumber = 0;
        while (start < text.size()) {
            auto end = text.find('\n', start);
            if (end == std::string::npos) end = text.size();
            std::string_view line(text.data() + start, end - start);
            // start moves past the newline, so a last line without one still ends the loop at
            // text.size().
            start = end + 1;
            ++lineNumber;
            // Drops a carriage return so files with CRLF line endings parse the same.
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            if (line.empty()) continue;
            const auto space = line.rfind(' ');
            // The id is the text after the last space; a line with no space has no id and refuses
            // the file, reported by its one-based line number.
            const auto id = space == std::string_view::npos ? std::nullopt : tokenIdOfDigits(line.substr(space + 1));
            if (!id)
                return platform::fail(toError(KokoroAneError::vocabParseFailed(
                    url, fmt::format("line {} is not \"<phoneme> <id>\"", lineNumber))));
            std::string_view name = line.substr(0, space);
            // A line such as " 5" names the space character itself: rfind finds the space at 0,
            // leaving an empty name that stands for " ".
            if (name.empty()) name = " ";
            add(name, *id);
        }
    }
    if (map.empty()) return platform::fail(toError(KokoroAneError::vocabParseFailed(url, "no phoneme entries")));
    return KokoroAneVocab(std::move(map));
}

// Checks the character count first, then maps each character and checks the id count again, since
// one unmapped character can add several ids.
platform::Result<std::vector<std::int32_t>> KokoroAneVocab::encode(std::string_view phonemes) const {
    const auto chars = characters(phonemes);
    const auto n = static_cast<std::int64_t>(chars.size());
    // Counted as characters() splits the text, so a letter with its combining mark counts once
    // here.
    if (n > KokoroAneConstants::maxPhonemeCharacters)
        return platform::fail(toError(KokoroAneError::phonemeSequenceTooLong(n)));
    std::vector<std::int32_t> ids;
    ids.reserve(chars.size() + 2);
    ids.push_back(KokoroAneConstants::startTokenId);
    for (const auto c : chars) {
        if (const auto it = map_.find(keyOf(c)); it != map_.end()) {
            ids.push_back(it->second);
            continue;
        }
        // A letter with marks the alphabet has not as one symbol ("ɑ̃"): its
        // letter and each mark the alphabet has, as the voice was trained on
        // them; only the marks it lacks are dropped, and none without its letter.
        bool letterKept = false;
        // The character is decomposed to NFD and walked code point by code point; "ɑ̃" gives ɑ
        // then U+0303, and each is looked up on its own.
        for (const char32_t point : platform::text::toUtf32(platform::text::nfd(c))) {
            std::string one;
            platform::text::appendUtf8(one, point);
            const bool mark = platform::text::isMark(point);
            // Marks before any kept letter are dropped, so no mark is emitted when its letter was
            // unknown, as with "x" plus a tilde.
            if (mark && !letterKept) continue;
            const auto it = map_.find(keyOf(one));
            if (it != map_.end()) ids.push_back(it->second);
            // Only a base code point updates letterKept, so each later letter in the same
            // character decides again by its own lookup.
            if (!mark) letterKept = it != map_.end();
        }
    }
    // The graph takes at most 510 ids between its pads, marks included.
    const auto idCount = static_cast<std::int64_t>(ids.size()) - 1;
    if (idCount > KokoroAneConstants::maxPhonemeCharacters)
        return platform::fail(toError(KokoroAneError::phonemeSequenceTooLong(idCount)));
    ids.push_back(KokoroAneConstants::endTokenId);
    return ids;
}

namespace {

// An open pack file: its size, read in one piece straight into float
// storage (the packs are little-endian, as this host is). A file that cannot
// be opened or read is read again by the file layer, whose error is passed on.
class PackFile {
public:
    // A missing file becomes the voice-pack-missing case; any other open failure, or a file that
    // is not regular, takes the file layer's error through readError.
    static platform::Result<PackFile> open(const fs::path& url) {
        const int fd = ::open(url.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT) return platform::fail(toError(KokoroAneError::voicePackMissing(url)));
            return platform::fail(readError(url));
        }
        PackFile file(url, fd);
        struct stat info {};
        // The size is taken only after the descriptor is confirmed to be a regular file, so a
        // directory or device is never sized.
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return platform::fail(readError(url));
        file.size_ = static_cast<std::size_t>(info.st_size);
        return file;
    }
    // The moved-from object gets descriptor -1, so only one destructor closes it.
    PackFile(PackFile&& other) noexcept : url_(std::move(other.url_)), fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}
    ~PackFile() {
        if (fd_ >= 0) ::close(fd_);
    }

    std::size_t size() const { return size_; }

    // Reads with pread from an absolute offset until every byte has arrived, retrying on EINTR.
    // Callers pass a multiple of sizeof(float), since storage holds bytes / sizeof(float) floats
    // and the loop fills every byte.
    platform::Result<std::vector<float>> floats(std::size_t offset, std::size_t bytes) const {
        std::vector<float> storage(bytes / sizeof(float));
        auto* out = reinterpret_cast<char*>(storage.data());
        std::size_t done = 0;
        while (done < bytes) {
            const auto n = ::pread(fd_, out + done, bytes - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return platform::fail(readError(url_));  // an error, or the file shrank meanwhile
            done += static_cast<std::size_t>(n);
        }
        return storage;
    }

private:
    PackFile(fs::path url, int fd) : url_(std::move(url)), fd_(fd) {}
    // Reads the file again through the file layer to obtain its error; if that read succeeds after
    // all, a generic read error naming the path is made instead.
    static platform::Error readError(const fs::path& url) {
        auto data = platform::readFile(url);
        return data ? platform::Error::make("NSCocoaErrorDomain", 256, "fileReadUnknown", "Could not read " + url.string())
                    : data.error();
    }

    fs::path url_;
    int fd_ = -1;
    std::size_t size_ = 0;
};

// Bytes of one pack: 130560 floats, that is 510 rows of 256 values, times 4 bytes gives 522240.
constexpr std::size_t kPackBytes = KokoroAneVoicePack::elementCount * sizeof(float);

platform::Status checkFloatSize(std::size_t size) {
    if (size % sizeof(float) != 0)
        return platform::fail(toError(KokoroAneError::invalidVoicePack(
            fmt::format("file size {} is not a multiple of sizeof(Float)=4", size))));
    return {};
}

platform::Status checkElementCount(std::size_t count) {
    if (count != KokoroAneVoicePack::elementCount)
        return platform::fail(toError(KokoroAneError::invalidVoicePack(
            fmt::format("expected {} fp32 elements, got {}", KokoroAneVoicePack::elementCount, count))));
    return {};
}

}  // namespace

// The first failing check is returned, in the order open, alignment, element count, read; so a
// 522239-byte file reports the alignment error, not the count.
platform::Result<KokoroAneVoicePack> KokoroAneVoicePack::fromContentsOf(const fs::path& url) {
    auto file = PackFile::open(url);
    if (!file) return platform::fail(file.error());
    if (auto checked = checkFloatSize(file->size()); !checked) return platform::fail(checked.error());
    // By the size alone: a file of any other size is refused before a byte of it is read.
    if (auto checked = checkElementCount(file->size() / sizeof(float)); !checked) return platform::fail(checked.error());
    auto storage = file->floats(0, file->size());
    if (!storage) return platform::fail(storage.error());
    return fromStorage(std::move(*storage));
}

// A speaker file holds several packs back to back, so its size must be a positive whole multiple
// of one pack; 1566720 bytes, for example, hold 3 speakers.
platform::Result<std::int64_t> KokoroAneVoicePack::speakerCount(const fs::path& url) {
    auto file = PackFile::open(url);
    if (!file) return platform::fail(file.error());
    if (file->size() == 0 || file->size() % kPackBytes != 0)
        return platform::fail(toError(KokoroAneError::invalidVoicePack(fmt::format(
            "file size {} is not a whole number of voice packs of {} bytes", file->size(), kPackBytes))));
    return static_cast<std::int64_t>(file->size() / kPackBytes);
}

// The file is opened again after counting, and the chosen speaker's pack is read from byte index ×
// 522240.
platform::Result<KokoroAneVoicePack> KokoroAneVoicePack::fromSpeakerFile(const fs::path& url, std::int64_t index) {
    auto count = speakerCount(url);
    if (!count) return platform::fail(count.error());
    if (index < 0 || index >= *count)
        return platform::fail(toError(KokoroAneError::invalidVoicePack(
            fmt::format("speaker {} is not among the {} speakers of {}", index, *count, url.filename().string()))));
    auto file = PackFile::open(url);
    if (!file) return platform::fail(file.error());
    auto storage = file->floats(static_cast<std::size_t>(index) * kPackBytes, kPackBytes);
    if (!storage) return platform::fail(storage.error());
    return fromStorage(std::move(*storage));
}

platform::Result<KokoroAneVoicePack> KokoroAneVoicePack::fromStorage(std::vector<float> storage) {
    // Also guards packs built from storage that was not read here.
    if (auto checked = checkElementCount(storage.size()); !checked) return platform::fail(checked.error());
    return KokoroAneVoicePack(std::move(storage));
}

std::vector<float> KokoroAneVoicePack::publishedStyle(std::int64_t idCount) const {
    // The row is the id count minus two, clamped to 0..509, so the two pads do not count; 7 ids
    // take row 5, and the whole 256-value row is returned.
    const auto row = std::clamp<std::int64_t>(idCount - 2, 0, KokoroAneConstants::voicePackRows - 1);
    const auto* base = storage_.data() + row * KokoroAneConstants::styleDimension;
    return std::vector<float>(base, base + KokoroAneConstants::styleDimension);
}

KokoroAneStyle KokoroAneVoicePack::style(std::int64_t phonemeCount) const {
    // Here the row is the phoneme count minus one, clamped the same way. The first 128 values go
    // to styleTimbre and the last 128 to styleS, so count 5 takes row 4 at offset 1024 and styleS
    // starts at element 1152.
    const auto row = std::clamp<std::int64_t>(phonemeCount - 1, 0, KokoroAneConstants::voicePackRows - 1);
    const auto* base = storage_.data() + row * KokoroAneConstants::styleDimension;
    const auto half = KokoroAneConstants::styleDimension / 2;
    return {std::vector<float>(base + half, base + 2 * half), std::vector<float>(base, base + half)};
}

}  // namespace auralith
