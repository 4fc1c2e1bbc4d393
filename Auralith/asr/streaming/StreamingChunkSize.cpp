/*
 * Holds the per-size geometry table and builds the zero-filled tensors that seed a cache-aware
 * encoder stream. The three caches are made in a fixed order, and the first one that fails ends
 * the call with its error.
 */
#include "Auralith/asr/streaming/StreamingChunkSize.h"

namespace auralith {

namespace ml = platform::ml;

const StreamingChunkGeometry& geometryOf(StreamingChunkSize size) {
    // The enum value is the index, so the rows must stay in the enum's declaration order: ms160,
    // ms320, ms1280.
    static const StreamingChunkGeometry table[] = {
        {2560, 160, 1280, 17, 2, 16, "160ms"},
        {10080, 630, 5120, 64, 4, 9, "320ms"},
        {20480, 1280, 20480, 129, 16, 16, "1280ms"},
    };
    return table[static_cast<int>(size)];
}

namespace EncoderCacheManager {

platform::Result<ml::MultiArray> createZeroArray(const ml::Shape& shape, ml::DataType type) {
    auto array = ml::MultiArray::make(shape, type);
    // A failed make is returned as it is, without zeroing.
    if (!array) return array;
    array->zero();
    return array;
}

platform::Result<InitialCaches> createInitialCaches(const ml::Shape& channelShape, const ml::Shape& timeShape,
                                                    const ml::Shape& lenShape) {
    auto channel = createZeroArray(channelShape, ml::DataType::float32);
    if (!channel) return platform::fail(channel.error());
    auto time = createZeroArray(timeShape, ml::DataType::float32);
    if (!time) return platform::fail(time.error());
    auto length = createZeroArray(lenShape, ml::DataType::int32);
    if (!length) return platform::fail(length.error());
    return InitialCaches{std::move(*channel), std::move(*time), std::move(*length)};
}

}  // namespace EncoderCacheManager

}  // namespace auralith
