#pragma once

// The decoder's key/value cache for one chunk generation. decoder_step is
// stateless between calls: every layer's keys, values and position counter
// are model inputs, and their updated versions come back as outputs. The
// cache owns those tensors, names them for the model, takes the updated ones
// back after each call and can be loaded in one go from decoder_prefill.
//
// A second set of arrays (the back buffers) lets the model write its updated
// caches straight into preallocated memory (output backings); after a backed
// call the two sets are swapped, so a step allocates no cache tensors.
// Used by one generation's task at a time; no locks.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ml/Feature.h"
#include "platform/ml/MultiArray.h"
#include "platform/runtime/Error.h"

namespace auralith {

class MagpieKvCache {
public:
    static constexpr std::size_t kNamedLayers = 12;
    // Output names of decoder_step (keys, values, positions) and of
    // decoder_prefill (keys and values stacked), row i for layer i.
    static constexpr std::array<std::string_view, kNamedLayers> kOutputKeys{
        "new_k_1", "new_k_3", "new_k_5", "new_k_7", "new_k_9", "new_k_11",
        "new_k_13", "new_k_15", "new_k_17", "new_k_19", "new_k_21", "new_k"};
    static constexpr std::array<std::string_view, kNamedLayers> vOutputKeys{
        "new_v_1", "new_v_3", "new_v_5", "new_v_7", "new_v_9", "new_v_11",
        "new_v_13", "new_v_15", "new_v_17", "new_v_19", "new_v_21", "new_v"};
    static constexpr std::array<std::string_view, kNamedLayers> positionOutputKeys{
        "var_169", "var_339", "var_509", "var_679", "var_849", "var_1019",
        "var_1189", "var_1359", "var_1529", "var_1699", "var_1869", "var_2039"};
    static constexpr std::array<std::string_view, kNamedLayers> prefillOutputKeys{
        "var_208", "var_374", "var_540", "var_706", "var_872", "var_1038",
        "var_1204", "var_1370", "var_1536", "var_1702", "var_1868", "var_1958"};
    // decoder_step's hidden-state output.
    static constexpr std::string_view hiddenOutputKey = "input";

    using Backings = std::map<std::string, platform::ml::MultiArray, std::less<>>;

    // Six lists of `numLayers` zero-filled float16 arrays: keys and values
    // [1, maxCacheLength, numHeads, headDim] and positions [1], each twice.
    // More layers than the output tables name (or a negative size) is refused
    // with invalidConstants.
    static platform::Result<std::shared_ptr<MagpieKvCache>> make(std::int64_t numLayers, std::int64_t maxCacheLength,
                                                                 std::int64_t numHeads, std::int64_t headDim);

    // "cache_k<i>", "cache_v<i>", "position<i>" → this cache's arrays (no copy).
    // Entries already present are overwritten in place, so refilling one map
    // step after step allocates nothing.
    void addInputs(platform::ml::FeatureMap& inputs) const;
    // The output names of every layer → the back buffers.
    void addOutputBackings(Backings& backings) const;
    // After a backed prediction: what the model wrote becomes the input of the
    // next step, the old inputs the next back buffers.
    void swapBackings();
    // After a prediction without backings: takes over the model's arrays,
    // layer by layer (an error at layer i leaves layers before i updated).
    platform::Status update(const platform::ml::FeatureProvider& output);
    // Copies each layer's keys and values from a decoder_prefill result and
    // sets every position counter to `position`.
    platform::Status loadFromPrefill(const platform::ml::FeatureProvider& output, std::int64_t position);
    // The next slot to fill (the first layer's counter); 0 without layers.
    std::int64_t currentPosition() const;

    static void zeroFill(const platform::ml::MultiArray& array);

    const std::vector<platform::ml::MultiArray>& cachesK() const { return cachesK_; }
    const std::vector<platform::ml::MultiArray>& cachesV() const { return cachesV_; }
    const std::vector<platform::ml::MultiArray>& positions() const { return positions_; }
    bool useOutputBackings = true;

    std::int64_t numLayers() const { return numLayers_; }
    std::int64_t maxCacheLength() const { return maxCacheLength_; }
    std::int64_t numHeads() const { return numHeads_; }
    std::int64_t headDim() const { return headDim_; }

private:
    MagpieKvCache(std::int64_t numLayers, std::int64_t maxCacheLength, std::int64_t numHeads, std::int64_t headDim);

    std::vector<platform::ml::MultiArray> cachesK_, cachesV_, positions_;
    std::vector<platform::ml::MultiArray> cachesKBack_, cachesVBack_, positionsBack_;
    std::int64_t numLayers_, maxCacheLength_, numHeads_, headDim_;
    // Every input (and output) name with its list (0 keys, 1 values, 2
    // positions) and layer, sorted by name, so that refilling a caller's map
    // is one ordered walk instead of a search per name.
    struct Slot {
        std::string name;
        int list;
        std::size_t layer;
    };
    std::vector<Slot> inputSlots_, outputSlots_;
};

}  // namespace auralith
