/*
 * Tests the decoder's key/value cache and the prefill paths that fill it. The cache tests build
 * caches directly and check that they start at zero, the names they give the model's inputs and
 * output backings, the swap between the two array sets, layer-by-layer takeover of step outputs
 * and loading from stacked prefill outputs, including which layers changed when an output is
 * wrong. The prefill tests register fake models with a test runtime and load them from bundles
 * written to a temporary directory. They then run stepwise and batched prefill against a fresh
 * cache and check the recorded calls, the cache contents and the captured log.
 */
#include "Auralith/tts/magpie/MagpieKvCache.h"

#include <gtest/gtest.h>

#include <cstring>

#include "Auralith/tts/magpie/MagpiePrefill.h"
#include "Auralith/tts/magpie/testing/MagpieModels.h"
#include "Auralith/tts/magpie/MagpieTypes.h"
#include "platform/log/CaptureSink.h"
#include "platform/log/Log.h"
#include "platform/testsupport/TempHome.h"

namespace auralith {
namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using magpietest::DecoderDims;

std::shared_ptr<MagpieKvCache> makeCache(std::int64_t layers, std::int64_t slots, std::int64_t heads,
                                         std::int64_t headDim) {
    // EXPECT_TRUE only marks the test failed and carries on, so the dereference below needs sizes
    // that make accepts; every caller passes such sizes.
    auto cache = MagpieKvCache::make(layers, slots, heads, headDim);
    EXPECT_TRUE(cache) << cache.error().description;
    return *cache;
}

std::vector<std::uint16_t> halves(const ml::MultiArray& a, std::int64_t from, std::int64_t count) {
    // Copies `count` raw 16-bit words from contiguous memory starting at element `from`, so
    // float16 contents compare bit for bit without conversion; with from = slab it reads the
    // second half of a stacked [2, ...] output.
    std::vector<std::uint16_t> bits(static_cast<std::size_t>(count));
    std::memcpy(bits.data(), a.dataAs<std::uint16_t>() + from, bits.size() * 2);
    return bits;
}

void expectInferenceFailed(const platform::Error& error, const std::string& stage, const std::string& message) {
    // The expected description is built by the same MagpieError::inferenceFailed the code under
    // test uses, so both the stage and the message text must match exactly.
    EXPECT_TRUE(isMagpieError(error, MagpieError::Case::inferenceFailed)) << error.description;
    EXPECT_EQ(error.description, MagpieError::inferenceFailed(stage, message).description());
}

// A prefill output of the given shape and type whose element e holds (e % 97) / 8.
ml::MultiArray stackedOutput(const ml::Shape& shape, ml::DataType type = ml::DataType::float16) {
    auto a = ml::MultiArray::make(shape, type);
    // Values run 0, 1/8, …, 96/8 = 12 and repeat every 97 elements, all multiples of 1/8 and so
    // exact in float16 or float32; e.g. element 100 holds 3/8.
    for (std::int64_t e = 0; e < a->count(); ++e) a->set(e, static_cast<double>(e % 97) / 8.0);
    return *a;
}

TEST(MagpieKvCacheTest, ANewCacheIsZeroAndNamesItsInputsAndBackings) {
    auto cache = makeCache(12, 512, 12, 64);
    std::size_t arrays = 0;
    for (const auto* list : {&cache->cachesK(), &cache->cachesV(), &cache->positions()}) {
        ASSERT_EQ(list->size(), 12u);
        for (const auto& a : *list) {
            EXPECT_EQ(a.dataType(), ml::DataType::float16);
            const auto floats = a.toFloats();
            EXPECT_TRUE(std::all_of(floats.begin(), floats.end(), [](float f) { return f == 0; }));
            ++arrays;
        }
    }
    EXPECT_EQ(cache->cachesK()[0].shape(), (ml::Shape{1, 512, 12, 64}));
    EXPECT_EQ(cache->positions()[0].shape(), (ml::Shape{1}));
    EXPECT_EQ(cache->currentPosition(), 0);
    EXPECT_TRUE(cache->useOutputBackings);

    ml::FeatureMap inputs;
    cache->addInputs(inputs);
    // 36 = 12 layers × 3 lists (keys, values, positions).
    ASSERT_EQ(inputs.size(), 36u);
    EXPECT_TRUE(inputs.contains("cache_k0") && inputs.contains("cache_k11") && inputs.contains("cache_v11") &&
                inputs.contains("position0") && inputs.contains("position11"));
    EXPECT_FALSE(inputs.contains("cache_k12"));
    EXPECT_TRUE(inputs.at("cache_k3").multiArrayIf()->isSameArray(cache->cachesK()[3]));  // no copy

    MagpieKvCache::Backings backings;
    cache->addOutputBackings(backings);
    ASSERT_EQ(backings.size(), 36u);
    EXPECT_TRUE(backings.contains("new_k") && backings.contains("new_v_21") && backings.contains("var_2039"));
    // The back buffers: 36 more arrays, none of them an input.
    for (const auto& [name, array] : backings) {
        // Each backing is compared with each of the 36 inputs, so no back buffer is also a front
        // array.
        for (const auto& [input, value] : inputs) EXPECT_FALSE(array.isSameArray(*value.multiArrayIf())) << name;
        ++arrays;
    }
    // 72 = the 36 front arrays counted in the first loop plus the 36 back buffers counted here.
    EXPECT_EQ(arrays, 72u);
    // The prefill table and the step position table differ by one at layer 10, so these two
    // entries tell them apart.
    EXPECT_EQ(MagpieKvCache::prefillOutputKeys[10], "var_1868");
    EXPECT_EQ(MagpieKvCache::positionOutputKeys[10], "var_1869");
}

TEST(MagpieKvCacheTest, SizesTheOutputTablesCannotNameAreRefused) {
    // 13 is one more layer than each 12-entry name table holds, and -1 is negative; both fail with
    // invalidConstants.
    for (const std::int64_t layers : {13, -1}) {
        auto refused = MagpieKvCache::make(layers, 4, 1, 1);
        ASSERT_FALSE(refused);
        EXPECT_TRUE(isMagpieError(refused.error(), MagpieError::Case::invalidConstants)) << layers;
    }
    // Only failure is checked here, not which error case.
    EXPECT_FALSE(MagpieKvCache::make(2, -4, 1, 1));
}

TEST(MagpieKvCacheTest, SwappingTwiceRestoresTheListsAndUpdateTakesTheModelsArrays) {
    // Two layers, so update can succeed on one layer and fail on the next.
    auto cache = makeCache(2, 4, 1, 2);
    // Copies of the vectors, compared later with isSameArray, record which arrays were in front
    // before any swap.
    const auto k = cache->cachesK();
    const auto positions = cache->positions();
    MagpieKvCache::Backings backings;
    cache->addOutputBackings(backings);
    cache->swapBackings();
    // After one swap the arrays handed out as backings are the front ones: layer 1's keys are what
    // backed new_k_3, layer 0's position what backed var_169.
    EXPECT_TRUE(cache->cachesK()[1].isSameArray(backings.at("new_k_3")));
    EXPECT_TRUE(cache->positions()[0].isSameArray(backings.at("var_169")));
    // A second swap brings back the original arrays, so the two sets alternate from step to step.
    cache->swapBackings();
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_TRUE(cache->cachesK()[i].isSameArray(k[i]));
        EXPECT_TRUE(cache->positions()[i].isSameArray(positions[i]));
    }

