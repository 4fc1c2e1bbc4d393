#pragma once

// The local transformer: turns the decoder's hidden vector of one audio
// frame into that frame's codes, one codebook after another. One pre-norm
// causal layer (single head over the full width, GELU feed-forward) that
// runs on the CPU in single precision, its products on OpenBLAS. Weights are
// read from the NPY files of the repository's constants folder.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "Auralith/foundation/AppLogger.h"
#include "Auralith/tts/magpie/MagpieConstantsLoader.h"
#include "platform/runtime/Error.h"

namespace auralith {

// Row-major float lists as flattened from the files.
struct MagpieLocalTransformerWeights {
    std::vector<float> inProjWeight;    // [localDim, dModel]
    std::vector<float> inProjBias;      // [localDim]
    std::vector<float> posEmbedding;    // [maxPositions, localDim]
    std::vector<float> norm1Weight;     // [localDim]
    std::vector<float> norm2Weight;     // [localDim]
    std::vector<float> saQkvWeight;     // [3·localDim, localDim]: queries, keys, values
    std::vector<float> saOWeight;       // [localDim, localDim]
    std::vector<float> ffnConv1Weight;  // [ffnDim, localDim]
    std::vector<float> ffnConv2Weight;  // [localDim, ffnDim]
    std::vector<std::vector<float>> outProjWeights;  // numCodebooks × [numCodesPerCodebook, localDim]
    std::vector<std::vector<float>> outProjBiases;   // numCodebooks × [numCodesPerCodebook]
    std::int64_t localDim = 256;
    std::int64_t dModel = 768;
    std::int64_t ffnDim = 1024;
    std::int64_t maxPositions = 10;
    std::int64_t numCodebooks = 8;
    std::int64_t numCodesPerCodebook = 2024;
};

namespace MagpieLocalTransformerLoader {

const AppLogger& logger();

// Reads `from`/"local_transformer"/*.npy and checks every shape; the first
// failure ends the load.
platform::Result<MagpieLocalTransformerWeights> load(const std::filesystem::path& from,
                                                     const MagpieModelConfig& config);

}  // namespace MagpieLocalTransformerLoader

// A value; copies share the (immutable) weights.
class MagpieLocalTransformer {
public:
    explicit MagpieLocalTransformer(std::shared_ptr<const MagpieLocalTransformerWeights> weights);

    // `input` holds at least length × localDim floats (rows), 1 ≤ length ≤
    // maxPositions; one output row per input row (causal: row t depends on
    // rows 0 … t only).
    std::vector<float> forward(std::span<const float> input, std::int64_t length) const;
    // inProjWeight · x + inProjBias for x of dModel floats.
    std::vector<float> inputProjection(std::span<const float> x) const;
    // The codebook's output projection of x (localDim floats).
    std::vector<float> outputProjection(std::span<const float> x, std::int64_t codebook) const;

    const MagpieLocalTransformerWeights& weights() const { return *weights_; }

    // The layer row by row: append(row t) returns the output row t that
    // forward() gives for any length above t, bit for bit, reusing the keys
    // and values of the rows before it instead of recomputing them.
    class Sequence {
    public:
        explicit Sequence(const MagpieLocalTransformer& lt);
        // Valid until the next append; at most maxPositions rows.
        std::span<const float> append(std::span<const float> row);
        std::size_t length() const { return length_; }

    private:
        std::shared_ptr<const MagpieLocalTransformerWeights> weights_;
        std::size_t length_ = 0;
        std::vector<float> keys_, values_, x_, h_, qkv_, attended_, projected_, scores_, ffn_;
    };

    // The tanh form, in the order the model was trained with.
    static float gelu(float f);

private:
    std::shared_ptr<const MagpieLocalTransformerWeights> weights_;
};

}  // namespace auralith
