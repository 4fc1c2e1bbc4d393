/*
 * Decodes codebook codes into audio samples by running the codec model over fixed-length windows
 * of frames. The constructor reads the window length from the model's `tokens` input and derives
 * the stride. `decode` fills one reused input array per window, including context frames before
 * the window start. From each output it copies only the samples after the context into the right
 * place in the result.
 */
#include "Auralith/tts/magpie/MagpieNanocodec.h"

#include <algorithm>
#include <span>
#include <stdexcept>

#include "Auralith/tts/magpie/MagpieTypes.h"

namespace auralith {

namespace ml = platform::ml;

namespace {
std::unexpected<platform::Error> nanocodecFailed(std::string message) {
    return platform::fail(toError(MagpieError::inferenceFailed("nanocodec", std::move(message))));
}
}  // namespace

MagpieNanocodec::MagpieNanocodec(ml::Model model, std::int64_t numCodebooks, std::int64_t samplesPerFrame)
    : model(std::move(model)), numCodebooks(numCodebooks), samplesPerFrame(samplesPerFrame) {
    // If the model's window is at least 256, windows do not overlap. A smaller window advances by
    // tIn - 16, with a minimum of 1; for example, tIn 64 gives stride 48.
    tIn = tokensWindow(this->model, 256);
    stride = tIn >= 256 ? tIn : std::max<std::int64_t>(tIn - 16, 1);
}

// Falls back when there is no `tokens` input, it has no array constraint, it has fewer than three
// dimensions, or its third dimension is not positive.
std::int64_t MagpieNanocodec::tokensWindow(const ml::Model& model, std::int64_t fallback) {
    const auto* tokens = model.modelDescription().input("tokens");
    if (!tokens || !tokens->multiArrayConstraint) return fallback;
    const auto& shape = tokens->multiArrayConstraint->shape;
    if (shape.size() < 3 || shape[2] <= 0) return fallback;
    return shape[2];
}

// Breaking these preconditions throws instead of returning an error. Codes beyond the first list's
// length are ignored.
platform::Result<std::vector<float>> MagpieNanocodec::decode(const std::vector<std::vector<std::int32_t>>& codes) const {
    if (codes.empty() || static_cast<std::int64_t>(codes.size()) != numCodebooks)
        throw std::invalid_argument("MagpieNanocodec::decode: one code list per codebook");
    const auto F = static_cast<std::int64_t>(codes[0].size());
    for (const auto& list : codes)
        if (static_cast<std::int64_t>(list.size()) < F)
            throw std::invalid_argument("MagpieNanocodec::decode: a codebook holds fewer codes than the first");
    if (F == 0) return std::vector<float>{};

    // The output is zero-filled, so any frames a window does not cover stay silent.
    std::vector<float> out(static_cast<std::size_t>(F * samplesPerFrame), 0.0f);
    auto tokens = ml::MultiArray::make({1, numCodebooks, tIn}, ml::DataType::int32);
    if (!tokens) return platform::fail(tokens.error());
    auto* window = tokens->dataAs<std::int32_t>();
    const std::int64_t context = overlap();
    ml::DictionaryFeatureProvider inputs{{"tokens", *tokens}};
    for (std::int64_t h = 0; h < F; h += stride) {
        for (std::int64_t i = 0; i < numCodebooks; ++i)
            for (std::int64_t j = 0; j < tIn; ++j) {
                // Positions before frame 0 repeat frame 0, and positions past the end repeat the
                // last frame. For example, at h = 0 every context slot holds frame 0.
                const std::int64_t frame = std::clamp<std::int64_t>(h - context + j, 0, F - 1);
                window[i * tIn + j] = codes[static_cast<std::size_t>(i)][static_cast<std::size_t>(frame)];
            }
        auto output = model.prediction(inputs);
        if (!output) return platform::fail(output.error());
        const auto audio = ml::multiArrayFeature(*output, "audio");
        if (!audio) return nanocodecFailed("missing 'audio' output key");
        // The first context * samplesPerFrame output samples belong to the context frames and are
        // skipped. The copy is limited by the audio left, the frames remaining and the stride; for
        // example, with F = 100, stride 48 and h = 96, only 4 frames are written.
        const std::int64_t skipped = context * samplesPerFrame;
        const std::int64_t n = std::min({audio->count() - skipped, (F - h) * samplesPerFrame, stride * samplesPerFrame});
        // A window that yields no new samples leaves its range at zero, and decoding moves on to
        // the next window.
        if (n <= 0) continue;
        // Typed and count-checked: half floats are widened, other types refused.
        auto read = audio->readFloats(skipped, std::span(out).subspan(static_cast<std::size_t>(h * samplesPerFrame),
                                                                       static_cast<std::size_t>(n)));
        if (!read) return nanocodecFailed("'audio' output: " + read.error().description);
    }
    return out;
}

}  // namespace auralith
