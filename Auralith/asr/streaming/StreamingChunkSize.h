#pragma once

// The window geometry of the end-of-utterance encoder per chunk size, and
// the zero-filled caches a cache-aware encoder starts a stream with.

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/ml/MultiArray.h"
#include "platform/runtime/Error.h"

namespace auralith {

enum class StreamingChunkSize { ms160, ms320, ms1280 };

struct StreamingChunkGeometry {
    int chunkSamples;      // 16 kHz samples of one analysis window
    int chunkMs;           // that window's length (630 for ms320: the case names the decoded length)
    int shiftSamples;      // how far the window moves per chunk
    int melFrames;         // (chunkSamples + 512 - 400) / 160 + 1
    int encoderFrames;     // encoder frames decoded per chunk (80 ms each)
    int preEncodeCache;    // time length of the pre-encode cache
    std::string_view modelSubfolder;
};

const StreamingChunkGeometry& geometryOf(StreamingChunkSize size);
inline int chunkSamples(StreamingChunkSize s) { return geometryOf(s).chunkSamples; }
inline int chunkMs(StreamingChunkSize s) { return geometryOf(s).chunkMs; }
inline int shiftSamples(StreamingChunkSize s) { return geometryOf(s).shiftSamples; }
inline int melFrames(StreamingChunkSize s) { return geometryOf(s).melFrames; }
inline int encoderFrames(StreamingChunkSize s) { return geometryOf(s).encoderFrames; }
inline int preEncodeCache(StreamingChunkSize s) { return geometryOf(s).preEncodeCache; }
inline std::string_view modelSubfolder(StreamingChunkSize s) { return geometryOf(s).modelSubfolder; }

inline constexpr StreamingChunkSize kAllStreamingChunkSizes[] = {StreamingChunkSize::ms160, StreamingChunkSize::ms320,
                                                                 StreamingChunkSize::ms1280};

namespace EncoderCacheManager {

struct CacheConfig {
    std::vector<std::int64_t> channelShape;
    std::vector<std::int64_t> timeShape;
    std::vector<std::int64_t> lenShape;
};

// The Parakeet end-of-utterance encoder's caches.
inline const CacheConfig& parakeetEouCaches() {
    static const CacheConfig config{{17, 1, 70, 512}, {17, 1, 512, 8}, {1}};
    return config;
}

// A new array of that shape and type with every element 0.
platform::Result<platform::ml::MultiArray> createZeroArray(const platform::ml::Shape& shape,
                                                           platform::ml::DataType type);

struct InitialCaches {
    platform::ml::MultiArray channel;  // float32
    platform::ml::MultiArray time;     // float32
    platform::ml::MultiArray length;   // int32
};

// The channel cache, the time cache and the length tensor, all zero; the
// first failure is returned and nothing else.
platform::Result<InitialCaches> createInitialCaches(const platform::ml::Shape& channelShape,
                                                    const platform::ml::Shape& timeShape,
                                                    const platform::ml::Shape& lenShape);

}  // namespace EncoderCacheManager

}  // namespace auralith
