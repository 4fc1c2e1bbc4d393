/*
 * Loads the local transformer's weights from NPY files and runs its single pre-norm causal layer
 * on the CPU. The loader fills a MagpieLocalTransformerWeights struct, which the transformer holds
 * read-only through a shared_ptr. forward() feeds rows one at a time through a Sequence, which
 * caches each row's key and value so that row t attends to rows 0 … t. inputProjection maps a
 * dModel vector to localDim, and outputProjection maps a localDim row to one codebook's logits.
 * The layer sizes come from the constants namespace, while dModel and the codebook counts come
 * from the model config.
 */
#include "Auralith/tts/magpie/MagpieLocalTransformer.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "Auralith/tts/magpie/NpyReader.h"
#include "platform/accel/Blas.h"
#include "platform/ml/MultiArray.h"

namespace auralith {

namespace fs = std::filesystem;
namespace accel = platform::accel;
using accel::Transpose;
using platform::Result;
namespace LT = MagpieConstants::Files::LocalTransformer;

namespace MagpieLocalTransformerLoader {

// The function-local static is built once, on the first call, and every later caller shares it.
const AppLogger& logger() {
    static const AppLogger instance("MagpieLocalTransformerLoader");
    return instance;
}

namespace {

// One file, checked against one accepted shape or either of two.
Result<std::vector<float>> loadWeight(const fs::path& dir, const std::string& file,
                                      const std::vector<std::int64_t>& shape,
                                      const std::vector<std::int64_t>& alternative = {}) {
    // The error_code overload makes a filesystem error count as a missing file instead of
    // throwing.
    std::error_code ec;
    // The error names the path relative to the model folder, for example
    // "local_transformer/out_proj_1_weight.npy".
    if (!fs::exists(dir / file, ec))
        return platform::fail(toError(MagpieError::modelFileNotFound(std::string(LT::directory) + "/" + file)));
    auto array = NpyReader::load(dir / file);
    if (!array) return platform::fail(array.error());
    // With no alternative, NpyReader::checkShape words the error. With one, either exact shape
    // passes: [1024, 256, 1] holds the same row-major floats as [1024, 256], so a trailing 1
    // changes nothing.
    if (alternative.empty()) {
        if (auto checked = NpyReader::checkShape(shape, file, array->shape); !checked)
            return platform::fail(checked.error());
    } else if (array->shape != shape && array->shape != alternative) {
        return platform::fail(toError(MagpieError::invalidNpyFile(
            file, "expected shape " + platform::ml::shapeText(shape) + " or " + platform::ml::shapeText(alternative) +
                      ", got " + platform::ml::shapeText(array->shape))));
    }
    // Only the flat data is kept, because the shape has already been checked.
    return std::move(array->data);
}

}  // namespace

// Returns an error on the first missing or mis-shaped file, so a partly filled struct is never
// returned. The directory is checked first, so a missing folder is reported as the folder itself
// rather than as its first file.
Result<MagpieLocalTransformerWeights> load(const fs::path& from, const MagpieModelConfig& config) {
    const fs::path dir = from / LT::directory;
    std::error_code ec;
    if (!fs::is_directory(dir, ec))
        return platform::fail(toError(MagpieError::modelFileNotFound(std::string(LT::directory))));
    // These sizes come from constants. Only inProjWeight's second dimension and the output
    // projections depend on config.
    const std::int64_t L = LT::localDim, F = LT::ffnDim, P = LT::maxPositions;
    MagpieLocalTransformerWeights w;
    // Each entry pairs a file with the field of w it fills and the shapes it accepts; the target
    // pointers stay valid because w outlives the loop.
    const struct {
        std::string_view file;
        std::vector<float>* target;
        std::vector<std::int64_t> shape;
        std::vector<std::int64_t> alternative;
    } shared[] = {
        {LT::inProjWeight, &w.inProjWeight, {L, config.dModel}, {}},
        {LT::inProjBias, &w.inProjBias, {L}, {}},
        {LT::posEmbedding, &w.posEmbedding, {P, L}, {}},
        {LT::norm1Weight, &w.norm1Weight, {L}, {}},
        {LT::norm2Weight, &w.norm2Weight, {L}, {}},
        {LT::saQkvWeight, &w.saQkvWeight, {3 * L, L}, {}},
        {LT::saOWeight, &w.saOWeight, {L, L}, {}},
        {LT::ffnConv1Weight, &w.ffnConv1Weight, {F, L}, {F, L, 1}},
        {LT::ffnConv2Weight, &w.ffnConv2Weight, {L, F}, {L, F, 1}},
    };
    for (const auto& entry : shared) {
        auto data = loadWeight(dir, std::string(entry.file), entry.shape, entry.alternative);
        if (!data) return platform::fail(data.error());
        *entry.target = std::move(*data);
    }
    // Codebook i has its own weight and bias file, pushed in order so that index i of both vectors
    // is codebook i. With numCodebooks 0 the loop is skipped and both vectors stay empty.
    for (std::int64_t i = 0; i < config.numCodebooks; ++i) {
        auto weight = loadWeight(dir, LT::outProjWeight(static_cast<int>(i)), {config.numCodesPerCodebook, L});
        if (!weight) return platform::fail(weight.error());
        w.outProjWeights.push_back(std::move(*weight));
        auto bias = loadWeight(dir, LT::outProjBias(static_cast<int>(i)), {config.numCodesPerCodebook});
        if (!bias) return platform::fail(bias.error());
        w.outProjBiases.push_back(std::move(*bias));
    }
    logger().info(fmt::format("Loaded local transformer weights: localDim={}, ffnDim={}, maxPositions={}, codebooks={}",
                              L, F, P, config.numCodebooks));
    // The sizes are recorded only after every file has loaded, and they replace the struct's
    // defaults.
    w.localDim = L;
    w.dModel = config.dModel;
    w.ffnDim = F;
    w.maxPositions = P;
    w.numCodebooks = config.numCodebooks;
    w.numCodesPerCodebook = config.numCodesPerCodebook;
    return w;
}

}  // namespace MagpieLocalTransformerLoader

namespace {

// Row by row: centred, divided by the deviation (epsilon 1e-5), times the
// weight; no bias.
void layerNorm(const float* x, const float* weight, float* out, std::size_t rows, std::size_t width) {
    // Uses two passes over each row: first the mean, then the centred values written straight into
    // out while their squares are summed, so out doubles as scratch. Example: row [1, 3] gives
    // mean 2, centred [-1, 1], variance 1 and scale 1/√(1 + 1e-5) ≈ 0.999995. A constant row
    // centres to zeros and so normalises to exact zeros.
    const float inverseWidth = 1.0f / static_cast<float>(width);
    for (std::size_t r = 0; r < rows; ++r) {
        const float* row = x + r * width;
        float* o = out + r * width;
        float sum = 0;
        for (std::size_t c = 0; c < width; ++c) sum += row[c];
        const float mean = sum * inverseWidth;
        float squares = 0;
        for (std::size_t c = 0; c < width; ++c) {
            o[c] = row[c] - mean;
            squares += o[c] * o[c];
        }
        const float scale = 1.0f / std::sqrt(squares * inverseWidth + 1e-5f);
        for (std::size_t c = 0; c < width; ++c) o[c] = o[c] * scale * weight[c];
    }
}

}  // namespace

MagpieLocalTransformer::MagpieLocalTransformer(std::shared_ptr<const MagpieLocalTransformerWeights> weights)
    : weights_(std::move(weights)) {
    // Null is refused here, so every member can dereference weights_ without checking.
    if (!weights_) throw std::invalid_argument("MagpieLocalTransformer needs weights");
}

// Computes 0.5·f·(1 + tanh(0.7978846·(f + 0.044715·f³))) step by step in a fixed order. Example: f
// = 1 gives 1.044715, then 0.833554, tanh ≈ 0.682384, and finally 0.5·1.682384 ≈ 0.841192.
float MagpieLocalTransformer::gelu(float f) {
    float t = f * f * f * 0.044715f + f;
    t = t * 0.7978846f;
    t = std::tanh(t);
    t = t + 1.0f;
    t = t * f;
    return t * 0.5f;
}

// Row t of the layer needs only rows 0 … t (causal attention), so the rows
// are computed in order, each from its own input row and the keys and values
// of the rows before it. The result is forward()'s row t bit for bit: the
// same products on the same rows in the same order.
MagpieLocalTransformer::Sequence::Sequence(const MagpieLocalTransformer& lt) : weights_(lt.weights_) {
    // Buffers are sized once for the longest sequence (maxPositions rows of keys and values,
    // maxPositions scores), so append never allocates.
    const auto D = static_cast<std::size_t>(weights_->localDim);
    const auto P = static_cast<std::size_t>(weights_->maxPositions);
    keys_.resize(P * D);
    values_.resize(P * D);
    x_.resize(D);
    h_.resize(D);
    qkv_.resize(3 * D);
    attended_.resize(D);
    projected_.resize(D);
    scores_.resize(P);
    ffn_.resize(static_cast<std::size_t>(weights_->ffnDim));
}

std::span<const float> MagpieLocalTransformer::Sequence::append(std::span<const float> row) {
    const auto& w = *weights_;
    const auto D = static_cast<std::size_t>(w.localDim);
    const auto FF = static_cast<std::size_t>(w.ffnDim);
    // Positions stop at maxPositions because posEmbedding and both caches have that many rows.
    // Floats past localDim in row are ignored.
    if (length_ >= static_cast<std::size_t>(w.maxPositions) || row.size() < D)
        throw std::invalid_argument("MagpieLocalTransformer::Sequence: longer than maxPositions or short row");
    const std::size_t t = length_;

    // The residual stream x_ starts as the input row plus position t's embedding.
    for (std::size_t c = 0; c < D; ++c) x_[c] = row[c] + w.posEmbedding[t * D + c];
    layerNorm(x_.data(), w.norm1Weight.data(), h_.data(), 1, D);
    // One product yields the query (first D floats), key (next D) and value (last D). The key and
    // value are stored as row t of the caches, where later rows read them.
    accel::gemv(Transpose::no, 3 * D, D, 1.0f, w.saQkvWeight.data(), D, h_.data(), 1, 0.0f, qkv_.data(), 1);
    std::copy_n(qkv_.data() + D, D, keys_.data() + t * D);
    std::copy_n(qkv_.data() + 2 * D, D, values_.data() + t * D);

    // One head over the full width; the scale 1/√256 in double, used as a single.
    const std::size_t seen = t + 1;
    // Multiplies the query by the seen cached keys, giving one score per row 0 … t. Later rows are
    // not cached yet, which keeps attention causal.
    accel::gemv(Transpose::no, seen, D, 1.0f, keys_.data(), D, qkv_.data(), 1, 0.0f, scores_.data(), 1);
    // With D = 256 the scale is exactly 1/16.
    const auto scale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(D)));
    // The maximum is subtracted before exp so that nothing overflows. The largest term becomes
    // exp(0) = 1, so for finite scores the total is at least 1.
    float m = -std::numeric_limits<float>::infinity();
    for (std::size_t j = 0; j < seen; ++j) {
        scores_[j] *= scale;
        m = std::max(m, scores_[j]);
    }
    float total = 0;
    for (std::size_t j = 0; j < seen; ++j) {
        scores_[j] = std::exp(scores_[j] - m);
        total += scores_[j];
    }
    if (total > 0) {
        // One reciprocal is computed and multiplied into each weight instead of dividing every
        // score.
        const float inverse = 1.0f / total;
        for (std::size_t j = 0; j < seen; ++j) scores_[j] *= inverse;
    }
    // The transposed product sums each cached value row times its weight, mixing the values. That
    // mix is then projected by saOWeight and added back into x_.
    accel::gemv(Transpose::yes, seen, D, 1.0f, values_.data(), D, scores_.data(), 1, 0.0f, attended_.data(), 1);
    accel::gemv(Transpose::no, D, D, 1.0f, w.saOWeight.data(), D, attended_.data(), 1, 0.0f, projected_.data(), 1);
    for (std::size_t c = 0; c < D; ++c) x_[c] += projected_[c];

    // Second pre-norm block: feed-forward D → FF, GELU, FF → D, then another residual add. The
    // conv weights are used as plain matrices.
    layerNorm(x_.data(), w.norm2Weight.data(), h_.data(), 1, D);
    accel::gemv(Transpose::no, FF, D, 1.0f, w.ffnConv1Weight.data(), D, h_.data(), 1, 0.0f, ffn_.data(), 1);
    for (auto& f : ffn_) f = gelu(f);
    accel::gemv(Transpose::no, D, FF, 1.0f, w.ffnConv2Weight.data(), FF, ffn_.data(), 1, 0.0f, projected_.data(), 1);
    for (std::size_t c = 0; c < D; ++c) x_[c] += projected_[c];
    // length_ advances only after a successful row. x_ is returned as it is, so a caller must copy
    // it before the next append, as forward() does.
    ++length_;
    return x_;
}