    // The model's arrays are taken over layer by layer; a gap at layer 1 fails
    // after layer 0 took its new arrays.
    auto newK = ml::MultiArray::make({1, 4, 1, 2}, ml::DataType::float16);
    auto newV = ml::MultiArray::make({1, 4, 1, 2}, ml::DataType::float16);
    auto newPosition = ml::MultiArray::make({1}, ml::DataType::float16);
    newPosition->set(0, 7);
    // Layer 0's three outputs are all present; layer 1 lacks its position output, so update takes
    // layer 0 and stops at layer 1.
    ml::DictionaryFeatureProvider partial{{"new_k_1", *newK}, {"new_v_1", *newV}, {"var_169", *newPosition},
                                          {"new_k_3", *newK}, {"new_v_3", *newV}};
    auto failed = cache->update(partial);
    ASSERT_FALSE(failed);
    expectInferenceFailed(failed.error(), "decoder_step", "missing position output key var_339");
    EXPECT_TRUE(cache->cachesK()[0].isSameArray(*newK));
    EXPECT_TRUE(cache->cachesK()[1].isSameArray(k[1]));
    // currentPosition reads layer 0's counter, which is now the new array holding 7, while layer 1
    // kept its original keys.
    EXPECT_EQ(cache->currentPosition(), 7);

