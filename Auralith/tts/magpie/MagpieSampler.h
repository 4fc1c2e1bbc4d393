#pragma once

// Turns the decoder's hidden vector of one frame into one code per codebook:
// the local transformer runs codebook after codebook, each draw applying
// classifier-free guidance (optional), the forbidden special codes, top-k,
// temperature and a softmax, then drawing from a seeded Mersenne Twister so
// that a fixed seed reproduces a synthesis exactly.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "Auralith/tts/magpie/MagpieLocalTransformer.h"
#include "Auralith/tts/magpie/MagpieTypes.h"

namespace auralith {

// The 32-bit Mersenne Twister MT19937 with the reference seeding
// (init_genrand) and output (genrand_int32).
class MagpieMT19937 {
public:
    explicit MagpieMT19937(std::uint32_t seed);

    std::uint32_t nextUInt32();
    // Two draws; the second forms the high half.
    std::uint64_t next();
    // The reference 53-bit double in [0, 1) from two draws.
    double nextDouble();
    // An index drawn with probability proportional to max(weight, 0) (NaN
    // counts as 0); the last index, without drawing, when nothing is positive.
    std::size_t sampleIndex(std::span<const double> weights);

private:
    std::mt19937 mt_;
};

class MagpieSamplerRng {
public:
    // Absent: 32 bits from the system's cryptographic source; present: its low 32 bits.
    explicit MagpieSamplerRng(std::optional<std::uint64_t> seed);
    // As sampleIndex, with the running sums taken in single precision; −1
    // (count − 1) for an empty list.
    std::int64_t sample(std::span<const float> probabilities);
    MagpieMT19937& generator() { return mt_; }

private:
    MagpieMT19937 mt_;
};

class MagpieLocalSampler {
public:
    // `audioEmbeddings`: numCodebooks tables of numCodesPerCodebook × dModel floats.
    MagpieLocalSampler(MagpieLocalTransformer lt, std::shared_ptr<const std::vector<std::vector<float>>> audioEmbeddings);

    // One code per codebook. Guidance runs when `uncondHidden` is given and
    // cfgScale is not exactly 1; `forbidEos` also forbids the end-of-speech code.
    std::vector<std::int32_t> sample(std::span<const float> hidden, std::optional<std::span<const float>> uncondHidden,
                                     bool forbidEos, const MagpieSynthesisOptions& options, MagpieSamplerRng& rng) const;

    // Top-k (ties at the threshold to the lowest indices; off unless
    // 1 ≤ topK < count), temperature (at least 1e-8), softmax and one draw.
    // A distribution that cannot be normalised gives the first largest
    // logit without drawing.
    static std::int32_t sampleTopK(std::span<const float> logits, std::int64_t topK, MagpieSamplerRng& rng,
                                   float temperature);

    const MagpieLocalTransformer& lt() const { return lt_; }

private:
    MagpieLocalTransformer lt_;
    std::shared_ptr<const std::vector<std::vector<float>>> audioEmbeddings_;
};

}  // namespace auralith
