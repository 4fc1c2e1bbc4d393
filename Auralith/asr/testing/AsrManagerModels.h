#pragma once

// A fake segment pipeline for the recognisers' tests, on the test runtime.
// Audio carries its transcript: even 80 ms frames f hold the token id f + 1
// (scaled by 1/1024), odd frames are silent; the preprocessor reads the id of
// each frame of the actual length, the encoder passes it on as the frame's
// token, and the joint emits it unless the prediction network has consumed
// it or a later one. So a wrong window start, length or frame shift shows in
// the text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/log/Log.h"
#include "platform/ml/Model.h"
#include "platform/ml/OnnxModelWriter.h"
#include "platform/ml/TestModelRuntime.h"

namespace auralith::testing {

// AppLogger messages are private values: shown only with redaction off.
struct ShowPrivateValues {
    ShowPrivateValues() { platform::setRedactPrivate(false); }
    ~ShowPrivateValues() { platform::setRedactPrivate(true); }
};

inline constexpr int kHidden = 1024;
inline constexpr int kMaxFrames = 188;
inline constexpr double kIdScale = 1024;

// `count` samples of framed audio (frame f counted from the start).
std::vector<float> framedAudio(std::size_t count);
// The text of the token frames among the first `frames` frames.
std::string expectedText(int frames);
platform::ml::TestBehaviour fakeJoint(int blankId);
platform::ml::MultiArray oneInt(double value);
// The token id a window carries in frame t (read mid-frame).
double idAt(const platform::ml::MultiArray& audio, std::int64_t t);
// The pipeline of at most kMaxFrames frames (240000 samples).
platform::Result<platform::ml::FeatureMap> fakePreprocessor(const platform::ml::TestPrediction& call);
// Longer windows (the live recognisers' reach 27 s): up to `maxFrames` frames.
platform::ml::TestBehaviour fakePreprocessorFrames(int maxFrames);
platform::ml::TestBehaviour fakeEncoder(int blankId, bool withEncoder = true, bool withLength = true,
                                        int maxFrames = kMaxFrames);
// Audio of up to `maxSamples` samples (exactly 240000 unless more).
platform::ml::ModelDescription preprocessorDescription(int maxFrames = kMaxFrames, std::int64_t maxSamples = 240000);
platform::ml::ModelDescription encoderDescription(bool withEncoder = true, bool withLength = true,
                                                  int maxFrames = kMaxFrames);

// The same front end, encoder and a two-layer toy prediction network as
// tiny ONNX graphs, for 240000-sample windows (187 frames, blank 8192).
platform::ml::OnnxGraph onnxPreprocessorGraph();
platform::ml::OnnxGraph onnxEncoderGraph();
platform::ml::OnnxGraph twoLayerLstmGraph();

}  // namespace auralith::testing