    const std::vector<std::pair<std::string, std::string>> missing{
        {"new_k_1", "missing K cache output key new_k_1"},
        {"new_v_1", "missing V cache output key new_v_1"},
    };
    for (const auto& [left, message] : missing) {
        ml::FeatureMap outputs{{"new_k_1", *newK}, {"new_v_1", *newV}, {"var_169", *newPosition}};
        outputs.erase(left);
        // A number instead of an array is reported with the same "missing ... output key" message
        // as an absent key.
        outputs.emplace(left, ml::FeatureValue::fromDouble(1));  // present, but not an array
        auto refused = cache->update(ml::DictionaryFeatureProvider(outputs));
        ASSERT_FALSE(refused);
        expectInferenceFailed(refused.error(), "decoder_step", message);
    }
}

TEST(MagpieKvCacheTest, LoadsFromPrefillAndRefusesWrongOutputs) {
    auto cache = makeCache(12, 512, 12, 64);
    // Elements per layer's keys or values: 512 × 12 × 64 = 393216; a stacked output holds the keys
    // in its first slab and the values in the second.
    const std::int64_t slab = 512 * 12 * 64;
    ml::FeatureMap outputs;
    for (const auto name : MagpieKvCache::prefillOutputKeys) outputs.emplace(std::string(name), stackedOutput({2, 1, 512, 12, 64}));
    ASSERT_TRUE(cache->loadFromPrefill(ml::DictionaryFeatureProvider(outputs), 110));
    EXPECT_EQ(cache->currentPosition(), 110);
    for (std::size_t i = 0; i < 12; ++i) {
        const auto& stacked = *outputs.at(std::string(MagpieKvCache::prefillOutputKeys[i])).multiArrayIf();
        // Keys equal the first slab and values the second, bit for bit, for each of the 12 layers.
        EXPECT_EQ(halves(cache->cachesK()[i], 0, slab), halves(stacked, 0, slab)) << i;
        EXPECT_EQ(halves(cache->cachesV()[i], 0, slab), halves(stacked, slab, slab)) << i;
        EXPECT_EQ(cache->positions()[i].getLogical(0), 110.0);
    }

    struct Case {
        ml::MultiArray output;
        std::string message;
    };
    // A cache length of 256 instead of 512, and float32 instead of float16, are each put in place
    // of the first layer's output.
    const Case cases[] = {
        {stackedOutput({2, 1, 256, 12, 64}), "prefill output var_208 has unexpected shape [2, 1, 256, 12, 64]"},
        {stackedOutput({2, 1, 512, 12, 64}, ml::DataType::float32), "prefill output var_208 dtype is 65568, expected fp16"},
    };
    // A cache no load has touched, so its state afterwards shows only what the failing calls
    // changed.
    auto fresh = makeCache(12, 512, 12, 64);
    for (const auto& c : cases) {
        ml::FeatureMap wrong = outputs;
        wrong.insert_or_assign("var_208", ml::FeatureValue(c.output));
        auto refused = fresh->loadFromPrefill(ml::DictionaryFeatureProvider(wrong), 110);
        ASSERT_FALSE(refused);
        expectInferenceFailed(refused.error(), "decoder_prefill", c.message);
        // A wrong first-layer output leaves layer 0's counter, the one currentPosition reads, at
        // 0.
        EXPECT_EQ(fresh->currentPosition(), 0);
    }
    outputs.erase("var_1958");
    // With only the last layer's output gone, layers 0 to 10 load first and set their counters to
    // 3, hence the position despite the error.
    auto missing = fresh->loadFromPrefill(ml::DictionaryFeatureProvider(outputs), 3);
    ASSERT_FALSE(missing);
    expectInferenceFailed(missing.error(), "decoder_prefill", "missing prefill output key var_1958");
    EXPECT_EQ(fresh->currentPosition(), 3);  // the layers before took their arrays
}

