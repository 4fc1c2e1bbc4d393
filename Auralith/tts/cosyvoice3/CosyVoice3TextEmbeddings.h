#pragma once

// The two float32 tables that supply the language model's prefill rows: one
// 896-value row per Qwen2 text token ("text_embedding") and one per speech
// token ("speech_embedding"), read from the runtime embeddings file. Rows are
// read straight out of the mapped file (the text table runs to hundreds of
// megabytes), never copied whole. Immutable: any number of threads may read.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "Auralith/tts/cosyvoice3/SafetensorsFile.h"
#include "platform/ml/MultiArray.h"
#include "platform/runtime/Error.h"
#include "platform/values/Bytes.h"

namespace auralith {

class CosyVoice3TextEmbeddings {
public:
    // The prefill input: [1, t, embedDim] float32 and its row count t.
    struct LmInputEmbeds {
        platform::ml::MultiArray array;
        int t = 0;
    };

    // Fails with the reader's error, embeddingTableMissing, or invalidShape
    // (a table not F32 of rank 2, widths that differ or are not 896).
    static platform::Result<std::shared_ptr<const CosyVoice3TextEmbeddings>> load(const std::filesystem::path& url);

    // Rows in order: startId (speech), textIds (text), taskId (speech),
    // speechIds (speech). The first id outside its table fails the build.
    platform::Result<LmInputEmbeds> buildLmInputEmbeds(std::span<const std::int32_t> textIds,
                                                       std::span<const std::int32_t> speechIds, std::int32_t startId,
                                                       std::int32_t taskId) const;
    // The same rows written into `destination`, a float32 array of shape
    // [1, count(textIds) + 2 + count(speechIds), embedDim], at the positions
    // its strides give.
    platform::Status writeLmInputEmbeds(std::span<const std::int32_t> textIds,
                                        std::span<const std::int32_t> speechIds, std::int32_t startId,
                                        std::int32_t taskId, const platform::ml::MultiArray& destination) const;

    // embedDim values of the row to destination[i * stride]. Fails for an id
    // outside the table.
    platform::Status copyTextRow(std::int32_t id, float* destination, std::int64_t stride) const;
    platform::Status copySpeechRow(std::int32_t id, float* destination, std::int64_t stride) const;

    std::int64_t textVocab() const { return textVocab_; }
    std::int64_t speechVocab() const { return speechVocab_; }
    int embedDim() const { return embedDim_; }

private:
    CosyVoice3TextEmbeddings(SafetensorsFile file, platform::ByteView textBytes, platform::ByteView speechBytes,
                             std::int64_t textVocab, std::int64_t speechVocab, int embedDim)
        : file_(std::move(file)),
          textBytes_(textBytes),
          speechBytes_(speechBytes),
          textVocab_(textVocab),
          speechVocab_(speechVocab),
          embedDim_(embedDim) {}

    platform::Status copyRow(const char* table, platform::ByteView bytes, std::int64_t vocab, std::int32_t id,
                             float* destination, std::int64_t stride) const;

    SafetensorsFile file_;  // keeps the mapping the views below point into
    platform::ByteView textBytes_;
    platform::ByteView speechBytes_;
    std::int64_t textVocab_;
    std::int64_t speechVocab_;
    int embedDim_;
};

}  // namespace auralith
