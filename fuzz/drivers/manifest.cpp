// A model bundle's manifest ("manifest.json"), as loading a compiled bundle,
// checking for a package and compiling one read it.
//
// The bundle names a runtime registered here that accepts any bundle, so a
// load gets past the runtime lookup to the description checks. Beyond
// crashes it checks that a description survives its own writer: written and
// read again, it is the description that was read.

#include "fuzz/FuzzSupport.h"
#include "platform/ml/Model.h"

using namespace parlowen::fuzz;
namespace ml = platform::ml;

namespace {

class AcceptingEngine final : public ml::ModelEngine {
public:
    platform::Result<ml::FeatureMap> predict(const ml::PredictionRequest&) override { return ml::FeatureMap{}; }
};

class AcceptingRuntime final : public ml::ModelRuntime {
public:
    std::string name() const override { return "fuzz"; }
    platform::Result<std::unique_ptr<ml::ModelEngine>> load(const ml::ModelBundle&,
                                                            const ml::ModelConfiguration&) override {
        return std::unique_ptr<ml::ModelEngine>(std::make_unique<AcceptingEngine>());
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    setUp();
    const Input input{data, size};
    static ml::RuntimeRegistry registry;
    static const bool registered = (registry.add(std::make_shared<AcceptingRuntime>()), true);
    (void)registered;

    const auto folder = freshScratchFolder();
    const auto bundle = folder / "Model.mlmodelc";
    writeFile(bundle / ml::kManifestFileName, input.text());

    auto model = ml::Model::load(bundle, {}, registry);
    if (model) (void)model->modelDescription();
    if (ml::isModelPackage(bundle)) {
        auto compiled = ml::compileModel(bundle, folder / "compiled");
        if (compiled) (void)ml::Model::load(*compiled, {}, registry);
    }

    if (auto description = ml::descriptionFromJson(input.text())) {
        auto again = ml::descriptionFromJson(ml::descriptionToJson(*description));
        check(again && *again == *description, "a model description written and read again is another one");
    }
    return 0;
}