TEST(MagpieKvCacheTest, ZeroLayersAcceptEverythingAndZeroFillClearsAnyType) {
    // With zero layers there is nothing to name, take or load, so every call succeeds and the
    // position stays 0 even after a load at 110.
    auto cache = makeCache(0, 512, 12, 64);
    ml::FeatureMap inputs;
    cache->addInputs(inputs);
    EXPECT_TRUE(inputs.empty());
    EXPECT_TRUE(cache->update(ml::DictionaryFeatureProvider{}));
    EXPECT_TRUE(cache->loadFromPrefill(ml::DictionaryFeatureProvider{}, 110));
    EXPECT_EQ(cache->currentPosition(), 0);

    for (const auto type : {ml::DataType::float16, ml::DataType::float32, ml::DataType::int32}) {
        // Strides {4, 1} leave two unused elements after each row of the 2 × 2 array, so this case
        // covers storage that is not contiguous; only logical elements are read back.
        auto strided = ml::MultiArray::make({2, 2}, type, {4, 1});
        auto dense = ml::MultiArray::make({3}, type);
        for (const auto* a : {&*strided, &*dense}) {
            for (std::int64_t i = 0; i < a->count(); ++i) a->setLogical(i, 5);
            MagpieKvCache::zeroFill(*a);
            for (std::int64_t i = 0; i < a->count(); ++i) EXPECT_EQ(a->getLogical(i), 0.0);
        }
    }
}

// ---- Prefill ----

class MagpiePrefillTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Redaction off lets logged values such as the position appear in the captured text;
        // TearDown turns it back on.
        platform::setRedactPrivate(false);
        magpietest::registerFakes(*runtime_);
    }
    void TearDown() override { platform::setRedactPrivate(true); }
    // Writes a bundle with this description and fake behaviour into the temporary directory and
    // loads it; a failed load marks the test failed but the result is still dereferenced.
    ml::Model load(const std::string& name, const ml::ModelDescription& description, const char* behaviour) {
        const fs::path bundle = dir_.path() / (name + ".mlmodelc");
        EXPECT_TRUE(ml::writeTestModelBundle(bundle, description, behaviour));
        auto model = ml::Model::load(bundle);
        EXPECT_TRUE(model) << model.error().description;
        return *model;
    }
    std::pair<ml::MultiArray, ml::MultiArray> encoderInputs() const {
        // Float32 encoder output [1, textLength, dModel] and mask [1, textLength]; the prefill
        // tests pass them on without checking their contents.
        auto output = ml::MultiArray::make({1, dims_.textLength, dims_.dModel}, ml::DataType::float32);
        auto mask = ml::MultiArray::make({1, dims_.textLength}, ml::DataType::float32);
        return {*output, *mask};
    }
    static std::vector<float> context(std::int64_t frames, std::int64_t width) {
        std::vector<float> values(static_cast<std::size_t>(frames * width));
        // Row-major frames × width values 0.5, 1.0, 1.5, …; e.g. context(3, 4)[5] = 3.0.
        for (std::size_t i = 0; i < values.size(); ++i) values[i] = 0.5f * static_cast<float>(i + 1);
        return values;
    }

    DecoderDims dims_{.layers = 2, .slots = 128, .heads = 2, .headDim = 2, .dModel = 4, .textLength = 5};
    std::shared_ptr<ml::TestModelRuntime> runtime_ = std::make_shared<ml::TestModelRuntime>();
    // Declared after runtime_, and members are built in declaration order, so the runtime already
    // exists when it is registered.
    ml::ScopedRuntimeRegistration registration_{runtime_};
    testsupport::TempDir dir_;
    platform::ScopedLogCapture log_;
};

