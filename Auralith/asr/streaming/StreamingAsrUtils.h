#pragma once

// What the cache-aware streaming engines share: the vocabulary tokenizer
// with the transcript rule, the buffer helpers, and the contract every
// engine implements.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Auralith/foundation/AudioConverter.h"
#include "platform/audio/PcmBuffer.h"
#include "platform/runtime/Environment.h"
#include "platform/runtime/Error.h"
#include "platform/runtime/Task.h"

namespace auralith {

// A vocabulary file: a JSON object from decimal token ids to text pieces.
// Immutable once made, so it may be read from several threads.
class Tokenizer {
public:
    // Reads and parses the file. Read and JSON errors are passed on; a value
    // that is not an object of strings is refused whole.
    static platform::Result<Tokenizer> fromFile(const std::filesystem::path& url);
    // The same from the file's text.
    static platform::Result<Tokenizer> fromJsonText(std::string_view text);

    // The vocabulary as read, keyed by its keys' text.
    const std::map<std::string, std::string>& vocab() const { return vocab_; }
    // The entries whose key is a decimal integer (optional sign, digits, in
    // the signed 64-bit range); a later duplicate id ("7" then "+7") wins.
    const std::map<std::int64_t, std::string>& idToToken() const { return idToToken_; }

    // The pieces of the ids (ids without one skipped), word-start marks
    // (U+2581) as spaces, tabs and space separators trimmed at both ends;
    // line breaks stay.
    std::string decode(const std::vector<std::int64_t>& ids) const;

    // The key as a token id, or nothing.
    static std::optional<std::int64_t> parseTokenId(std::string_view key);

private:
    std::map<std::string, std::string> vocab_;
    std::map<std::int64_t, std::string> idToToken_;
};

namespace StreamingAsrUtils {

// The buffer converted to 16 kHz mono float and appended; a conversion
// failure leaves `audioBuffer` as it was.
platform::Status appendAudio(const platform::PcmBuffer& buffer, const AudioConverter& converter,
                             std::vector<float>& audioBuffer);

void resetBuffers(std::vector<float>& audioBuffer, std::vector<std::int64_t>& tokenHistory, int& chunkCounter);

using ChunkProcessor = std::function<platform::Task<platform::Status>(std::vector<float>)>;

// Hands the rest of `*audioBuffer` to `processor` as one chunk, zero-padded
// to `chunkLength` (samples past it are never decoded), then empties the
// buffer. False, without a call, when the buffer is empty. A failure of the
// processor is passed on and the buffer keeps its padded content. The
// buffer must outlive the task.
platform::Task<platform::Result<bool>> finishBuffer(std::vector<float>* audioBuffer, int chunkLength,
                                                    ChunkProcessor processor);

// Application Support + "Auralith/Models", where the streaming engines
// keep their downloads; fails when the environment names neither a data
// folder nor a home.
platform::Result<std::filesystem::path> modelsDirectory(const platform::Environment& environment);

// finishBuffer on a buffer that other threads append to under `mutex`: the
// buffered samples are taken out for the call, and on failure put back (the
// padded rest) in front of whatever was appended meanwhile. Both must outlive
// the task.
platform::Task<platform::Result<bool>> finishSharedBuffer(std::mutex* mutex, std::vector<float>* audioBuffer,
                                                          int chunkLength, ChunkProcessor processor);

inline std::string tokensToText(const std::vector<std::int64_t>& tokens, const Tokenizer& tokenizer) {
    return tokenizer.decode(tokens);
}

}  // namespace StreamingAsrUtils

// The contract of the cache-aware streaming engines. Implementations
// serialise their operations; the immediate ones may be called from any
// thread.
class StreamingAsrManager {
public:
    using TextCallback = std::function<void(const std::string&)>;

    virtual ~StreamingAsrManager() = default;

    virtual std::string displayName() const = 0;
    // Downloads what is missing into the default model cache and loads it.
    virtual platform::Task<platform::Status> loadModels() = 0;
    // Converts and buffers the audio; decodes nothing.
    virtual platform::Status appendAudio(const platform::PcmBuffer& buffer) = 0;
    // Decodes every whole chunk that is buffered.
    virtual platform::Task<platform::Status> processBufferedAudio() = 0;
    // Decodes what is left, returns the transcript and empties the token history.
    virtual platform::Task<platform::Result<std::string>> finish() = 0;
    virtual platform::Task<void> reset() = 0;
    // reset, then releases the models; they must be loaded again.
    virtual platform::Task<void> cleanup() = 0;
    // Called during decoding, after a chunk with new tokens, with the whole transcript.
    virtual void setPartialCallback(TextCallback callback) = 0;
    virtual std::string currentTranscript() const = 0;
};

}  // namespace auralith
