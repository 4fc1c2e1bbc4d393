// The chunk queue and the LS-EEND feature front end: framing, normalisation,
// masks, flush, and that pieces, resets and restored snapshots give exactly
// the model inputs an uninterrupted stream gives.

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "Auralith/diarization/lseend/LSEENDError.h"
#include "Auralith/diarization/lseend/LSEENDFeatureProvider.h"
#include "Auralith/diarization/lseend/testing/LSEENDModels.h"

namespace auralith {
namespace {

using testing::LseendTurn;

std::vector<float> iota(int n, float from) {
    std::vector<float> v(static_cast<std::size_t>(n));
    std::iota(v.begin(), v.end(), from);
    return v;
}

std::vector<float> toVector(std::span<const float> s) { return {s.begin(), s.end()}; }

TEST(StreamingChunkQueueTest, PaddedChunksOverlapByTheirContext) {
    StreamingChunkQueue q(4, 2, 1, 1);
    EXPECT_EQ(q.buffer, (std::vector<float>{0, 0}));
    EXPECT_EQ(q.paddedChunkFloats, 7);
    EXPECT_FALSE(q.popChunk());
    q.append(iota(5, 1));
    EXPECT_EQ(q.count(), 7);
    EXPECT_TRUE(q.hasChunk());
    auto chunk = q.popChunk();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(toVector(*chunk), (std::vector<float>{0, 0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(q.count(), 3);  // the context stays for the next chunk
    EXPECT_FALSE(q.popChunk());

    // Three whole chunks and the context at once, keeping exactly the context.
    q.append(iota(12, 6));
    EXPECT_EQ(q.availableChunks(), 3);
    auto all = q.popAvailableChunks();
    ASSERT_TRUE(all);
    EXPECT_EQ(toVector(*all), iota(15, 3));
    EXPECT_EQ(q.count(), 3);
    EXPECT_EQ(q.availableChunks(), 0);
    EXPECT_FALSE(q.popAvailableChunks());

    q.reset();
    EXPECT_EQ(q.buffer, (std::vector<float>{0, 0}));
    EXPECT_EQ(q.head, 0);
    EXPECT_FALSE(q.isEmpty());
    EXPECT_TRUE(StreamingChunkQueue(4, 0, 0, 1).isEmpty());
}

TEST(StreamingChunkQueueTest, FramesOfSeveralFloatsAndBoundedGrowthWhileStreaming) {
    StreamingChunkQueue q(2, 1, 1, 3);  // frames of 3 floats
    EXPECT_EQ(q.count(), 3);
    q.append(iota(9, 1));
    ASSERT_TRUE(q.popChunk());
    EXPECT_EQ(q.count(), 6);

    // Consumed floats are dropped before the buffer would grow.
    StreamingChunkQueue audio(40, 8, -2, 1);
    std::size_t largest = 0;
    for (int i = 0; i < 100000; ++i) {
        audio.append(static_cast<float>(i), 1);
        while (audio.popChunk()) {
        }
        largest = std::max(largest, audio.buffer.size());
    }
    EXPECT_LE(largest, static_cast<std::size_t>(2 * audio.paddedChunkFloats));
}

struct Input {
    std::vector<float> features;
    std::vector<float> mask;
    std::int64_t warmup = 0;
    friend bool operator==(const Input&, const Input&) = default;
};

std::vector<Input> drainInputs(LSEENDFeatureProvider& p) {
    std::vector<Input> out;
    for (;;) {
        auto next = p.nextInput();
        EXPECT_TRUE(next.has_value());
        if (!next || !*next) return out;
        out.push_back({(*next)->melFeatures().toFloats(), (*next)->decoderMask().toFloats(), (*next)->warmupFrames()});
    }
}

class LSEENDFeatureProviderTest : public ::testing::Test {
protected:
    std::unique_ptr<LSEENDFeatureProvider> make(const LSEENDMetadata& m = testing::lseendTestMetadata()) {
        auto p = LSEENDFeatureProvider::make(m);
        EXPECT_TRUE(p.has_value()) << p.error().description;
        return std::move(*p);
    }
    // Everything one stream gives: the audio in pieces, then the flush.
    std::vector<Input> stream(LSEENDFeatureProvider& p, const std::vector<float>& audio, std::size_t piece) {
        std::vector<Input> out;
        for (std::size_t i = 0; i < audio.size(); i += piece) {
            const auto n = std::min(piece, audio.size() - i);
            EXPECT_TRUE(p.appendAudio(std::span(audio).subspan(i, n), std::nullopt, true));
            auto inputs = drainInputs(p);
            out.insert(out.end(), inputs.begin(), inputs.end());
        }
        p.flush(true);
        auto tail = drainInputs(p);
        out.insert(out.end(), tail.begin(), tail.end());
        return out;
    }

    const std::vector<float> audio_ = testing::lseendAudio(1.5, {{0, 0.2, 0.9}, {1, 0.6, 1.4, 0.3f}});
};

TEST_F(LSEENDFeatureProviderTest, AudioInAnyPiecesGivesTheSameInputs) {
    auto whole = make();
    const auto reference = stream(*whole, audio_, audio_.size());
    // 1.5 s = 75 frames and the flush's 58 samples of zeros: 38 windows of 2 frames.
    ASSERT_EQ(reference.size(), 38u);
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{40}, std::size_t{333}}) {
        auto p = make();
        EXPECT_EQ(stream(*p, audio_, piece), reference) << piece;
    }
    // At the model's own rate nothing is resampled.
    auto atRate = make();
    ASSERT_TRUE(atRate->appendAudio(audio_, 1000.0, true));
    atRate->flush(true);
    EXPECT_EQ(drainInputs(*atRate), reference);

    // At another rate the audio is brought to the model's: twice the samples, as many windows.
    std::vector<float> doubled = testing::lseendAudio(1.5, {});
    doubled.resize(3000, 0.0f);
    auto resampled = make();
    ASSERT_TRUE(resampled->appendAudio(doubled, 2000.0, true));
    resampled->flush(true);
    EXPECT_EQ(drainInputs(*resampled).size(), 38u);
    // An empty piece changes nothing.
    auto empty = make();
    ASSERT_TRUE(empty->appendAudio({}, 8000.0, true));
    EXPECT_EQ(empty->availableChunkCount(), 0);
}

TEST_F(LSEENDFeatureProviderTest, WindowsMasksAndNormalisation) {
    const auto m = testing::lseendTestMetadata();
    auto p = make();
    const auto inputs = stream(*p, audio_, audio_.size());
    ASSERT_GE(inputs.size(), 3u);
    // The first window has the warm-up frame masked; the others do not.
    EXPECT_EQ(inputs[0].mask, (std::vector<float>{0, 1}));
    EXPECT_EQ(inputs[0].warmup, 1);
    EXPECT_EQ(inputs[1].mask, (std::vector<float>{1, 1}));
    EXPECT_EQ(inputs[1].warmup, 0);
    // A window: 3 context frames of zeros, then the first real frame, which
    // the running mean makes all zeros.
    ASSERT_EQ(inputs[0].features.size(), static_cast<std::size_t>(m.inputFrames() * m.nMels));
    for (std::size_t i = 0; i < 4 * 8; ++i) ASSERT_EQ(inputs[0].features[i], 0.0f) << i;
    // Consecutive windows overlap by their context: window 1 starts at mel frame 4 of the stream.
    const std::size_t frameFloats = 8, step = 4 * frameFloats;
    EXPECT_TRUE(std::equal(inputs[1].features.begin(), inputs[1].features.end() - static_cast<long>(step),
                           inputs[0].features.begin() + static_cast<long>(step)));
    // While speaker 0's tone plays, its band is above its running mean.
    const auto& mid = inputs[15];  // mel frames 60-68: 0.6 s
    EXPECT_GT(mid.features[4 * frameFloats + testing::kLseendSpeakerBands[0]], 1.0f);

    // A longer delay masks the first whole window and part of the next.
    auto delayed = testing::lseendTestMetadata();
    delayed.convDelay = 3;
    delayed.contextSize = 6;
    auto q = make(delayed);
    const auto masks = stream(*q, audio_, audio_.size());
    ASSERT_GE(masks.size(), 3u);
    EXPECT_EQ(masks[0].mask, (std::vector<float>{0, 0}));
    EXPECT_EQ(masks[0].warmup, 2);
    EXPECT_EQ(masks[1].mask, (std::vector<float>{0, 1}));
    EXPECT_EQ(masks[1].warmup, 1);
    EXPECT_EQ(masks[2].mask, (std::vector<float>{1, 1}));
    EXPECT_EQ(masks[2].warmup, 0);
}

TEST_F(LSEENDFeatureProviderTest, FlushOfAnEmptyStreamStillPadsAndNormalises) {
    auto p = make();
    // hop × (context + delay × subsampling) + nFFT / 2
    EXPECT_EQ(p->flushSampleCount(), 10 * (3 + 1 * 2) + 8);
    p->flush(false);
    EXPECT_EQ(p->availableChunkCount(), 0);  // not processed yet
    EXPECT_EQ(drainInputs(*p).size(), 1u);   // nextInput processes what is pending

    auto q = make();
    q->flush(true);
    // 8 context zeros + 58 + 20 of padding: two audio chunks, 8 mel frames, one window.
    EXPECT_EQ(q->availableChunkCount(), 1);
    const auto inputs = drainInputs(*q);
    ASSERT_EQ(inputs.size(), 1u);
    for (float v : inputs[0].features) ASSERT_EQ(v, 0.0f);  // silence normalised is zero
}

TEST_F(LSEENDFeatureProviderTest, ResetAndRestoreReproduceTheInputsThatFollow) {
    const auto first = testing::lseendAudio(0.7, {{0, 0.1, 0.6}});
    const auto trial = testing::lseendAudio(0.9, {{2, 0.0, 0.9}});
    const auto rest = testing::lseendAudio(0.8, {{1, 0.1, 0.7}});

    auto reference = make();
    ASSERT_TRUE(reference->appendAudio(first, std::nullopt, true));
    drainInputs(*reference);
    const auto expected = stream(*reference, rest, rest.size());

    auto p = make();
    ASSERT_TRUE(p->appendAudio(first, std::nullopt, true));
    drainInputs(*p);
    auto before = p->snapshot();
    ASSERT_TRUE(before.has_value());
    // A trial run that changes the queues, the means and the state.
    ASSERT_TRUE(p->appendAudio(trial, std::nullopt, false));
    p->flush(true);
    auto trialInputs = drainInputs(*p);
    ASSERT_FALSE(trialInputs.empty());
    p->restore(std::move(*before), false);
    EXPECT_EQ(stream(*p, rest, rest.size()), expected);

    // The restored state is the snapshot's own tensors' values.
    auto withState = make();
    auto snap = withState->snapshot();
    ASSERT_TRUE(snap.has_value());
    snap->state.tensors[1].setAt({0, 0}, 7.0);
    withState->restore(*snap, false);
    auto next = withState->snapshot();
    EXPECT_EQ(next->state.tensors[1].getAt({0, 0}), 7.0);
    next->state.tensors[1].setAt({0, 0}, 9.0);
    withState->restore(std::move(*next), true);  // keeping the model state
    EXPECT_EQ(withState->snapshot()->state.tensors[1].getAt({0, 0}), 7.0);

    // After a reset the inputs are those of a new front end.
    p->reset();
    EXPECT_EQ(p->snapshot()->state.tensors[1].getAt({0, 0}), 0.0);
    auto fresh = make();
    EXPECT_EQ(stream(*p, audio_, 100), stream(*fresh, audio_, audio_.size()));
}

TEST(LSEENDInputTest, FeatureNamesCopiesAndWarmupCount) {
    const auto m = testing::lseendTestMetadata();
    auto made = LSEENDInput::make(m);
    ASSERT_TRUE(made.has_value());
    auto& input = **made;
    EXPECT_EQ(input.featureNames(), (std::vector<std::string>{"features", "enc_kv", "enc_scale", "enc_conv_cache",
                                                             "cnn_window", "dec_kv", "dec_scale", "valid_mask"}));
    for (const auto& name : input.featureNames()) EXPECT_TRUE(input.featureValue(name)) << name;
    EXPECT_FALSE(input.featureValue("probs"));
    EXPECT_FALSE(input.featureValue("features "));
    EXPECT_EQ(input.melFeatures().shape(), (platform::ml::Shape{1, 9, 8}));

    const std::vector<float> features(72, 0.5f);
    auto wrong = input.update(features, std::vector<float>{1, 1, 1});
    ASSERT_FALSE(wrong.has_value());
    EXPECT_TRUE(isLSEENDError(wrong.error(), LSEENDError::Case::invalidInputSize));
    EXPECT_EQ(wrong.error().description, "Input size mismatch: new=3 expected=2");
    wrong = input.update(std::vector<float>(71, 0.0f), std::vector<float>{1, 1});
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().description, "Input size mismatch: new=71 expected=72");

    // Without a count, the mask's zeros (either sign) are the warm-up frames.
    auto longer = m;
    longer.chunkSize = 5;
    auto five = LSEENDInput::make(longer);
    ASSERT_TRUE(five.has_value());
    const std::vector<float> window(static_cast<std::size_t>(longer.inputFrames() * 8), 0.25f);
    ASSERT_TRUE((*five)->update(window, std::vector<float>{0, -0.0f, 0, 1, 1}));
    EXPECT_EQ((*five)->warmupFrames(), 3);
    ASSERT_TRUE((*five)->update(window, std::vector<float>{0, 0, 0, 1, 1}, 1));
    EXPECT_EQ((*five)->warmupFrames(), 1);
    EXPECT_EQ((*five)->melFeatures().getAt({0, 3, 2}), 0.25);
}

}  // namespace
}  // namespace auralith
