#pragma once

// The layouts a Parakeet model set comes in, and how the graphs of a
// published export are fed.

#include <cstdint>
#include <string>

namespace auralith {

// How a model set splits the recogniser into graphs.
enum class AsrModelLayout : std::uint8_t {
    // The package's own: preprocessor graph, encoder, prediction network and a
    // joint that returns its decision (token, probability, duration class).
    ownSplit,
    // The published three-graph export: features on the host, then encoder,
    // decoder (prediction network) and joiner, which returns raw scores.
    publishedSeparate,
    // The published export with the decoder and joiner fused into one graph
    // that takes the encoder frame, the last token and the LSTM state.
    publishedFused,
};

// How the graphs of a published export are fed, taken from the graphs
// themselves: the encoder, decoder and joiner of the three-graph export by
// position (that is how their exporter feeds them), the fused graph by name.
struct PublishedTdtInterface {
    AsrModelLayout layout = AsrModelLayout::publishedSeparate;
    int featureCount = 128;
    int hiddenSize = 1024;
    int tokenCount = 0;     // V + 1 scores, the blank last
    int durationCount = 5;  // scores after the tokens, for durations 0, 1, 2, ...

    std::string features, featuresLength, encoded, encodedLength;
    // The prediction network's inputs and outputs; in the fused graph, its half.
    std::string targets, targetLength, stateIn1, stateIn2, stateOut1, stateOut2;
    std::string predictionOutput;  // three-graph layout only
    // The joiner's inputs (the decoder output only in the three-graph layout) and its scores.
    std::string jointEncoder, jointDecoder, scores;

    int blankId() const { return tokenCount - 1; }
};

}  // namespace auralith
