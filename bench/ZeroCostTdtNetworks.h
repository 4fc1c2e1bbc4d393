#pragma once

// Prediction and joint networks that cost next to nothing, for measuring what
// the TDT decode and the recognition manager add around their model runs.
// They compute the toy functions of the decoder's tests (see
// Auralith/asr/TdtTestModels.h) with nothing but the reads they decide on,
// and write persistent outputs.

#include <functional>
#include <utility>

#include "platform/ml/Model.h"

namespace bench {

// h and c unchanged; "decoder" [1, 640, 1] remembers the token consumed in element 1.
class ZeroCostPrediction final : public platform::ml::ModelEngine {
public:
    // `onRun` is called at the start of every run.
    explicit ZeroCostPrediction(int layers, std::function<void()> onRun = {})
        : onRun_(std::move(onRun)),
          decoder_(*platform::ml::MultiArray::make({1, 640, 1}, platform::ml::DataType::float32)),
          hidden_(*platform::ml::MultiArray::make({layers, 1, 640}, platform::ml::DataType::float32)),
          cell_(*platform::ml::MultiArray::make({layers, 1, 640}, platform::ml::DataType::float32)) {}
    platform::Result<platform::ml::FeatureMap> predict(const platform::ml::PredictionRequest& request) override {
        platform::ml::FeatureMap out;
        if (auto s = predictInto(request, out); !s) return platform::fail(s.error());
        return out;
    }
    platform::Status predictInto(const platform::ml::PredictionRequest& request,
                                 platform::ml::FeatureMap& outputs) override {
        if (onRun_) onRun_();
        decoder_.set(1, request.inputs.featureValue("targets")->multiArrayValue()->get(0));
        platform::ml::assignFeatures(outputs, {{"decoder", decoder_}, {"h_out", hidden_}, {"c_out", cell_}});
        return platform::ok();
    }

private:
    std::function<void()> onRun_;
    platform::ml::MultiArray decoder_, hidden_, cell_;
};

// The frame's token (element 0) unless the decoder just consumed it, then its
// second token (element 1) unless that is 0 or consumed too, then blank;
// duration class from element 2, probability from element 3.
class ZeroCostJoint final : public platform::ml::ModelEngine {
public:
    explicit ZeroCostJoint(int blankId, std::function<void()> onRun = {})
        : blankId_(blankId),
          onRun_(std::move(onRun)),
          token_(*platform::ml::MultiArray::make({1, 1, 1}, platform::ml::DataType::int32)),
          prob_(*platform::ml::MultiArray::make({1, 1, 1}, platform::ml::DataType::float32)),
          duration_(*platform::ml::MultiArray::make({1, 1, 1}, platform::ml::DataType::int32)) {}
    platform::Result<platform::ml::FeatureMap> predict(const platform::ml::PredictionRequest& request) override {
        platform::ml::FeatureMap out;
        if (auto s = predictInto(request, out); !s) return platform::fail(s.error());
        return out;
    }
    platform::Status predictInto(const platform::ml::PredictionRequest& request,
                                 platform::ml::FeatureMap& outputs) override {
        if (onRun_) onRun_();
        const auto e = *request.inputs.featureValue("encoder_step")->multiArrayValue();
        const double last = request.inputs.featureValue("decoder_step")->multiArrayValue()->getAt({0, 1, 0});
        double token = e.getAt({0, 0, 0});
        const double second = e.getAt({0, 1, 0});
        if (token == last) token = (second != 0 && second != last) ? second : blankId_;
        token_.set(0, token);
        duration_.set(0, e.getAt({0, 2, 0}));
        prob_.set(0, e.getAt({0, 3, 0}));
        platform::ml::assignFeatures(outputs, {{"token_id", token_}, {"token_prob", prob_}, {"duration", duration_}});
        return platform::ok();
    }

private:
    int blankId_;
    std::function<void()> onRun_;
    platform::ml::MultiArray token_, prob_, duration_;
};

}  // namespace bench