TEST_F(MagpiePrefillTest, StepwiseFeedsOneContextRowPerCallAndLogsThePosition) {
    const MagpiePrefill prefill(load("decoder_step", magpietest::decoderStepDescription(dims_), magpietest::kDecoderStep));
    auto cache = makeCache(dims_.layers, dims_.slots, dims_.heads, dims_.headDim);
    const auto [output, mask] = encoderInputs();
    const auto rows = context(3, 4);
    // Three frames of width 4 should give three decoder_step calls.
    ASSERT_TRUE(prefill.prefillStepwise(rows, 3, 4, output, mask, *cache));

    const auto calls = runtime_->predictions(magpietest::kDecoderStep);
    ASSERT_EQ(calls.size(), 3u);
    for (std::size_t t = 0; t < 3; ++t) {
        // Call t receives row t, elements 4t to 4t + 3 of the context, as audio_embed.
        EXPECT_EQ(calls[t].inputs.at("audio_embed").multiArrayIf()->toFloats(),
                  std::vector<float>(rows.begin() + static_cast<std::ptrdiff_t>(4 * t),
                                     rows.begin() + static_cast<std::ptrdiff_t>(4 * t + 4)));
        // Layer 1's counter input equals t on call t, so each step was fed the counters the
        // previous step returned.
        EXPECT_EQ(calls[t].inputs.at("position1").multiArrayIf()->getLogical(0), static_cast<double>(t));
        EXPECT_TRUE(calls[t].outputBackings.empty());
    }
    EXPECT_EQ(cache->currentPosition(), 3);
    // The fake wrote row t into slot t of every layer's keys.
    EXPECT_EQ(cache->cachesK()[1].toFloats()[2 * 4 + 3], rows[2 * 4 + 3]);
    // With two heads of width two a slot spans 4 elements, so index 4 is slot 1, element 0 of
    // layer 0's values, where the fake stored row 1 negated.
    EXPECT_EQ(cache->cachesV()[0].toFloats()[4], -rows[4]);
    EXPECT_TRUE(log_->contains("Prefill complete: position = 3"));

    // Nothing to feed: no call, the position the cache had.
    log_->clear();
    // Zero frames: no prediction is made, the count stays 3, and the log line still reports the
    // unchanged position.
    ASSERT_TRUE(prefill.prefillStepwise({}, 0, 4, output, mask, *cache));
    EXPECT_EQ(runtime_->predictions(magpietest::kDecoderStep).size(), 3u);
    EXPECT_EQ(log_->messages(), (std::vector<std::string>{"Prefill complete: position = 3"}));
}

TEST_F(MagpiePrefillTest, BatchedPrefillFillsEveryLayerWithoutDecoderSteps) {
    const MagpiePrefill prefill(load("decoder_step", magpietest::decoderStepDescription(dims_), magpietest::kDecoderStep));
    const auto prefillModel =
        load("decoder_prefill", magpietest::decoderPrefillDescription(dims_, 110), magpietest::kDecoderPrefill);
    auto cache = makeCache(dims_.layers, dims_.slots, dims_.heads, dims_.headDim);
    const auto [output, mask] = encoderInputs();
    const auto rows = context(110, 4);
    ASSERT_TRUE(prefill.prefill(prefillModel, rows, 110, 4, output, mask, *cache));
    EXPECT_EQ(cache->currentPosition(), 110);
    EXPECT_EQ(cache->positions()[1].getLogical(0), 110.0);
    // No decoder_step prediction was made: the whole cache comes from the single prefill call.
    EXPECT_TRUE(runtime_->predictions(magpietest::kDecoderStep).empty());
    const auto keys = cache->cachesK()[1].toFloats();
    EXPECT_EQ(keys[109 * 4 + 1], rows[109 * 4 + 1]);  // halves of 0.5 steps are exact
    EXPECT_EQ(cache->cachesV()[0].toFloats()[0], -rows[0]);

    // An export without layer 0's output leaves every layer untouched.
    const auto broken = load("decoder_prefill_broken", magpietest::decoderPrefillDescription(dims_, 110, 1),
                             magpietest::kDecoderPrefill);
    auto untouched = makeCache(dims_.layers, dims_.slots, dims_.heads, dims_.headDim);
    auto failed = prefill.prefill(broken, rows, 110, 4, output, mask, *untouched);
    ASSERT_FALSE(failed);
    expectInferenceFailed(failed.error(), "decoder_prefill", "missing prefill output key var_208");
    EXPECT_EQ(untouched->currentPosition(), 0);
    // Layer 1's output was present in the broken export, yet its keys are still all zero.
    const auto cleared = untouched->cachesK()[1].toFloats();
    EXPECT_TRUE(std::all_of(cleared.begin(), cleared.end(), [](float f) { return f == 0; }));
}

TEST_F(MagpiePrefillTest, UnconditionalEncoderInputsAttendToOneEmptyPosition) {
    auto inputs = MagpiePrefill::makeUnconditionalEncoderInputs({1, 8, 4}, 8);
    ASSERT_TRUE(inputs);
    const auto& [output, mask] = *inputs;
    EXPECT_EQ(output.shape(), (ml::Shape{1, 8, 4}));
    EXPECT_EQ(output.dataType(), ml::DataType::float32);
    EXPECT_EQ(output.toFloats(), std::vector<float>(32, 0.0f));
    EXPECT_EQ(mask.shape(), (ml::Shape{1, 8}));
    // Of the 8 mask positions only the first is 1, and the encoder output is 32 zeros.
    EXPECT_EQ(mask.toFloats(), (std::vector<float>{1, 0, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace auralith
