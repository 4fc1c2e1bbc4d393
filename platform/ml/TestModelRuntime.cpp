/*
 * Runs models in tests by named behaviours registered in code instead of real weights, and records
 * every load and prediction. `load` reads the "behaviour" key from the bundle's runtime options
 * JSON and records the load. It then applies any injected load failure and hands a TestEngine a
 * copy of that behaviour. Each prediction records its inputs unless recording was stopped, takes
 * any injected failure and latency, sleeps, then calls the behaviour. All configuration and
 * records live in one Shared object guarded by a single mutex, which the runtime and its engines
 * share through a shared_ptr so the state stays alive while any engine does.
 */
#include "platform/ml/TestModelRuntime.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <cassert>
#include <map>
#include <set>
#include <mutex>
#include <optional>

#include "platform/values/Json.h"

namespace platform::ml {

// Missing inputs trip the assert in debug builds; with NDEBUG the behaviour gets an empty
// MultiArray instead.
MultiArray TestPrediction::input(std::string_view name) const {
    auto a = multiArrayFeature(inputs, name);
    assert(a && "the behaviour asked for an input the model does not have");
    return a ? *a : MultiArray();
}

// Returns nullopt for a prediction made without state; otherwise whatever the state holds under
// that name.
std::optional<MultiArray> TestPrediction::stateArray(std::string_view name) const {
    if (!state) return std::nullopt;
    return state->array(name);
}

namespace {
// `remaining` counts uses left; any value not above zero is never decremented, so the default of
// -1 fails every call until cleared.
struct Injected {
    Error error;
    int remaining = -1;
};

// Takes one use of an injected failure; returns it when it applies.
std::optional<Error> take(std::map<std::string, Injected>& table, const std::string& behaviour) {
    // Callers must hold the shared mutex. With remaining 2, the first call returns the error and
    // leaves 1, and the second returns it and erases the entry. A third call then returns nullopt.
    auto it = table.find(behaviour);
    if (it == table.end()) return std::nullopt;
    Error e = it->second.error;
    if (it->second.remaining > 0 && --it->second.remaining == 0) table.erase(it);
    return e;
}
}  // namespace

// Every field is read and written only under `mutex`, including from engines on other threads.
struct TestModelRuntime::Shared {
    mutable std::mutex mutex;
    std::map<std::string, TestBehaviour> behaviours;
    std::map<std::string, Injected> loadFailures;
    std::map<std::string, Injected> predictionFailures;
    std::map<std::string, Duration> latency;
    std::map<std::string, TestModelRuntime::LatencyRule> latencyRules;
    std::map<std::string, bool> rejectBackings;
    std::set<std::string> unrecorded;
    std::vector<RecordedPrediction> predictions;
    std::vector<RecordedLoad> loads;
};

namespace {

// Holds its own copy of the behaviour taken at load time, so a later registerBehaviour under the
// same name does not change engines already loaded.
class TestEngine : public ModelEngine {
public:
    TestEngine(std::shared_ptr<TestModelRuntime::Shared> shared, std::string behaviourName, TestBehaviour behaviour)
        : shared_(std::move(shared)), name_(std::move(behaviourName)), behaviour_(std::move(behaviour)) {}

    // begin releases the lock before returning, so the sleep here does not block other engines or
    // the runtime's setters.
    Result<FeatureMap> predict(const PredictionRequest& request) override {
        auto [failure, latency] = begin(request, false);
        if (failure) return fail(*failure);
        if (latency > Duration::zero()) std::this_thread::sleep_for(latency);
        return behaviour_(TestPrediction{request.bundle, request.configuration, request.inputs, request.state});
    }

    Task<Result<FeatureMap>> predictAsync(const PredictionRequest& request) override {
        auto [failure, latency] = begin(request, true);
        if (failure) co_return fail(*failure);
        if (latency > Duration::zero()) {
            // A failed sleep ends the prediction with the sleep's error, and the behaviour is not
            // called.
            if (auto slept = co_await sleepFor(latency); !slept) co_return fail(slept.error());
        }
        co_return behaviour_(TestPrediction{request.bundle, request.configuration, request.inputs, request.state});
    }

    Status acceptOutputBackings(const PredictionRequest&) override {
        std::lock_guard lock(shared_->mutex);
        auto it = shared_->rejectBackings.find(name_);
        // Backings are rejected only after rejectOutputBackings(name, true); names never
        // configured accept them.
        if (it != shared_->rejectBackings.end() && it->second)
            return fail(mlError(MLErrorCode::generic,
                                fmt::format("The model \"{}\" does not accept output backings", name_)));
        return ok();
    }

private:
    std::pair<std::optional<Error>, Duration> begin(const PredictionRequest& request, bool asynchronous) {
        {
            std::lock_guard lock(shared_->mutex);
            // A stopped behaviour skips the record but still gets its injected failure and
            // latency.
            if (shared_->unrecorded.contains(name_)) return outcome(request);
        }
        RecordedPrediction record;
        record.behaviour = name_;
        record.bundle = request.bundle.path;
        // Array inputs are cloned so later changes to the caller's buffers do not alter the
        // record; an input whose clone fails is left out of it.
        for (const auto& name : request.inputs.featureNames()) {
            auto v = request.inputs.featureValue(name);
            if (!v) continue;
            if (auto a = v->multiArrayValue()) {
                auto copy = a->clone();
                if (copy) record.inputs.emplace(name, FeatureValue(*copy));
            } else {
                record.inputs.emplace(name, *v);
            }
        }
        for (const auto& [name, _] : request.options.outputBackings) record.outputBackings.push_back(name);
        record.withState = request.state != nullptr;
        record.asynchronous = asynchronous;
        record.configuration = request.configuration;
        record.thread = std::this_thread::get_id();

        // The record is built without the lock and appended under it, so `predictions` is in the
        // order calls reached this point.
        std::lock_guard lock(shared_->mutex);
        shared_->predictions.push_back(std::move(record));
        return outcome(request);
    }
    // The call's injected failure and latency; under the lock.
    std::pair<std::optional<Error>, Duration> outcome(const PredictionRequest& request) {
        auto latency = shared_->latency.count(name_) ? shared_->latency[name_] : Duration::zero();
        // A latency rule wins over a fixed latency and is computed from this call's inputs.
        if (auto rule = shared_->latencyRules.find(name_); rule != shared_->latencyRules.end())
            latency = rule->second(request.inputs);
        return {take(shared_->predictionFailures, name_), latency};
    }

