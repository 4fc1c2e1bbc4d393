#pragma once

// What the offline diarization benchmarks share: model descriptions with
// ranged shapes, silent recordings as sparse disk-backed sources or in
// memory, and running a task to its result.

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Auralith/foundation/AudioSampleSource.h"
#include "platform/ml/Model.h"
#include "platform/runtime/ManualExecutor.h"
#include "bench/RunTask.h"

namespace bench {

inline platform::ml::FeatureDescription ranged(std::string name, std::vector<platform::ml::SizeRange> ranges) {
    namespace ml = platform::ml;
    auto feature = ml::arrayFeature(std::move(name), ml::DataType::float32, {});
    feature.multiArrayConstraint->shapeConstraint.kind = ml::ShapeConstraint::Kind::range;
    feature.multiArrayConstraint->shapeConstraint.sizeRangeForDimension = std::move(ranges);
    return feature;
}

// Silence as raw floats in a sparse file (no disk blocks), mapped as the
// disk-backed source. It is read through once here: the product's file has
// just been written when it is read, so its pages are in the page cache,
// while a hole's pages are zero-filled into it on the first read, a cost the
// product never has.
inline auralith::DiskBackedAudioSampleSource silentSource(const std::filesystem::path& path, std::int64_t samples) {
    auralith::DiskBackedAudioSampleSource source;
    source.fileURL = path;
    const int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
    if (fd >= 0) {
        (void)::ftruncate(fd, samples * 4);
        ::close(fd);
    }
    source.mappedData = auralith::MappedFile::map(path).value();
    source.count = samples;
    std::vector<float> block(std::size_t{1} << 20);
    for (std::int64_t at = 0; at < samples; at += static_cast<std::int64_t>(block.size()))
        source.copySamples(block.data(), at, static_cast<std::int64_t>(block.size()));
    return source;
}

// The same silence in memory, made once per length (for the baselines).
inline const std::vector<float>& silenceInMemory(std::int64_t samples) {
    static std::map<std::int64_t, std::vector<float>> made;
    auto& audio = made[samples];
    if (static_cast<std::int64_t>(audio.size()) != samples) audio.assign(static_cast<std::size_t>(samples), 0.0f);
    return audio;
}

}  // namespace bench
