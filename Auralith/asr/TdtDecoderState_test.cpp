/*
 * Checks TdtDecoderState's array rules: make and init give zeroed hidden and cell arrays of shape
 * {layers, 1, 640}, reset zeroes those arrays in place, copies share the arrays but hold their own
 * optionals, and update takes only the array outputs it finds.
 */
#include "Auralith/asr/TdtDecoderState.h"

#include <gtest/gtest.h>

namespace auralith {
namespace {

using namespace platform::ml;

// True when every logical element is zero; used on fresh states and on copies that share a reset
// state's arrays.
bool allZero(const MultiArray& a) {
    for (std::int64_t i = 0; i < a.count(); ++i)
        if (a.getLogical(i) != 0) return false;
    return true;
}

TEST(TdtDecoderStateTest, ZerosAfterInitAndResetForOneAndTwoLayers) {
    for (int layers : {1, 2}) {
        SCOPED_TRACE(layers);
        auto made = TdtDecoderState::make(layers);
        ASSERT_TRUE(made);
        auto state = *made;
        EXPECT_EQ(state.hiddenState.shape(), (Shape{layers, 1, 640}));
        EXPECT_EQ(state.cellState.count(), 640 * layers);
        EXPECT_TRUE(allZero(state.hiddenState) && allZero(state.cellState));
        EXPECT_FALSE(state.lastToken || state.predictorOutput || state.timeJump);

        state.hiddenState.setLogical(3, 1);
        state.cellState.setLogical(640 * layers - 1, 2);
        state.lastToken = 5;
        state.timeJump = 2;
        state.predictorOutput = state.cellState;
        const TdtDecoderState copy = state;
        const MultiArray hidden = state.hiddenState;
        // reset must zero the existing arrays rather than replace them, so the copy taken above
        // sees the zeros and hidden still names the state's array.
        state.reset();
        EXPECT_TRUE(state.hiddenState.isSameArray(hidden));
        EXPECT_TRUE(allZero(copy.hiddenState) && allZero(copy.cellState));  // shared arrays
        EXPECT_FALSE(state.lastToken || state.predictorOutput || state.timeJump);
        EXPECT_EQ(copy.lastToken, 5);  // own optionals
        EXPECT_EQ(copy.timeJump, 2);
        EXPECT_TRUE(copy.predictorOutput);
    }
}

TEST(TdtDecoderStateTest, AFreshStateIsZeroWhereAnOldOneLeftNumbers) {
    for (int round = 0; round < 3; ++round) {
        // Three rounds of make, each leaving every element non-zero, so a make that handed back
        // uninitialised memory would fail the zero check on a later round.
        auto state = *TdtDecoderState::make(2);
        ASSERT_TRUE(allZero(state.hiddenState) && allZero(state.cellState)) << "round " << round;
        // Freed with every element set, so the next state may get this memory back.
        for (std::int64_t i = 0; i < state.hiddenState.count(); ++i) {
            state.hiddenState.setLogical(i, 7);
            state.cellState.setLogical(i, -7);
        }
    }
}

TEST(TdtDecoderStateTest, UpdateTakesOnlyWhatTheResultHolds) {
    auto state = *TdtDecoderState::init(1);
    const MultiArray cell = state.cellState;
    auto h = MultiArray::make({1, 1, 640}, DataType::float32);
    state.lastToken = 4;
    // c_out is an int64 feature, not an array, so the cell array is kept; update also leaves
    // lastToken alone.
    state.update(DictionaryFeatureProvider{{"h_out", *h}, {"c_out", FeatureValue::fromInt64(3)}});
    EXPECT_TRUE(state.hiddenState.isSameArray(*h));
    EXPECT_TRUE(state.cellState.isSameArray(cell));
    EXPECT_EQ(state.lastToken, 4);
    const auto empty = TdtHypothesis::empty(state);
    EXPECT_TRUE(empty.ySequence.empty() && empty.timestamps.empty() && !empty.lastToken);
    EXPECT_EQ(empty.score, 0);
    EXPECT_TRUE(empty.decState->hiddenState.isSameArray(*h));
}

}  // namespace
}  // namespace auralith