// Checks length and input size before any work. A fresh Sequence is used per call, so calls are
// independent. Example: length 3 with localDim 256 returns 768 floats, and any input past 768 is
// ignored.
std::vector<float> MagpieLocalTransformer::forward(std::span<const float> input, std::int64_t length) const {
    const auto& w = *weights_;
    if (length < 1 || length > w.maxPositions || static_cast<std::int64_t>(input.size()) < length * w.localDim)
        throw std::invalid_argument("MagpieLocalTransformer::forward: length outside 1...maxPositions or short input");
    const auto D = static_cast<std::size_t>(w.localDim);
    std::vector<float> out;
    out.reserve(static_cast<std::size_t>(length) * D);
    Sequence sequence(*this);
    for (std::size_t t = 0; t < static_cast<std::size_t>(length); ++t) {
        const auto row = sequence.append(input.subspan(t * D, D));
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}

// y starts as the bias, and gemv with beta 1 adds W·x onto it, so the bias is added in the same
// pass. x must hold exactly dModel floats.
std::vector<float> MagpieLocalTransformer::inputProjection(std::span<const float> x) const {
    const auto& w = *weights_;
    if (static_cast<std::int64_t>(x.size()) != w.dModel)
        throw std::invalid_argument("MagpieLocalTransformer::inputProjection: x must hold dModel floats");
    std::vector<float> y = w.inProjBias;
    accel::gemv(Transpose::no, static_cast<std::size_t>(w.localDim), static_cast<std::size_t>(w.dModel), 1.0f,
                w.inProjWeight.data(), static_cast<std::size_t>(w.dModel), x.data(), 1, 1.0f, y.data(), 1);
    return y;
}

// codebook is checked against the number of loaded matrices. The result has numCodesPerCodebook
// floats, for example 50 in the tests.
std::vector<float> MagpieLocalTransformer::outputProjection(std::span<const float> x, std::int64_t codebook) const {
    const auto& w = *weights_;
    if (codebook < 0 || codebook >= static_cast<std::int64_t>(w.outProjWeights.size()) ||
        static_cast<std::int64_t>(x.size()) != w.localDim)
        throw std::invalid_argument("MagpieLocalTransformer::outputProjection: codebook or width out of range");
    const auto c = static_cast<std::size_t>(codebook);
    std::vector<float> y = w.outProjBiases[c];
    accel::gemv(Transpose::no, static_cast<std::size_t>(w.numCodesPerCodebook), static_cast<std::size_t>(w.localDim),
                1.0f, w.outProjWeights[c].data(), static_cast<std::size_t>(w.localDim), x.data(), 1, 1.0f, y.data(), 1);
    return y;
}

}  // namespace auralith
