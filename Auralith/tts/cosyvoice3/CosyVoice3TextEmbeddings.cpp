/*
 * Loads and checks the two embedding tables from a safetensors file, then copies rows by token id
 * into the language model's prefill input. load checks that each table is present, its dtype and
 * rank, that both share one width equal to the hidden size, and that each shape matches its byte
 * count. Only then does it take raw views, so copyRow can index rows by id after a range check
 * alone. writeLmInputEmbeds lays rows out in a fixed order through the destination's strides, and
 * buildLmInputEmbeds allocates a matching array and fills it through writeLmInputEmbeds.
 */
#include "Auralith/tts/cosyvoice3/CosyVoice3TextEmbeddings.h"

#include <cstring>
#include <string>

#include "Auralith/tts/cosyvoice3/CosyVoice3Constants.h"

namespace auralith {

namespace {

using platform::ml::DataType;
using platform::ml::MultiArray;

// The shape's bytes as float32 values, or nothing when it has a negative
// dimension or its size does not fit.
std::optional<std::int64_t> float32Bytes(const std::vector<std::int64_t>& shape) {
    // Starts from the width of one float32, so [2, 896] gives 4 * 2 * 896 = 7168 bytes and any
    // zero dimension gives 0.
    std::int64_t bytes = 4;
    // __builtin_mul_overflow stores the product in bytes and returns true on overflow, so an
    // oversized shape is refused instead of wrapping to a small count.
    for (const std::int64_t dimension : shape)
        if (dimension < 0 || __builtin_mul_overflow(bytes, dimension, &bytes)) return std::nullopt;
    return bytes;
}

}  // namespace

platform::Result<std::shared_ptr<const CosyVoice3TextEmbeddings>> CosyVoice3TextEmbeddings::load(
    const std::filesystem::path& url) {
    // Errors from opening or parsing the file pass through unchanged.
    auto file = SafetensorsFile::open(url);
    if (!file) return platform::fail(file.error());
    const auto& tensors = file->tensors();
    const auto text = tensors.find("text_embedding");
    if (text == tensors.end()) return cosyVoice3Failure(CosyVoice3Error::embeddingTableMissing("text_embedding"));
    const auto speech = tensors.find("speech_embedding");
    if (speech == tensors.end())
        return cosyVoice3Failure(CosyVoice3Error::embeddingTableMissing("speech_embedding"));

    // Dtype and rank are checked for both tables before any shape element is read, so shape[0] and
    // shape[1] below are in bounds.
    for (const auto* entry : {&*text, &*speech}) {
        const auto& [name, info] = *entry;
        if (info.dtype != SafetensorsFile::DType::f32 || info.shape.size() != 2)
            return cosyVoice3Failure(CosyVoice3Error::invalidShape(
                name + " expects [vocab, 896] fp32, got shape=" + platform::ml::shapeText(info.shape) +
                " dtype=" + std::string(SafetensorsFile::rawValue(info.dtype))));
    }
    const auto& textInfo = text->second;
    const auto& speechInfo = speech->second;
    // Both tables feed rows into the same array, so their widths must agree before the shared
    // width is compared with the hidden size.
    if (textInfo.shape[1] != speechInfo.shape[1])
        return cosyVoice3Failure(
            CosyVoice3Error::invalidShape("text_embedding dim=" + std::to_string(textInfo.shape[1]) +
                                          " != speech_embedding dim=" + std::to_string(speechInfo.shape[1])));
    const std::int64_t embedDim = textInfo.shape[1];
    if (embedDim != CosyVoice3Constants::hiddenSize)
        return cosyVoice3Failure(CosyVoice3Error::invalidShape(
            "embed_dim=" + std::to_string(embedDim) +
            " does not match CosyVoice3Constants.embedDim=" + std::to_string(CosyVoice3Constants::hiddenSize)));
    // The shape is what rows are read by, so it must describe exactly the
    // bytes stored; otherwise a row could be read from beyond the table.
    for (const auto* entry : {&*text, &*speech}) {
        const auto& [name, info] = *entry;
        const auto needed = float32Bytes(info.shape);
        // A shape whose size overflows reports "more" as the needed count; a [3, 896] table over
        // 7168 bytes reports that it needs 10752.
        if (!needed || *needed != info.byteCount())
            return cosyVoice3Failure(
                CosyVoice3Error::invalidShape(name + " holds " + std::to_string(info.byteCount()) +
                                              " bytes but shape=" + platform::ml::shapeText(info.shape) + " needs " +
                                              (needed ? std::to_string(*needed) : std::string("more"))));
    }

    // The views are taken only after validation and point into the mapping held by file, which is
    // moved into the new object so they stay valid as long as it lives.
    auto textBytes = file->rawView("text_embedding");
    if (!textBytes) return platform::fail(textBytes.error());
    auto speechBytes = file->rawView("speech_embedding");
    if (!speechBytes) return platform::fail(speechBytes.error());
    // Each prefill reads a few hundred rows scattered over the tables.
    file->adviseRandomAccess("text_embedding");
    file->adviseRandomAccess("speech_embedding");
    const std::int64_t textVocab = textInfo.shape[0];
    const std::int64_t speechVocab = speechInfo.shape[0];
    // The constructor is private, so the shared_ptr is built from new; the narrowing of embedDim
    // is exact because it equals the hidden size.
    return std::shared_ptr<const CosyVoice3TextEmbeddings>(new CosyVoice3TextEmbeddings(
        std::move(*file), *textBytes, *speechBytes, textVocab, speechVocab, static_cast<int>(embedDim)));
}

platform::Status CosyVoice3TextEmbeddings::copyRow(const char* table, platform::ByteView bytes, std::int64_t vocab,
                                                   std::int32_t id, float* destination, std::int64_t stride) const {
    // This range check is the only guard before indexing: load proved each table holds exactly
    // vocab rows of embedDim floats, so id * rowBytes stays inside the view.
    if (id < 0 || id >= vocab)
        return cosyVoice3Failure(CosyVoice3Error::invalidShape(std::string(table) + " token id " + std::to_string(id) +
                                                               " out of range [0, " + std::to_string(vocab) + ")"));
    const std::size_t rowBytes = static_cast<std::size_t>(embedDim_) * sizeof(float);
    const std::uint8_t* row = bytes.data() + static_cast<std::size_t>(id) * rowBytes;
    // A dense destination takes the whole row in one copy.
    if (stride == 1) {
        std::memcpy(destination, row, rowBytes);
        return platform::ok();
    }
    // The mapping gives no alignment, so each value is copied bytewise.
    for (int i = 0; i < embedDim_; ++i)
        std::memcpy(destination + i * stride, row + static_cast<std::size_t>(i) * sizeof(float), sizeof(float));
    return platform::ok();
}

// The table name given here begins the out-of-range message, as in "text token id 151647 out of
// range".
platform::Status CosyVoice3TextEmbeddings::copyTextRow(std::int32_t id, float* destination, std::int64_t stride) const {
    return copyRow("text", textBytes_, textVocab_, id, destination, stride);
}

platform::Status CosyVoice3TextEmbeddings::copySpeechRow(std::int32_t id, float* destination,
                                                         std::int64_t stride) const {
    return copyRow("speech", speechBytes_, speechVocab_, id, destination, stride);
}

platform::Status CosyVoice3TextEmbeddings::writeLmInputEmbeds(std::span<const std::int32_t> textIds,
                                                              std::span<const std::int32_t> speechIds,
                                                              std::int32_t startId, std::int32_t taskId,
                                                              const MultiArray& destination) const {
    // One start row, the text rows, one task row and the speech rows: 5 text ids and 3 speech ids
    // give t = 10.
    const auto t = static_cast<std::int64_t>(textIds.size() + 2 + speechIds.size());
    const platform::ml::Shape wanted{1, t, embedDim_};
    // The destination must already have exactly this shape and type; a mismatch fails before
    // anything is written.
    if (!destination || destination.dataType() != DataType::float32 || destination.shape() != wanted)
        return cosyVoice3Failure(CosyVoice3Error::invalidShape(
            "lm input rows expect " + platform::ml::shapeText(wanted) + " float32, got " +
            (destination ? platform::ml::shapeText(destination.shape()) + " " +
                               std::string(platform::ml::dataTypeName(destination.dataType()))
                         : std::string("no array"))));
    float* base = destination.dataAs<float>();
    // Strides are in elements, so row r starts at base + r * strides[1] and each value lies
    // valueStep past the last; the batch stride is not needed with a batch of 1.
    const std::int64_t rowStep = destination.strides()[1];
    const std::int64_t valueStep = destination.strides()[2];
    std::int64_t row = 0;
    // Both lambdas advance the same row counter, so each call fills the next row whichever table
    // it reads.
    const auto speechRow = [&](std::int32_t id) { return copySpeechRow(id, base + row++ * rowStep, valueStep); };
    const auto textRow = [&](std::int32_t id) { return copyTextRow(id, base + row++ * rowStep, valueStep); };

    // Writing stops at the first failing id: earlier rows stay written, later ones are untouched,
    // and the returned status names that id.
    if (auto written = speechRow(startId); !written) return written;
    for (const std::int32_t id : textIds)
        if (auto written = textRow(id); !written) return written;
    if (auto written = speechRow(taskId); !written) return written;
    for (const std::int32_t id : speechIds)
        if (auto written = speechRow(id); !written) return written;
    return platform::ok();
}

platform::Result<CosyVoice3TextEmbeddings::LmInputEmbeds> CosyVoice3TextEmbeddings::buildLmInputEmbeds(
    std::span<const std::int32_t> textIds, std::span<const std::int32_t> speechIds, std::int32_t startId,
    std::int32_t taskId) const {
    const auto t = static_cast<std::int64_t>(textIds.size() + 2 + speechIds.size());
    // writeLmInputEmbeds follows the strides of whatever array make returns.
    auto array = MultiArray::make({1, t, embedDim_}, DataType::float32);
    if (!array) return platform::fail(array.error());
    // On a failing row the partly written array goes with this scope.
    if (auto written = writeLmInputEmbeds(textIds, speechIds, startId, taskId, *array); !written)
        return platform::fail(written.error());
    return LmInputEmbeds{std::move(*array), static_cast<int>(t)};
}

}  // namespace auralith
