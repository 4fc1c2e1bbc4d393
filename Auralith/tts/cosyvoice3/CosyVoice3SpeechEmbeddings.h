#pragma once

// The half-precision speech-token table that turns the last generated token
// into the next decode step's 896-value input row. The table stays in half
// precision inside the mapped file; one row is widened per step, straight
// into the destination array. Immutable: may be shared between threads.

#include <cstdint>
#include <filesystem>
#include <memory>

#include "Auralith/tts/cosyvoice3/SafetensorsFile.h"
#include "platform/ml/MultiArray.h"
#include "platform/runtime/Error.h"
#include "platform/values/Bytes.h"

namespace auralith {

class CosyVoice3SpeechEmbeddings {
public:
    // Fails with the reader's error, embeddingTableMissing("speech_embedding"),
    // or invalidShape (not F16 of rank 2, a width other than 896).
    static platform::Result<std::shared_ptr<const CosyVoice3SpeechEmbeddings>> load(const std::filesystem::path& url);

    // Writes the token's row, widened exactly to float32, to the destination's
    // value i * (its last stride) from its first element. Fails for an id
    // outside the table, and for a destination that is not float32 or cannot
    // hold the row at that stride.
    platform::Status writeEmbedding(std::int32_t id, const platform::ml::MultiArray& destination) const;
    // A new [1, 1, embedDim] float32 array holding the row.
    platform::Result<platform::ml::MultiArray> embedding(std::int32_t id) const;

    std::int64_t numTokens() const { return numTokens_; }
    int embedDim() const { return embedDim_; }
    std::size_t rowByteSize() const { return static_cast<std::size_t>(embedDim_) * 2; }

private:
    CosyVoice3SpeechEmbeddings(SafetensorsFile file, platform::ByteView tableBytes, std::int64_t numTokens,
                               int embedDim)
        : file_(std::move(file)), tableBytes_(tableBytes), numTokens_(numTokens), embedDim_(embedDim) {}

    SafetensorsFile file_;  // keeps the mapping the view below points into
    platform::ByteView tableBytes_;
    std::int64_t numTokens_;
    int embedDim_;
};

}  // namespace auralith
