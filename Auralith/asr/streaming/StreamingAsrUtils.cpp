/*
 * Implements the vocabulary tokenizer and the buffer helpers that the streaming engines share. A
 * vocabulary is parsed from JSON text into two maps: every string entry by its key text, and the
 * entries whose key parses as a signed 64-bit decimal by that id. `decode` joins the pieces for a
 * list of ids and trims the result. The buffer helpers append resampled audio, clear per-stream
 * state, and push the last partial chunk through a caller-supplied coroutine; the shared-buffer
 * variant releases the mutex while that coroutine is awaited.
 */
#include "Auralith/asr/streaming/StreamingAsrUtils.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "Auralith/asr/ASRError.h"
#include "Auralith/asr/AsrModels.h"
#include "platform/text/Unicode.h"
#include "platform/values/Files.h"
#include "platform/values/Json.h"
#include "platform/values/XdgDirs.h"

namespace auralith {

using platform::Result;

// Accepts one optional sign followed only by ASCII digits; whitespace, a lone sign or an empty key
// give nothing. For example, "-12" starts at index 1, builds the value as 0, then -1, then -12,
// and returns it unchanged.
std::optional<std::int64_t> Tokenizer::parseTokenId(std::string_view key) {
    bool negative = false;
    std::size_t i = 0;
    if (!key.empty() && (key[0] == '+' || key[0] == '-')) {
        negative = key[0] == '-';
        i = 1;
    }
    if (i == key.size()) return std::nullopt;
    // Accumulate negatively, so that the minimum value fits too.
    std::int64_t value = 0;
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    for (; i < key.size(); ++i) {
        const char c = key[i];
        // Only ASCII digits count, so a digit encoded in several bytes is refused on its first
        // byte.
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        // Keeps value*10 - digit at or above kMin; truncating division of a negative number rounds
        // up, so the bound is exact. For "9223372036854775808", the last step has value
        // -922337203685477580 and (kMin+8)/10 equals it, so the result is kMin; a final 9 instead
        // would be refused here.
        if (value < (kMin + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (negative) return value;
    // Only the negative form can hold kMin, because negating it leaves the range; this refuses
    // "9223372036854775808".
    if (value == kMin) return std::nullopt;
    return -value;
}

Result<Tokenizer> Tokenizer::fromFile(const std::filesystem::path& url) {
    auto bytes = platform::readFile(url);
    if (!bytes) return platform::fail(bytes.error());
    return fromJsonText(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

// Works in two passes. The first pass checks that every value is a string, so one bad entry
// refuses the whole vocabulary before any id is recorded. The second pass fills the id map.
Result<Tokenizer> Tokenizer::fromJsonText(std::string_view text) {
    auto json = platform::decodeJson(text);
    if (!json) return platform::fail(json.error());
    if (!json->is_object())
        return platform::fail(platform::jsonError(platform::JsonErrorCode::typeMismatch,
                                                  "The vocabulary is not a JSON object"));
    Tokenizer tokenizer;
    for (const auto& [key, value] : json->items()) {
        if (!value.is_string())
            return platform::fail(platform::jsonError(
                platform::JsonErrorCode::typeMismatch,
                "The vocabulary entry \"" + std::string(key) + "\" is not a string"));
        // Keyed by the exact key text, so "7" and "+7" are two vocab entries even though they name
        // the same id.
        tokenizer.vocab_[key] = value.get<std::string>();
    }
    // File order is the iteration order, so a later duplicate id wins.
    for (const auto& [key, value] : json->items())
        if (auto id = parseTokenId(key)) tokenizer.idToToken_[*id] = value.get<std::string>();
    return tokenizer;
}

// Unknown ids add nothing. Word-start marks become spaces before the trim, so "▁Hel","lo" gives "
// Hello" and then "Hello".
std::string Tokenizer::decode(const std::vector<std::int64_t>& ids) const {
    std::string text;
    for (auto id : ids)
        if (auto it = idToToken_.find(id); it != idToToken_.end()) text += it->second;
    // Tabs and space separators only: a piece may end in a line break that stays.
    return platform::text::trim(replaceWordStarts(std::move(text)), platform::text::CharacterSet::whitespaces);
}

namespace StreamingAsrUtils {

platform::Status appendAudio(const platform::PcmBuffer& buffer, const AudioConverter& converter,
                             std::vector<float>& audioBuffer) {
    // Converts into a temporary first and appends it with one insert, so the buffer only changes
    // after the conversion succeeds.
    auto samples = converter.resampleBuffer(buffer);
    if (!samples) return platform::fail(samples.error());
    audioBuffer.insert(audioBuffer.end(), samples->begin(), samples->end());
    return platform::ok();
}

void resetBuffers(std::vector<float>& audioBuffer, std::vector<std::int64_t>& tokenHistory, int& chunkCounter) {
    audioBuffer.clear();
    tokenHistory.clear();
    chunkCounter = 0;
}

// A negative chunkLength is clamped to 0. For example, 100 samples with chunkLength 2560 are
// padded with 2460 zeros and decoded as one chunk. With 3840 samples, only the first 2560 are
// decoded, and the clear drops the remaining 1280.
platform::Task<Result<bool>> finishBuffer(std::vector<float>* audioBuffer, int chunkLength, ChunkProcessor processor) {
    if (audioBuffer->empty()) co_return false;
    const auto length = static_cast<std::size_t>(std::max(chunkLength, 0));
    // The padding goes into the caller's buffer itself, which is why a failed processor leaves the
    // padded samples there.
    if (audioBuffer->size() < length) audioBuffer->resize(length, 0.0f);
    std::vector<float> chunk(audioBuffer->begin(), audioBuffer->begin() + static_cast<std::ptrdiff_t>(length));
    auto status = co_await processor(std::move(chunk));
    if (!status) co_return platform::fail(status.error());
    // The buffer is cleared only after the processor succeeds.
    audioBuffer->clear();
    co_return true;
}

platform::Task<Result<bool>> finishSharedBuffer(std::mutex* mutex, std::vector<float>* audioBuffer, int chunkLength,
                                                ChunkProcessor processor) {
    // The samples are swapped out under the lock, so the mutex is not held across the processor's
    // await. Appenders meanwhile write into the now-empty shared vector.
    std::vector<float> rest;
    {
        std::lock_guard lock(*mutex);
        rest.swap(*audioBuffer);
    }
    auto finished = co_await finishBuffer(&rest, chunkLength, std::move(processor));
    // On failure, the padded rest goes in front and samples appended during the await follow it,
    // which keeps arrival order. On success or an empty buffer, those new samples simply stay in
    // the shared buffer.
    if (!finished) {
        std::lock_guard lock(*mutex);
        rest.insert(rest.end(), audioBuffer->begin(), audioBuffer->end());
        audioBuffer->swap(rest);
    }
    co_return finished;
}

Result<std::filesystem::path> modelsDirectory(const platform::Environment& environment) {
    // Only a value that starts with '/' counts, so an empty or relative XDG_DATA_HOME or HOME is
    // treated as unset.
    auto absolute = [&](const char* name) {
        auto v = environment.get(name);
        return v && !v->empty() && (*v)[0] == '/';
    };
    if (!absolute("XDG_DATA_HOME") && !absolute("HOME"))
        return platform::fail(toError(ASRError::processingFailed(
            "Cannot determine the Application Support directory: neither XDG_DATA_HOME nor HOME is set")));
    return platform::XdgDirs(environment).dataHome() / "Auralith" / "Models";
}

}  // namespace StreamingAsrUtils

}  // namespace auralith
