#include "Auralith/tts/kokoro-ane/KokoroAneVocab.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Auralith/tts/Seq2SeqSupport.h"
#include "Auralith/tts/TtsCore.h"
#include "platform/text/Unicode.h"
#include "platform/values/Files.h"

namespace auralith {

namespace fs = std::filesystem;

namespace {

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The lookup key of one character: NFC, so a precomposed letter and the
// letter with a combining mark find the same entry.
std::string keyOf(std::string_view character) {
    return isAscii(character) ? std::string(character) : platform::text::nfc(character);
}

}  // namespace

platform::Result<KokoroAneVocab> KokoroAneVocab::fromContentsOf(const fs::path& url) {
    std::error_code ec;
    if (!fs::exists(url, ec)) return platform::fail(toError(KokoroAneError::vocabMissing(url)));
    auto json = readJsonFile(url);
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
        } else {
            const auto id = value.get<std::int64_t>();
            if (id < std::numeric_limits<std::int32_t>::min() || id > std::numeric_limits<std::int32_t>::max())
                continue;
        }
        map[keyOf(name)] = static_cast<std::int32_t>(value.get<std::int64_t>());
    }
    return KokoroAneVocab(std::move(map));
}

platform::Result<std::vector<std::int32_t>> KokoroAneVocab::encode(std::string_view phonemes) const {
    const auto chars = characters(phonemes);
    const auto n = static_cast<std::int64_t>(chars.size());
    if (n > KokoroAneConstants::maxPhonemeCharacters)
        return platform::fail(toError(KokoroAneError::phonemeSequenceTooLong(n)));
    std::vector<std::int32_t> ids;
    ids.reserve(chars.size() + 2);
    ids.push_back(KokoroAneConstants::startTokenId);
    for (const auto c : chars) {
        const auto it = map_.find(keyOf(c));
        if (it != map_.end()) ids.push_back(it->second);
    }
    ids.push_back(KokoroAneConstants::endTokenId);
    return ids;
}

platform::Result<KokoroAneVoicePack> KokoroAneVoicePack::fromContentsOf(const fs::path& url) {
    // One read straight into the float storage (the pack is little-endian, as
    // this host is). A file that cannot be opened or read is read again by
    // the file layer, whose error is passed on.
    const auto readError = [&url]() -> platform::Error {
        auto data = platform::readFile(url);
        return data ? platform::Error::make("NSCocoaErrorDomain", 256, "fileReadUnknown", "Could not read " + url.string())
                    : data.error();
    };
    const int fd = ::open(url.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return platform::fail(toError(KokoroAneError::voicePackMissing(url)));
        return platform::fail(readError());
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return platform::fail(readError());
    const auto size = static_cast<std::size_t>(info.st_size);
    if (size % sizeof(float) != 0)
        return platform::fail(toError(KokoroAneError::invalidVoicePack(
            fmt::format("file size {} is not a multiple of sizeof(Float)=4", size))));
    std::vector<float> storage(size / sizeof(float));
    auto* out = reinterpret_cast<char*>(storage.data());
    std::size_t done = 0;
    while (done < size) {
        const auto n = ::read(fd, out + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return platform::fail(readError());  // an error, or the file shrank meanwhile
        done += static_cast<std::size_t>(n);
    }
    return fromStorage(std::move(storage));
}

platform::Result<KokoroAneVoicePack> KokoroAneVoicePack::fromStorage(std::vector<float> storage) {
    if (storage.size() != elementCount)
        return platform::fail(toError(KokoroAneError::invalidVoicePack(
            fmt::format("expected {} fp32 elements, got {}", elementCount, storage.size()))));
    return KokoroAneVoicePack(std::move(storage));
}

KokoroAneStyle KokoroAneVoicePack::style(std::int64_t phonemeCount) const {
    const auto row = std::clamp<std::int64_t>(phonemeCount - 1, 0, KokoroAneConstants::voicePackRows - 1);
    const auto* base = storage_.data() + row * KokoroAneConstants::styleDimension;
    const auto half = KokoroAneConstants::styleDimension / 2;
    return {std::vector<float>(base + half, base + 2 * half), std::vector<float>(base, base + half)};
}

}  // namespace auralith