    std::shared_ptr<TestModelRuntime::Shared> shared_;
    std::string name_;
    TestBehaviour behaviour_;
};

}  // namespace

TestModelRuntime::TestModelRuntime() : shared_(std::make_shared<Shared>()) {}

Result<std::unique_ptr<ModelEngine>> TestModelRuntime::load(const ModelBundle& bundle,
                                                             const ModelConfiguration& configuration) {
    std::string behaviourName;
    // Malformed JSON and a non-string "behaviour" both end as io errors; a missing key gives the
    // empty name.
    auto options = decodeJson(bundle.runtimeOptionsJson);
    if (!options)
        return fail(
            mlError(MLErrorCode::io, fmt::format("Invalid test runtime options: {}", options.error().description)));
    try {
        behaviourName = options->value("behaviour", "");
    } catch (const std::exception& e) {
        return fail(mlError(MLErrorCode::io, fmt::format("Invalid test runtime options: {}", e.what())));
    }
    std::lock_guard lock(shared_->mutex);
    // Loads are recorded before any failure check, so injected and unknown-behaviour failures also
    // appear in loads().
    shared_->loads.push_back(RecordedLoad{bundle.path, behaviourName, configuration});
    // An injected failure takes precedence over the check for a registered behaviour.
    if (auto failure = take(shared_->loadFailures, behaviourName)) return fail(*failure);
    auto it = shared_->behaviours.find(behaviourName);
    if (it == shared_->behaviours.end())
        return fail(mlError(MLErrorCode::runtimeUnavailable,
                            fmt::format("No test behaviour \"{}\" is registered (bundle {})", behaviourName,
                                        bundle.path.string())));
    return std::unique_ptr<ModelEngine>(std::make_unique<TestEngine>(shared_, behaviourName, it->second));
}

void TestModelRuntime::registerBehaviour(std::string name, TestBehaviour behaviour) {
    std::lock_guard lock(shared_->mutex);
    shared_->behaviours[std::move(name)] = std::move(behaviour);
}

void TestModelRuntime::failLoads(const std::string& behaviour, Error error, int times) {
    std::lock_guard lock(shared_->mutex);
    // Zero leaves any earlier injection in place. Any other count replaces the previous error and
    // count for this behaviour.
    if (times == 0) return;
    shared_->loadFailures[behaviour] = Injected{std::move(error), times};
}

void TestModelRuntime::failPredictions(const std::string& behaviour, Error error, int times) {
    std::lock_guard lock(shared_->mutex);
    if (times == 0) return;
    shared_->predictionFailures[behaviour] = Injected{std::move(error), times};
}

void TestModelRuntime::clearFailures() {
    std::lock_guard lock(shared_->mutex);
    shared_->loadFailures.clear();
    shared_->predictionFailures.clear();
}

void TestModelRuntime::setLatency(const std::string& behaviour, Duration latency) {
    std::lock_guard lock(shared_->mutex);
    // Erasing the rule is needed because outcome prefers a rule over the fixed value.
    shared_->latencyRules.erase(behaviour);
    shared_->latency[behaviour] = latency;
}

void TestModelRuntime::setLatency(const std::string& behaviour, LatencyRule rule) {
    std::lock_guard lock(shared_->mutex);
    // Leaves the fixed latency stored, but outcome ignores it while this rule exists.
    shared_->latencyRules[behaviour] = std::move(rule);
}

void TestModelRuntime::rejectOutputBackings(const std::string& behaviour, bool reject) {
    std::lock_guard lock(shared_->mutex);
    shared_->rejectBackings[behaviour] = reject;
}

std::vector<RecordedPrediction> TestModelRuntime::predictions(const std::string& behaviour) const {
    std::lock_guard lock(shared_->mutex);
    // The empty name returns every record, all behaviours together.
    if (behaviour.empty()) return shared_->predictions;
    std::vector<RecordedPrediction> out;
    for (const auto& p : shared_->predictions)
        if (p.behaviour == behaviour) out.push_back(p);
    return out;
}

std::vector<RecordedLoad> TestModelRuntime::loads() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->loads;
}

void TestModelRuntime::stopRecording(const std::string& behaviour) {
    std::lock_guard lock(shared_->mutex);
    // Affects predictions only; loads of this behaviour are still recorded.
    shared_->unrecorded.insert(behaviour);
}

// Behaviours, injected failures, latencies and stopped names are kept.
void TestModelRuntime::clearRecords() {
    std::lock_guard lock(shared_->mutex);
    shared_->predictions.clear();
    shared_->loads.clear();
}

Status writeTestModelBundle(const std::filesystem::path& directory, const ModelDescription& description,
                            std::string_view behaviour, bool package) {
    // Load reads this "behaviour" key back to pick the registered behaviour.
    nlohmann::ordered_json options;
    options["behaviour"] = std::string(behaviour);
    return writeModelBundle(directory, description, TestModelRuntime::kName, options.dump(), package);
}

}  // namespace platform::ml
