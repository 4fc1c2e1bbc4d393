/*
 * Loads the speech_embedding tensor from a safetensors file and serves single rows of it as
 * float32. load checks that the tensor is present, fp16, rank 2, of width hiddenSize, and that
 * rows × width × 2 bytes equals the stored byte count. It then keeps the open file so the raw byte
 * view stays valid. writeEmbedding checks the id and the destination, copies one row of halves out
 * and widens it, either contiguously or at the destination's last stride. embedding wraps this
 * with a freshly made [1, 1, embedDim] array.
 */
#include "Auralith/tts/cosyvoice3/CosyVoice3SpeechEmbeddings.h"

#include <array>
#include <cstring>
#include <string>

#include "Auralith/tts/cosyvoice3/CosyVoice3Constants.h"
#include "platform/accel/Half.h"

namespace auralith {

namespace {

using platform::ml::DataType;
using platform::ml::MultiArray;

}  // namespace

platform::Result<std::shared_ptr<const CosyVoice3SpeechEmbeddings>> CosyVoice3SpeechEmbeddings::load(
    const std::filesystem::path& url) {
    auto file = SafetensorsFile::open(url);
    if (!file) return platform::fail(file.error());
    const auto found = file->tensors().find("speech_embedding");
    if (found == file->tensors().end())
        return cosyVoice3Failure(CosyVoice3Error::embeddingTableMissing("speech_embedding"));
    const auto& info = found->second;
    if (info.dtype != SafetensorsFile::DType::f16 || info.shape.size() != 2)
        return cosyVoice3Failure(CosyVoice3Error::invalidShape(
            "speech_embedding expects [vocab, 896] fp16, got shape=" + platform::ml::shapeText(info.shape) +
            " dtype=" + std::string(SafetensorsFile::rawValue(info.dtype))));
    auto bytes = file->rawView("speech_embedding");
    if (!bytes) return platform::fail(bytes.error());
    // Both dimensions come straight from the header, so they are validated below before any row is
    // read.
    const std::int64_t numTokens = info.shape[0];
    const std::int64_t embedDim = info.shape[1];
    if (embedDim != CosyVoice3Constants::hiddenSize)
        return cosyVoice3Failure(CosyVoice3Error::invalidShape(
            "speech_embedding dim=" + std::to_string(embedDim) +
            " does not match CosyVoice3 embedDim=" + std::to_string(CosyVoice3Constants::hiddenSize)));
    // Rows are read by the shape, so it must describe exactly the bytes stored.
    std::int64_t needed = 0;
    // Each fp16 value takes 2 bytes. For example, shape [100, 896] needs 100 × 1792 = 179200
    // bytes. The multiply is overflow-checked, and a negative row count is reported as needing
    // "more".
    if (numTokens < 0 || __builtin_mul_overflow(numTokens, embedDim * 2, &needed) || needed != info.byteCount())
        return cosyVoice3Failure(
            CosyVoice3Error::invalidShape("speech_embedding holds " + std::to_string(info.byteCount()) +
                                          " bytes but shape=" + platform::ml::shapeText(info.shape) + " needs " +
                                          (numTokens < 0 ? std::string("more") : std::to_string(needed))));
    // The constructor is private, so the object is built with new here rather than make_shared.
    // The file is moved in so its mapping lives as long as the table.
    return std::shared_ptr<const CosyVoice3SpeechEmbeddings>(
        new CosyVoice3SpeechEmbeddings(std::move(*file), *bytes, numTokens, static_cast<int>(embedDim)));
}

platform::Status CosyVoice3SpeechEmbeddings::writeEmbedding(std::int32_t id, const MultiArray& destination) const {
    if (id < 0 || id >= numTokens_)
        return cosyVoice3Failure(CosyVoice3Error::invalidShape(
            "speech token id " + std::to_string(id) + " out of range [0, " + std::to_string(numTokens_) + ")"));
    // Uses the destination's innermost stride, falling back to 1 for a null or strideless array.
    // The last value then sits at (embedDim - 1) × stride; with 896 values at stride 2 that is
    // index 1790, so 1791 storage elements are needed.
    const std::int64_t stride = destination && !destination.strides().empty() ? destination.strides().back() : 1;
    // Writing past the array's memory is never allowed, whatever its shape says.
    if (!destination || destination.dataType() != DataType::float32 ||
        destination.storageElements() < (embedDim_ - 1) * stride + 1)
        return cosyVoice3Failure(CosyVoice3Error::invalidShape("speech embedding row needs a float32 array of " +
                                                               std::to_string((embedDim_ - 1) * stride + 1) +
                                                               " elements at stride " + std::to_string(stride)));

    // The mapping gives no alignment: the half values are copied out first.
    std::array<platform::accel::Half, CosyVoice3Constants::hiddenSize> halves;
    // The row starts id × rowByteSize bytes into the table. The id was range-checked above, so the
    // copy stays inside the table.
    std::memcpy(halves.data(), tableBytes_.data() + static_cast<std::size_t>(id) * rowByteSize(), rowByteSize());
    float* out = destination.dataAs<float>();
    // For a contiguous destination, the row is widened straight into its memory with no
    // intermediate float row.
    if (stride == 1) {
        platform::accel::convertHalfToFloat(halves, std::span<float>(out, static_cast<std::size_t>(embedDim_)));
        return platform::ok();
    }
    // For a strided destination, the row is widened into a local buffer, then value i is scattered
    // to out[i × stride].
    std::array<float, CosyVoice3Constants::hiddenSize> row;
    platform::accel::convertHalfToFloat(halves, row);
    for (int i = 0; i < embedDim_; ++i) out[i * stride] = row[static_cast<std::size_t>(i)];
    return platform::ok();
}

// Makes a fresh array in the shape the decode step reads and fills it through writeEmbedding, so
// both paths share the same checks.
platform::Result<MultiArray> CosyVoice3SpeechEmbeddings::embedding(std::int32_t id) const {
    auto array = MultiArray::make({1, 1, embedDim_}, DataType::float32);
    if (!array) return platform::fail(array.error());
    if (auto written = writeEmbedding(id, *array); !written) return platform::fail(written.error());
    return std::move(*array);
}

}  // namespace auralith
