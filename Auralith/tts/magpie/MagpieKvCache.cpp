/*
 * Holds the per-layer key, value and position arrays of a Magpie decoder as float16 multi-arrays
 * created by make. Each layer has a front set, which addInputs places into a model input map, and
 * a back set, which addOutputBackings offers as output buffers. swapBackings exchanges the two
 * sets, and update replaces the front set with a step's named outputs. loadFromPrefill seeds the
 * front set from the prefill model's stacked K/V output, and currentPosition reads layer 0's
 * counter.
 */
#include "Auralith/tts/magpie/MagpieKvCache.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "Auralith/tts/magpie/MagpieTypes.h"

namespace auralith {

namespace ml = platform::ml;
using platform::Result;
using platform::Status;

namespace {

std::unexpected<platform::Error> failed(std::string_view stage, std::string message) {
    return platform::fail(toError(MagpieError::inferenceFailed(std::string(stage), std::move(message))));
}

std::optional<ml::MultiArray> arrayOutput(const ml::FeatureProvider& output, std::string_view name) {
    return ml::multiArrayFeature(output, name);
}

// Puts value(slot) under every slot's name. `slots` is sorted by name, so one
// walk through the (ordered) map finds every entry or its insertion point.
template <class Map, class Slots, class Value>
void assignSorted(Map& map, const Slots& slots, Value value) {
    // The iterator only moves forward, so slot names must be unique and ascending. The pass costs
    // one walk of the map plus one step per slot.
    auto it = map.begin();
    for (const auto& slot : slots) {
        while (it != map.end() && it->first < slot.name) ++it;
        if (it != map.end() && it->first == slot.name) {
            it->second = value(slot);
            ++it;
        } else {
            // The hint places the new entry at it, and stepping past it keeps the walk positioned
            // for the next, larger name.
            it = std::next(map.emplace_hint(it, slot.name, value(slot)));
        }
    }
}

}  // namespace

MagpieKvCache::MagpieKvCache(std::int64_t numLayers, std::int64_t maxCacheLength, std::int64_t numHeads,
                             std::int64_t headDim)
    : numLayers_(numLayers), maxCacheLength_(maxCacheLength), numHeads_(numHeads), headDim_(headDim) {}

Result<std::shared_ptr<MagpieKvCache>> MagpieKvCache::make(std::int64_t numLayers, std::int64_t maxCacheLength,
                                                           std::int64_t numHeads, std::int64_t headDim) {
    // Output names come from fixed per-layer key tables indexed by layer, so the count is bounded
    // by kNamedLayers.
    if (numLayers < 0 || numLayers > static_cast<std::int64_t>(kNamedLayers))
        return platform::fail(toError(MagpieError::invalidConstants(
            fmt::format("decoder KV cache supports 0 to {} layers, got {}", kNamedLayers, numLayers))));
    if (maxCacheLength < 0 || numHeads < 0 || headDim < 0)
        return platform::fail(toError(MagpieError::invalidConstants(fmt::format(
            "decoder KV cache sizes must not be negative (maxCacheLength={}, numHeads={}, headDim={})",
            maxCacheLength, numHeads, headDim))));
    std::shared_ptr<MagpieKvCache> cache(new MagpieKvCache(numLayers, maxCacheLength, numHeads, headDim));
    const ml::Shape cacheShape{1, maxCacheLength, numHeads, headDim};
    const ml::Shape positionShape{1};
    // Front and back sets get identical shapes so swapBackings can exchange them. Any allocation
    // failure returns before the cache is handed out.
    const std::pair<std::vector<ml::MultiArray>*, const ml::Shape*> lists[] = {
        {&cache->cachesK_, &cacheShape},     {&cache->cachesV_, &cacheShape},     {&cache->positions_, &positionShape},
        {&cache->cachesKBack_, &cacheShape}, {&cache->cachesVBack_, &cacheShape}, {&cache->positionsBack_, &positionShape}};
    for (const auto& [list, shape] : lists) {
        list->reserve(static_cast<std::size_t>(numLayers));
        for (std::int64_t i = 0; i < numLayers; ++i) {
            auto array = ml::MultiArray::make(*shape, ml::DataType::float16);  // zero-filled
            if (!array) return platform::fail(array.error());
            list->push_back(std::move(*array));
        }
    }
    // The slot's list index, 0, 1 or 2, selects the K, V or position array table in addInputs and
    // addOutputBackings. Input names are generated, such as cache_k0, while output names come from
    // the key tables.
    for (std::int64_t i = 0; i < numLayers; ++i) {
        const auto layer = static_cast<std::size_t>(i);
        const auto n = std::to_string(i);
        cache->inputSlots_.push_back({"cache_k" + n, 0, layer});
        cache->inputSlots_.push_back({"cache_v" + n, 1, layer});
        cache->inputSlots_.push_back({"position" + n, 2, layer});
        cache->outputSlots_.push_back({std::string(kOutputKeys[layer]), 0, layer});
        cache->outputSlots_.push_back({std::string(vOutputKeys[layer]), 1, layer});
        cache->outputSlots_.push_back({std::string(positionOutputKeys[layer]), 2, layer});
    }
    const auto byName = [](const Slot& a, const Slot& b) { return a.name < b.name; };
    // With two layers the input order becomes cache_k0, cache_k1, cache_v0, cache_v1, position0,
    // position1.
    std::sort(cache->inputSlots_.begin(), cache->inputSlots_.end(), byName);
    std::sort(cache->outputSlots_.begin(), cache->outputSlots_.end(), byName);
    return cache;
}

void MagpieKvCache::addInputs(ml::FeatureMap& inputs) const {
    const std::vector<ml::MultiArray>* lists[] = {&cachesK_, &cachesV_, &positions_};
    assignSorted(inputs, inputSlots_, [&](const Slot& slot) { return ml::FeatureValue((*lists[slot.list])[slot.layer]); });
}

void MagpieKvCache::addOutputBackings(Backings& backings) const {
    const std::vector<ml::MultiArray>* lists[] = {&cachesKBack_, &cachesVBack_, &positionsBack_};
    assignSorted(backings, outputSlots_, [&](const Slot& slot) { return (*lists[slot.list])[slot.layer]; });
}

// Swaps whole vectors, so no array data is copied. Afterwards the arrays that were backings are
// the ones addInputs and currentPosition read.
void MagpieKvCache::swapBackings() {
    cachesK_.swap(cachesKBack_);
    cachesV_.swap(cachesVBack_);
    positions_.swap(positionsBack_);
}

Status MagpieKvCache::update(const ml::FeatureProvider& output) {
    // A missing K, V or position output stops the loop at that layer, and earlier layers have
    // already been replaced.
    for (std::size_t i = 0; i < cachesK_.size(); ++i) {
        auto k = arrayOutput(output, kOutputKeys[i]);
        if (!k) return failed("decoder_step", "missing K cache output key " + std::string(kOutputKeys[i]));
        auto v = arrayOutput(output, vOutputKeys[i]);
        if (!v) return failed("decoder_step", "missing V cache output key " + std::string(vOutputKeys[i]));
        auto position = arrayOutput(output, positionOutputKeys[i]);
        if (!position)
            return failed("decoder_step", "missing position output key " + std::string(positionOutputKeys[i]));
        cachesK_[i] = std::move(*k);
        cachesV_[i] = std::move(*v);
        positions_[i] = std::move(*position);
    }
    return platform::ok();
}

Status MagpieKvCache::loadFromPrefill(const ml::FeatureProvider& output, std::int64_t position) {
    // The prefill output stacks K then V. With maxCacheLength 4, 2 heads and headDim 3, a slab is
    // 24 elements, so K is elements 0–23, V starts at 24, and the dense path copies 48 bytes for
    // each.
    const std::int64_t slab = maxCacheLength_ * numHeads_ * headDim_;
    const ml::Shape expected{2, 1, maxCacheLength_, numHeads_, headDim_};
    for (std::size_t i = 0; i < cachesK_.size(); ++i) {
        const std::string name(prefillOutputKeys[i]);
        auto stacked = arrayOutput(output, name);
        if (!stacked) return failed("decoder_prefill", "missing prefill output key " + name);
        // The dtype and shape checks come before any copy, because the copy moves raw 16-bit
        // halves and reads exactly two slabs.
        if (stacked->dataType() != ml::DataType::float16)
            return failed("decoder_prefill", fmt::format("prefill output {} dtype is {}, expected fp16", name,
                                                         ml::rawValue(stacked->dataType())));
        if (stacked->shape() != expected)
            return failed("decoder_prefill",
                          "prefill output " + name + " has unexpected shape " + ml::shapeText(stacked->shape()));
        auto newPosition = ml::MultiArray::make({1}, ml::DataType::float16);  // zero-filled
        if (!newPosition) return platform::fail(newPosition.error());
        // Raw bytes: the halves stay halves. A strided output (a view the
        // runtime handed out) goes element by element.
        if (stacked->isDense() && cachesK_[i].isDense() && cachesV_[i].isDense()) {
            const auto bytes = static_cast<std::size_t>(slab) * sizeof(std::uint16_t);
            const auto* source = stacked->dataAs<std::uint16_t>();
            std::memcpy(cachesK_[i].dataAs<std::uint16_t>(), source, bytes);
            std::memcpy(cachesV_[i].dataAs<std::uint16_t>(), source + slab, bytes);
        } else {
            for (std::int64_t e = 0; e < slab; ++e) {
                cachesK_[i].setLogical(e, stacked->getLogical(e));
                cachesV_[i].setLogical(e, stacked->getLogical(slab + e));
            }
        }
        newPosition->set(0, static_cast<double>(position));
        positions_[i] = std::move(*newPosition);
    }
    return platform::ok();
}

// Only layer 0's counter is read; an empty cache or an empty position array gives 0.
std::int64_t MagpieKvCache::currentPosition() const {
    if (positions_.empty() || positions_[0].count() < 1) return 0;
    const double value = static_cast<double>(positions_[0].getFloat(positions_[0].offsetOfLogical(0)));
    // A counter the model garbled (NaN, infinite) must not become undefined behaviour.
    if (!std::isfinite(value) || std::abs(value) >= 9.2e18) return 0;
    // 9.2e18 lies just under the int64 maximum of about 9.22e18, so any value that passes converts
    // without overflow, truncated toward zero.
    return static_cast<std::int64_t>(value);
}

void MagpieKvCache::zeroFill(const ml::MultiArray& array) { array.zero(); }

}  // namespace auralith
