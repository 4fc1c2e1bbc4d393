/*
 * Finds, caches and checks a Kokoro voice's style vector for a given phoneme count. voiceEmbedding
 * checks the id and reads the voice's JSON through loadVoicePayload, which takes the first
 * existing path from voiceFileCandidates. It then picks a vector with extractEmbeddingVector, and
 * falls back once to kFallbackVoice when the requested voice yields nothing. Parsed payloads are
 * cached per voice id and extracted vectors per voice and count, both process-wide until
 * clearVoiceCaches, so a file changed on disk is not reread. voiceEmbeddingsByTokenCount and
 * voiceEmbeddingArray call voiceEmbedding per count, or copy its result into a 1×N float32 array.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "Auralith/foundation/CacheRoots.h"
#include "Auralith/tts/KokoroLexicon.h"
#include "Auralith/tts/KokoroModels.h"
#include "Auralith/tts/KokoroResources.h"
#include "Auralith/tts/TtsCore.h"
#include "platform/values/Json.h"

namespace auralith {

namespace fs = std::filesystem;
using platform::Result;
using Json = nlohmann::ordered_json;

namespace {

// Tried once when the requested voice yields no vector; when it is itself the requested voice,
// there is no second attempt.
constexpr std::string_view kFallbackVoice = "af_heart";

// Both process-wide caches sit under one lock, never held while a file is read.
struct VoiceCaches {
    std::mutex lock;
    // Parsed files keyed by voice id; the shared_ptr to const JSON lets copies of a payload share
    // one parsed document.
    std::map<std::string, KokoroSynthesizer::VoiceEmbeddingPayload, std::less<>> payloads;
    // Extracted vectors keyed by voice and phoneme count, because the numbered-member form can
    // pick a different vector for each count.
    std::map<KokoroSynthesizer::VoiceEmbeddingCacheKey, std::vector<float>> embeddings;
};

// Function-local static, so it is built on first use and shared by every caller in the process.
VoiceCaches& voiceCaches() {
    static VoiceCaches caches;
    return caches;
}

// A decimal integer with an optional sign, nothing else.
std::optional<long long> parseMemberCount(std::string_view name) {
    std::size_t i = 0;
    bool negative = false;
    if (!name.empty() && (name[0] == '+' || name[0] == '-')) {
        negative = name[0] == '-';
        i = 1;
    }
    // Rejects an empty name, a bare sign and more than 18 digits; eighteen nines (about 1e18)
    // still fit in long long (max about 9.22e18), so the accumulation below cannot overflow.
    if (i == name.size() || name.size() - i > 18) return std::nullopt;
    long long value = 0;
    for (; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return std::nullopt;
        value = value * 10 + (name[i] - '0');
    }
    return negative ? -value : value;
}

// Builds the final not-found error from every voice tried, joined with ", ", plus the one path the
// last attempt checked, e.g. "am_adam, af_heart; checked <cwd>/voices/af_heart.json".
platform::Error unavailable(const std::vector<std::string>& attempted, const fs::path& checked) {
    std::string names;
    for (const auto& name : attempted) names += (names.empty() ? "" : ", ") + name;
    return toError(TTSError::modelNotFound("Voice embedding unavailable for " + names + "; checked " + checked.string()));
}

}  // namespace

// After this, the next request reads files from disk again and re-extracts vectors.
void KokoroSynthesizer::clearVoiceCaches() {
    auto& caches = voiceCaches();
    std::lock_guard guard(caches.lock);
    caches.payloads.clear();
    caches.embeddings.clear();
}

bool KokoroSynthesizer::hasCachedVoicePayload(const std::string& voiceID) {
    auto& caches = voiceCaches();
    std::lock_guard guard(caches.lock);
    return caches.payloads.contains(voiceID);
}

// The order is the search order: <cwd>/voices, then <cwd>, then the cache's voices folder. The id
// is joined as given; voiceEmbedding checks it before any of these paths is read.
std::vector<fs::path> KokoroSynthesizer::voiceFileCandidates(std::string_view voiceID, const fs::path& workingDirectory,
                                                             const fs::path& voicesDirectory) {
    const std::string file = std::string(voiceID) + ".json";
    return {workingDirectory / "voices" / file, workingDirectory / file, voicesDirectory / file};
}

// Returns the cached payload if present. Otherwise it reads the first candidate that is a regular
// file and stops there, even when that content then fails to parse, so later candidates are not
// consulted in that case. Only successful parses are cached.
Result<KokoroSynthesizer::VoiceEmbeddingPayload> KokoroSynthesizer::loadVoicePayload(
    const std::string& voiceID, const std::vector<fs::path>& candidates) {
    auto& caches = voiceCaches();
    {
        std::lock_guard guard(caches.lock);
        if (auto it = caches.payloads.find(voiceID); it != caches.payloads.end()) return it->second;
    }
    for (const auto& candidate : candidates) {
        std::error_code ec;
        // A missing path or a stat error in ec just moves on to the next candidate.
        if (!fs::is_regular_file(candidate, ec)) continue;
        std::ifstream in(candidate, std::ios::binary);
        std::stringstream bytes;
        bytes << in.rdbuf();
        // A stream that reaches its end normally has eof set; any other failure is reported as a
        // read error.
        if (!in && !in.eof())
            return platform::fail(platform::Error::make("NSCocoaErrorDomain", 256, "fileReadUnknown",
                                                        "The file \u201c" + candidate.filename().string() +
                                                            "\u201d couldn\u2019t be opened."));
        // Undecodable text becomes a null JSON, which the shape check below rejects.
        Json json = platform::decodeJson(bytes.str()).value_or(Json());
        if (!(json.is_object() || json.is_array()))
            return platform::fail(platform::Error::make(
                "NSCocoaErrorDomain", 3840, "propertyListReadCorrupt",
                "The data couldn\u2019t be read because it isn\u2019t in the correct format."));
        VoiceEmbeddingPayload payload{candidate, std::make_shared<const Json>(std::move(json))};
        // The lock is taken only after the read, keeping file I/O outside it; if two callers load
        // the same voice, the later insert_or_assign wins.
        std::lock_guard guard(caches.lock);
        caches.payloads.insert_or_assign(voiceID, payload);
        return payload;
    }
    // Reached only when no candidate existed; this error lists every candidate, whereas
    // unavailable() names a single path.
    std::string paths;
    for (const auto& candidate : candidates) paths += (paths.empty() ? "" : ", ") + candidate.string();
    return platform::fail(
        toError(TTSError::modelNotFound("Voice embedding unavailable for " + voiceID + "; checked paths: " + paths)));
}

// Accepts only an array whose elements are all numbers, each narrowed from double to float; an
// empty array yields an empty vector.
std::optional<std::vector<float>> KokoroSynthesizer::parseEmbeddingVector(const Json& value) {
    if (!value.is_array()) return std::nullopt;
    std::vector<float> vector;
    vector.reserve(value.size());
    for (const auto& element : value) {
        if (!element.is_number()) return std::nullopt;
        vector.push_back(static_cast<float>(element.get<double>()));
    }
    return vector;
}

// Tries forms in a fixed order: the value itself as an array, its "embedding" member, then its
// member named after the voice id. After those come members whose names are signed integers, keyed
// by that number. Among these, an exact match on count wins, else the largest key below count,
// else the first array member in the file's own order (ordered_json keeps it). With keys 1 and 20,
// count 25 gives 20, and count 0 gives whichever of the two comes first.
std::optional<std::vector<float>> KokoroSynthesizer::extractEmbeddingVector(const Json& value, std::string_view voiceID,
                                                                            int count) {
    if (auto whole = parseEmbeddingVector(value)) return whole;
    if (!value.is_object()) return std::nullopt;
    if (auto it = value.find("embedding"); it != value.end())
        if (auto vector = parseEmbeddingVector(*it)) return vector;
    if (auto it = value.find(std::string(voiceID)); it != value.end())
        if (auto vector = parseEmbeddingVector(*it)) return vector;

    std::vector<std::pair<long long, std::vector<float>>> pairs;
    for (const auto& [name, member] : value.items()) {
        const auto n = parseMemberCount(name);
        if (!n) continue;
        if (auto vector = parseEmbeddingVector(member)) pairs.emplace_back(*n, std::move(*vector));
    }
    // The stable sort keeps file order among equal numbers such as "2" and "+2"; when the floor
    // lands on such a pair, the loop below takes the later one.
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [n, vector] : pairs)
        if (n == count) return vector;
    // After the ascending sort, the last pair with n <= count is the floor; keys 1..510 with count
    // 600 give 510.
    const std::vector<float>* floor = nullptr;
    for (const auto& [n, vector] : pairs)
        if (n <= count) floor = &vector;
    if (floor) return *floor;
    // Runs over every member, numeric or not, so any array-valued member serves as the last
    // resort.
    for (const auto& [name, member] : value.items())
        if (auto vector = parseEmbeddingVector(member)) return vector;
    return std::nullopt;
}

// Any failure other than a width mismatch triggers one fallback attempt; a vector of the wrong
// width fails at once without trying the fallback voice. The result names the voice actually used
// and carries the vector's L2 norm.
Result<KokoroSynthesizer::VoiceEmbeddingData> KokoroSynthesizer::voiceEmbedding(
    const std::string& voiceID, int phonemeCount, int expectedWidth, const platform::Environment& environment) {
    const AppLogger& log = KokoroSynthesizer::logger();
    auto root = ttsCacheRoot(environment);
    if (!root) return platform::fail(root.error());
    const fs::path voicesDirectory = *root / "Models" / "kokoro" / "voices";
    std::error_code ec;
    // The folder is created even when the voice is then found under the working directory; a
    // failure to create it aborts before any lookup.
    fs::create_directories(voicesDirectory, ec);
    if (ec)
        return platform::fail(platform::Error::make("NSPOSIXErrorDomain", ec.value(), "createDirectory", ec.message()));
    const fs::path workingDirectory = fs::current_path(ec);

    // Grows to two names when the fallback is tried, so the final error names both.
    std::vector<std::string> attempted{voiceID};
    auto& caches = voiceCaches();
    // One attempt for one voice: its vector, or the location that was checked.
    struct Attempt {
        std::optional<std::vector<float>> vector;
        bool fromCache = false;
        fs::path checked;
    };
    auto attempt = [&](const std::string& voice) -> Attempt {
        const auto candidates = voiceFileCandidates(voice, workingDirectory, voicesDirectory);
        // An id that could leave the folders is never turned into a path that is read.
        if (!TtsResourceDownloader::isValidVoiceID(voice)) {
            log.warning("Failed to load voice embedding for " + voice + ": invalid voice id");
            return {std::nullopt, false, candidates.front()};
        }
        // Recorded before loading, so a payload read by this very call is not reported as reused.
        bool payloadCached = false;
        {
            std::lock_guard guard(caches.lock);
            payloadCached = caches.payloads.contains(voice);
        }
        auto payload = loadVoicePayload(voice, candidates);
        if (!payload) {
            log.warning("Failed to load voice embedding for " + voice + ": " + payload.error().description);
            return {std::nullopt, false, candidates.front()};
        }
        // Checked only after loadVoicePayload, which itself returns the cached payload when
        // present, so a hit here has read no file.
        const VoiceEmbeddingCacheKey key{voice, phonemeCount};
        {
            std::lock_guard guard(caches.lock);
            if (auto it = caches.embeddings.find(key); it != caches.embeddings.end()) return {it->second, true, {}};
        }
        auto vector = extractEmbeddingVector(*payload->json, voice, phonemeCount);
        if (!vector) {
            log.warning("Voice embedding payload lacked usable vector for " + voice + " at " +
                        payload->sourceURL.string());
            // Where the unusable file was found becomes the checked location, rather than the
            // first candidate.
            return {std::nullopt, false, payload->sourceURL};
        }
        {
            std::lock_guard guard(caches.lock);
            caches.embeddings.insert_or_assign(key, *vector);
        }
        // fromCache is true here when the payload was already cached, so the log reports reuse
        // even though the vector was newly extracted.
        return {std::move(vector), payloadCached, {}};
    };

    std::string used = voiceID;
    Attempt found = attempt(voiceID);
    if (!found.vector) {
        // When the fallback voice was the one requested, there is nothing left to try.
        if (voiceID == kFallbackVoice) return platform::fail(unavailable(attempted, found.checked));
        log.warning("Voice embedding for " + voiceID + " not found; falling back to " + std::string(kFallbackVoice));
        attempted.emplace_back(kFallbackVoice);
        used = kFallbackVoice;
        found = attempt(used);
        if (!found.vector) return platform::fail(unavailable(attempted, found.checked));
    }
    auto& vector = *found.vector;
    // The width check applies to whichever voice was used; 255 values against an expected 256
    // fail, and used still names the requested voice.
    if (static_cast<int>(vector.size()) != expectedWidth)
        return platform::fail(toError(TTSError::modelNotFound(
            fmt::format("Voice embedding for {} has unexpected length (expected {}, got {})", used, expectedWidth,
                        vector.size()))));
    // Squares are summed in double before the float sqrt; {4, 5, 6, 7} gives sqrt(126) ≈ 11.225.
    double sum = 0;
    for (float v : vector) sum += static_cast<double>(v) * v;
    const auto norm = static_cast<float>(std::sqrt(sum));
    const std::string line = fmt::format("{}, dim={}, l2norm={:.3f}", used, expectedWidth, norm);
    if (found.fromCache) log.debug("Reusing cached voice embedding: " + line);
    else log.info("Loaded voice embedding: " + line);
    return VoiceEmbeddingData{used, std::move(vector), norm};
}

// Counts are deduplicated and visited in ascending order through std::set, so {1, 25, 1} makes two
// calls. The first failure discards everything gathered so far.
Result<std::map<int, KokoroSynthesizer::VoiceEmbeddingData>> KokoroSynthesizer::voiceEmbeddingsByTokenCount(
    const std::string& voiceID, std::span<const int> tokenCounts, int expectedWidth,
    const platform::Environment& environment) {
    std::map<int, VoiceEmbeddingData> result;
    for (int count : std::set<int>(tokenCounts.begin(), tokenCounts.end())) {
        auto data = voiceEmbedding(voiceID, count, expectedWidth, environment);
        if (!data) return platform::fail(data.error());
        result.emplace(count, std::move(*data));
    }
    return result;
}

// Parameters are taken by value because a coroutine keeps them in its frame across co_await, where
// references could outlive their targets. The expected width comes from the bound model cache's
// reference dimension, so the voice vector must match the loaded model.
platform::Task<Result<platform::ml::MultiArray>> KokoroSynthesizer::voiceEmbeddingArray(
    KokoroSynthesisContext context, std::string voiceID, int phonemeCount, const platform::Environment& environment) {
    // Without a model cache there is no width to check against, so this fails before any file is
    // read.
    if (!context.modelCache) co_return platform::fail(modelCacheMissingError());
    auto width = co_await context.modelCache->resolveReferenceDimension();
    if (!width) co_return platform::fail(width.error());
    auto data = voiceEmbedding(voiceID, phonemeCount, *width, environment);
    if (!data) co_return platform::fail(data.error());
    // The shape is {1, N} float32, filled by copying the floats in order.
    auto array = platform::ml::MultiArray::make({1, static_cast<std::int64_t>(data->vector.size())},
                                                platform::ml::DataType::float32);
    if (!array) co_return platform::fail(array.error());
    std::copy(data->vector.begin(), data->vector.end(), array->dataAs<float>());
    co_return *array;
}

}  // namespace auralith
