/*
 * Loads model bundles (a directory holding a JSON manifest that names a runtime) into a Model,
 * using the engine of the runtime registered under that name. Each prediction goes through Impl:
 * inputs, state and output backings are checked against the description, the engine predicts, then
 * the outputs are checked and copied into their backings. Asynchronous predictions copy their
 * inputs into a coroutine and run the engine on a shared worker pool. The file also writes
 * manifests and compiles a package into a temporary compiled bundle.
 */
#include "platform/ml/Model.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "platform/log/Log.h"
#include "platform/ml/OnnxModelRuntime.h"
#include "platform/runtime/WorkerPool.h"
#include "platform/values/Files.h"
#include "platform/values/Json.h"

namespace platform::ml {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

std::string_view computeUnitsName(ComputeUnits units) {
    switch (units) {
        case ComputeUnits::cpuOnly: return "cpuOnly";
        case ComputeUnits::cpuAndGPU: return "cpuAndGPU";
        case ComputeUnits::all: return "all";
        case ComputeUnits::cpuAndNeuralEngine: return "cpuAndNeuralEngine";
    }
    // Reached only for a ComputeUnits value outside its enumerators.
    return "all";
}

std::optional<MultiArray> State::array(std::string_view name) const {
    auto it = arrays_.find(name);
    if (it == arrays_.end()) return std::nullopt;
    return it->second;
}

Executor& predictionExecutor() {
    // Built on the first call with one worker per hardware thread and never fewer than two;
    // hardware_concurrency may report 0. The pool is never deleted.
    static WorkerPool* pool = new WorkerPool(std::max(2u, std::thread::hardware_concurrency()));
    return *pool;
}

Task<Result<FeatureMap>> ModelEngine::predictAsync(const PredictionRequest& request) {
    Executor& caller = co_await currentExecutor();
    // A caller already running on the pool itself (not on a strand over it) predicts in place.
    if (&caller == &predictionExecutor()) co_return predict(request);
    // Hops onto the pool for the blocking predict, then back to the caller's executor, so the
    // awaiting code resumes where it started.
    co_await resumeOn(predictionExecutor());
    auto produced = predict(request);
    co_await resumeOn(caller);
    co_return produced;
}

Status ModelEngine::acceptOutputBackings(const PredictionRequest&) { return ok(); }

Status ModelEngine::predictInto(const PredictionRequest& request, FeatureMap& outputs) {
    auto produced = predict(request);
    if (!produced) return fail(produced.error());
    outputs = std::move(*produced);
    return ok();
}

RuntimeRegistry& RuntimeRegistry::shared() {
    // The lambda runs once. If the ONNX runtime fails to register, that is only logged, and the
    // registry still works with whatever runtimes are added later.
    static RuntimeRegistry* registry = [] {
        auto* r = new RuntimeRegistry;
        if (auto s = registerOnnxRuntime(*r); !s)
            Logger("com.corvexa", "OnnxRuntime").notice("ONNX models cannot run: {}", s.error().description);
        return r;
    }();
    return *registry;
}

void RuntimeRegistry::add(std::shared_ptr<ModelRuntime> runtime) {
    std::lock_guard lock(mutex_);
    // A runtime with a name already registered replaces the earlier one.
    runtimes_[runtime->name()] = std::move(runtime);
}

void RuntimeRegistry::remove(const std::string& name) {
    std::lock_guard lock(mutex_);
    runtimes_.erase(name);
}

std::shared_ptr<ModelRuntime> RuntimeRegistry::find(const std::string& name) const {
    std::lock_guard lock(mutex_);
    auto it = runtimes_.find(name);
    return it == runtimes_.end() ? nullptr : it->second;
}

std::vector<std::string> RuntimeRegistry::names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [name, _] : runtimes_) out.push_back(name);
    return out;
}

// The name is read before the pointer is moved away, because the destructor needs it.
ScopedRuntimeRegistration::ScopedRuntimeRegistration(std::shared_ptr<ModelRuntime> runtime) : name_(runtime->name()) {
    RuntimeRegistry::shared().add(std::move(runtime));
}

// Removes whatever runtime is registered under the name at that moment, even if another
// registration has replaced this one since.
ScopedRuntimeRegistration::~ScopedRuntimeRegistration() { RuntimeRegistry::shared().remove(name_); }

namespace {

struct Manifest {
    std::string kind;
    std::string runtime;
    std::string runtimeOptionsJson;
    ModelDescription description;
};

// Checks run in order: the directory exists, the manifest file exists, it reads, it parses, then
// its fields. Each failure becomes an io error naming the bundle.
Result<Manifest> readManifest(const fs::path& bundle) {
    std::error_code ec;
    if (!fs::is_directory(bundle, ec))
        return fail(mlError(MLErrorCode::io, fmt::format("No model bundle at {}", bundle.string())));
    const fs::path file = bundle / kManifestFileName;
    if (!fs::is_regular_file(file, ec))
        return fail(mlError(MLErrorCode::io, fmt::format("{} is not a model bundle: it has no {}", bundle.string(),
                                                          kManifestFileName)));
    auto bytes = readFile(file);
    if (!bytes)
        return fail(
            mlError(MLErrorCode::io, fmt::format("Cannot read {}", file.string())).withUnderlying(bytes.error()));
    // The reader refuses nesting that would make the dumps below recurse without bound.
    auto parsed = decodeJson(ByteView(*bytes));
    if (!parsed)
        return fail(mlError(MLErrorCode::io, fmt::format("The manifest of {} is not valid JSON: {}", bundle.string(),
                                                          parsed.error().description)));
    try {
        const Json& j = *parsed;
        Manifest m;
        // A manifest with no kind counts as compiled.
        m.kind = j.value("kind", "compiled");
        if (!j.contains("runtime") || !j["runtime"].is_string() || j["runtime"].get<std::string>().empty())
            return fail(mlError(MLErrorCode::io, fmt::format("The manifest of {} names no runtime", bundle.string())));
        m.runtime = j["runtime"].get<std::string>();
        // The options are kept as JSON text for the runtime; without them the runtime gets an
        // empty object.
        m.runtimeOptionsJson = j.contains("runtimeOptions") ? j["runtimeOptions"].dump() : "{}";
        // Without a description the runtime may read one from the model (see Model::load).
        if (!j.contains("description")) return m;
        auto d = descriptionFromJson(j["description"].dump());
        if (!d) return fail(d.error());
        m.description = std::move(*d);
        return m;
    } catch (const std::exception& e) {
        // The nlohmann accessors throw when a field has the wrong type, for example a kind that is
        // not a string. Those exceptions end up here.
        return fail(mlError(MLErrorCode::io, fmt::format("The manifest of {} is not valid JSON: {}", bundle.string(),
                                                          e.what())));
    }
}

std::string typeText(const FeatureValue& v) {
    // Arrays are described by data type and shape, other values only by their type name.
    if (auto a = v.multiArrayValue())
        return fmt::format("{} array of shape {}", dataTypeName(a->dataType()), shapeText(a->shape()));
    return std::string(featureTypeName(v.type()));
}

// The data type is checked before the shape, so a value with both wrong reports only the data
// type.
Status checkArray(std::string_view role, std::string_view name, const MultiArray& a, const MultiArrayConstraint& c) {
    if (a.dataType() != c.dataType)
        return fail(mlError(MLErrorCode::featureType,
                            fmt::format("{} \"{}\" has data type {} ({}), but the model expects {} ({})", role, name,
                                        dataTypeName(a.dataType()), rawValue(a.dataType()), dataTypeName(c.dataType),
                                        rawValue(c.dataType))));
    if (!c.allows(a.shape()))
        return fail(mlError(MLErrorCode::featureType,
                            fmt::format("{} \"{}\" has shape {}, which the model does not accept (expected {})", role,
                                        name, shapeText(a.shape()), shapeText(c.shape))));
    return ok();
}

Status checkValue(std::string_view role, const FeatureDescription& d, const FeatureValue& v) {
    if (v.type() != d.type)
        return fail(mlError(MLErrorCode::featureType,
                            fmt::format("{} \"{}\" is a {}, but the model expects a {}", role, d.name, typeText(v),
                                        featureTypeName(d.type))));
    // Only arrays whose description carries a constraint get the deeper check.
    if (const auto* a = v.multiArrayIf(); a && d.multiArrayConstraint)
        return checkArray(role, d.name, *a, *d.multiArrayConstraint);
    return ok();
}

Status checkInputs(const ModelDescription& description, const FeatureProvider& inputs) {
    // The described inputs first, counting those given; a name that is not an
    // input is looked for (which builds the provider's name list) only when
    // the provider holds more features than that, and its error comes first.
    std::size_t given = 0;
    // A passing Status tests true. This keeps only the first problem found while the loop goes on
    // counting the inputs given.
    Status firstProblem = ok();
    for (const auto& d : description.inputs) {
        auto v = inputs.featureValue(d.name);
        if (!v) {
            if (!d.isOptional && firstProblem)
                firstProblem =
                    fail(mlError(MLErrorCode::featureType, fmt::format("Required input \"{}\" is missing", d.name)));
            continue;
        }
        ++given;
        if (firstProblem) firstProblem = checkValue("Input", d, *v);
    }
    // Example: inputs a and optional b, and a provider holding a and c. Then given is 1 and the
    // count is 2, so the scan finds c and reports it, even if a was also wrong.
    if (inputs.featureCount() != given) {
        for (const auto& name : inputs.featureNames()) {
            if (!description.input(name)) {
                std::vector<std::string> known;
                for (const auto& f : description.inputs) known.push_back(f.name);
                return fail(mlError(MLErrorCode::featureType,
                                    fmt::format("Feature \"{}\" is not an input of this model (inputs: {})", name,
                                                fmt::join(known, ", "))));
            }
        }
    }
    return firstProblem;
}

Status checkState(const ModelDescription& description, const State* state) {
    // Stateless and stateful models reject a prediction made the wrong way: with a state in the
    // first case, without one in the second.
    if (description.states.empty()) {
        if (state) return fail(mlError(MLErrorCode::generic, "This model is not stateful but was given a state"));
        return ok();
    }
    if (!state) return fail(mlError(MLErrorCode::generic, "This model is stateful; predict with a state from makeState"));
    for (const auto& d : description.states) {
        auto a = state->array(d.name);
        if (!a) return fail(mlError(MLErrorCode::featureType, fmt::format("State \"{}\" is missing", d.name)));
        if (d.multiArrayConstraint)
            if (auto s = checkArray("State", d.name, *a, *d.multiArrayConstraint); !s) return s;
    }
    return ok();
}

// Each backing must name an output described as an array, must not be empty, and must fit that
// output's constraint.
Status checkBackings(const ModelDescription& description, const PredictionOptions& options) {
    for (const auto& [name, backing] : options.outputBackings) {
        const auto* d = description.output(name);
        if (!d || d->type != FeatureType::multiArray)
            return fail(mlError(MLErrorCode::featureType,
                                fmt::format("Output backing \"{}\" names no array output of this model", name)));
        if (!backing)
            return fail(mlError(MLErrorCode::featureType, fmt::format("Output backing \"{}\" is empty", name)));
        if (d->multiArrayConstraint)
            if (auto s = checkArray("Output backing", name, backing, *d->multiArrayConstraint); !s) return s;
    }
    return ok();
}

}  // namespace

struct Model::Impl {
    ModelBundle bundle;
    ModelConfiguration configuration;
    std::unique_ptr<ModelEngine> engine;

    // Inputs are checked first, then state, then backings. The engine is asked about backings only
    // when some are given.
    Status prepare(const PredictionRequest& request) const {
        if (auto s = checkInputs(bundle.description, request.inputs); !s) return s;
        if (auto s = checkState(bundle.description, request.state); !s) return s;
        if (!request.options.outputBackings.empty()) {
            if (auto s = checkBackings(bundle.description, request.options); !s) return s;
            if (auto s = engine->acceptOutputBackings(request); !s) return s;
        }
        return ok();
    }

    // Checks what the engine put into `outputs` and copies the backed outputs
    // into their backings, which then stand in the map for them.
    Status finishInto(FeatureMap& outputs, const PredictionOptions& options) const {
        // Every returned output must be a described output of the right type, and then every
        // non-optional output must be present.
        for (const auto& [name, value] : outputs) {
            const auto* d = bundle.description.output(name);
            if (!d)
                return fail(mlError(MLErrorCode::generic,
                                    fmt::format("The runtime returned \"{}\", which is not an output of the model", name)));
            if (auto s = checkValue("Output", *d, value); !s) return fail(s.error());
        }
        for (const auto& d : bundle.description.outputs) {
            if (!d.isOptional && !outputs.count(d.name))
                return fail(mlError(MLErrorCode::generic, fmt::format("The runtime returned no output \"{}\"", d.name)));
        }
        // Check every backing before writing any, so a failure writes nothing.
        for (const auto& [name, backing] : options.outputBackings) {
            auto it = outputs.find(name);
            if (it == outputs.end())
                return fail(mlError(MLErrorCode::generic, fmt::format("No output \"{}\" for its backing", name)));
            // Dereferencing is safe here: checkBackings made this output an array output, and
            // checkValue above matched the value's type to it.
            const auto& out = *it->second.multiArrayIf();
            if (out.shape() != backing.shape())
                return fail(mlError(MLErrorCode::featureType,
                                    fmt::format("Output \"{}\" has shape {}, its backing {}", name,
                                                shapeText(out.shape()), shapeText(backing.shape()))));
        }
        for (const auto& [name, backing] : options.outputBackings) {
            auto it = outputs.find(name);
            auto& value = it->second;
            if (auto s = backing.copyFrom(*value.multiArrayIf()); !s) return fail(s.error());
            // When the engine already wrote into the backing, the value is left alone. Otherwise
            // it is replaced by a handle to the backing.
            if (!value.multiArrayIf()->isSameArray(backing)) value = FeatureValue(backing);
        }
        return ok();
    }

    Result<DictionaryFeatureProvider> finish(Result<FeatureMap> produced, const PredictionOptions& options) const {
        if (!produced) return fail(produced.error());
        if (auto s = finishInto(*produced, options); !s) return fail(s.error());
        return DictionaryFeatureProvider(std::move(*produced));
    }

    Result<DictionaryFeatureProvider> run(const FeatureProvider& input, const State* state,
                                          const PredictionOptions& options) const {
        // The request only refers to these arguments, so it must not outlive the call.
        PredictionRequest request{bundle, configuration, input, state, options};
        if (auto s = prepare(request); !s) return fail(s.error());
        return finish(engine->predict(request), options);
    }

    Status runInto(const FeatureProvider& input, const PredictionOptions& options, FeatureMap& outputs) const {
        PredictionRequest request{bundle, configuration, input, nullptr, options};
        if (auto s = prepare(request); !s) return s;
        // The engine may fill `outputs` before finishInto fails, so a failed call can leave the
        // map changed.
        if (auto s = engine->predictInto(request, outputs); !s) return s;
        return finishInto(outputs, options);
    }
};

// The coroutine takes ownership of the impl, the input, the state and the options, so they stay
// valid after the caller returns. The request refers to these copies inside the frame.
Task<Result<DictionaryFeatureProvider>> Model::runAsync(std::shared_ptr<const Impl> impl, DictionaryFeatureProvider input,
                                                        std::optional<State> state, PredictionOptions options) {
    PredictionRequest request{impl->bundle, impl->configuration, input, state ? &*state : nullptr, options};
    if (auto s = impl->prepare(request); !s) co_return fail(s.error());
    auto produced = co_await impl->engine->predictAsync(request);
    co_return impl->finish(std::move(produced), options);
}

Result<Model> Model::load(const fs::path& path, const ModelConfiguration& configuration,
                          const RuntimeRegistry& registry) {
    auto manifest = readManifest(path);
    if (!manifest) return fail(manifest.error());
    // A package has to be compiled first (see compileModel). Any kind other than package or
    // compiled is rejected.
    if (manifest->kind == "package")
        return fail(mlError(MLErrorCode::io,
                            fmt::format("{} is a model package; compile it before loading", path.string())));
    if (manifest->kind != "compiled")
        return fail(mlError(MLErrorCode::io, fmt::format("{} has an unknown bundle kind \"{}\"", path.string(),
                                                          excerpt(manifest->kind))));
    // The manifest's description may be empty; open then asks the engine for one.
    return open(ModelBundle{path, std::move(manifest->description), manifest->runtime,
                            std::move(manifest->runtimeOptionsJson)},
                configuration, registry);
}

Result<Model> Model::loadGraph(const fs::path& graphFile, const ModelConfiguration& configuration,
                               const RuntimeRegistry& registry) {
    std::error_code ec;
    if (!fs::is_regular_file(graphFile, ec))
        return fail(mlError(MLErrorCode::io, fmt::format("No model file at {}", graphFile.string())));
    // Example: "/m/net.onnx" opens the bundle "/m" with ONNX options {"model":"net.onnx"} and an
    // empty description.
    const Json options{{"model", graphFile.filename().string()}};
    return open(ModelBundle{graphFile.parent_path(), {}, kOnnxRuntimeName, options.dump()}, configuration, registry);
}

Result<Model> Model::open(ModelBundle bundle, const ModelConfiguration& configuration,
                          const RuntimeRegistry& registry) {
    const fs::path& path = bundle.path;
    // The error message lists the registered runtime names, or "none" when the registry is empty.
    auto runtime = registry.find(bundle.runtime);
    if (!runtime)
        return fail(mlError(MLErrorCode::runtimeUnavailable,
                            fmt::format("The model at {} needs the runtime \"{}\", which is not available in this "
                                        "build (available: {})",
                                        path.string(), excerpt(bundle.runtime),
                                        registry.names().empty() ? std::string("none")
                                                                 : fmt::format("{}", fmt::join(registry.names(), ", ")))));
    // The bundle is moved into the impl before loading, so the engine receives the copy the Model
    // keeps.
    auto impl = std::make_shared<Impl>();
    impl->bundle = std::move(bundle);
    impl->configuration = configuration;
    auto engine = runtime->load(impl->bundle, configuration);
    if (!engine) return fail(engine.error());
    impl->engine = std::move(*engine);
    auto& d = impl->bundle.description;
    // An empty description is replaced by the one the engine reads from the graph. With neither
    // that nor any states, loading fails. A bundle that describes only states is accepted as it
    // is.
    if (d.inputs.empty() && d.outputs.empty()) {
        if (auto described = impl->engine->graphDescription()) d = std::move(*described);
        else if (d.states.empty())
            return fail(mlError(MLErrorCode::io,
                                fmt::format("The manifest of {} has no model description", impl->bundle.path.string())));
    }
    Model m;
    m.impl_ = std::move(impl);
    return m;
}

const ModelDescription& Model::modelDescription() const { return impl_->bundle.description; }
const ModelConfiguration& Model::configuration() const { return impl_->configuration; }
const fs::path& Model::bundlePath() const { return impl_->bundle.path; }

Result<DictionaryFeatureProvider> Model::prediction(const FeatureProvider& input, const PredictionOptions& options) const {
    return impl_->run(input, nullptr, options);
}

Result<DictionaryFeatureProvider> Model::prediction(const FeatureProvider& input, const State& state,
                                                    const PredictionOptions& options) const {
    return impl_->run(input, &state, options);
}

Status Model::prediction(const FeatureProvider& input, const PredictionOptions& options,
                         DictionaryFeatureProvider& outputs) const {
    return impl_->runInto(input, options, outputs.mutableFeatures());
}

namespace {
// The provider's features as values the task owns (handles: no array is copied).
DictionaryFeatureProvider ownedCopy(const FeatureProvider& input) {
    FeatureMap features;
    for (const auto& name : input.featureNames())
        if (auto v = input.featureValue(name)) features.emplace(name, std::move(*v));
    return DictionaryFeatureProvider(std::move(features));
}
}  // namespace

Task<Result<DictionaryFeatureProvider>> Model::predictionAsync(const FeatureProvider& input,
                                                               PredictionOptions options) const {
    return runAsync(impl_, ownedCopy(input), std::nullopt, std::move(options));
}

Task<Result<DictionaryFeatureProvider>> Model::predictionAsync(const FeatureProvider& input, const State& state,
                                                               PredictionOptions options) const {
    return runAsync(impl_, ownedCopy(input), state, std::move(options));
}

Result<std::vector<DictionaryFeatureProvider>> Model::predictions(const BatchProvider& batch,
                                                                  const PredictionOptions& options) const {
    std::vector<DictionaryFeatureProvider> out;
    out.reserve(batch.count());
    // The first failure stops the batch and returns only that error. Results already produced are
    // discarded.
    for (std::size_t i = 0; i < batch.count(); ++i) {
        auto r = impl_->run(batch.features(i), nullptr, options);
        if (!r) return fail(r.error());
        out.push_back(std::move(*r));
    }
    return out;
}

Result<State> Model::makeState() const {
    const auto& states = impl_->bundle.description.states;
    if (states.empty()) return fail(mlError(MLErrorCode::generic, "This model is not stateful"));
    std::map<std::string, MultiArray, std::less<>> arrays;
    for (const auto& d : states) {
        if (!d.multiArrayConstraint)
            return fail(mlError(MLErrorCode::generic, fmt::format("State \"{}\" has no array description", d.name)));
        const auto& c = *d.multiArrayConstraint;
        // An enumerated constraint with shapes uses its first shape; otherwise the constraint's
        // default shape is used.
        Shape shape = c.shape;
        if (c.shapeConstraint.kind == ShapeConstraint::Kind::enumerated && !c.shapeConstraint.enumeratedShapes.empty())
            shape = c.shapeConstraint.enumeratedShapes.front();
        auto a = MultiArray::make(shape, c.dataType);
        if (!a) return fail(a.error());
        arrays.emplace(d.name, std::move(*a));
    }
    return State(std::move(arrays));
}

Status writeModelBundle(const fs::path& directory, const ModelDescription& description, std::string_view runtime,
                        std::string_view runtimeOptionsJson, bool package) {
    Json j;
    j["formatVersion"] = 1;
    j["kind"] = package ? "package" : "compiled";
    j["runtime"] = std::string(runtime);
    // The options are parsed so they are stored as a JSON object rather than a string. Empty text
    // stands for an empty object.
    auto options = decodeJson(runtimeOptionsJson.empty() ? std::string_view("{}") : runtimeOptionsJson);
    if (!options)
        return fail(mlError(MLErrorCode::io, fmt::format("Runtime options are not valid JSON: {}",
                                                          options.error().description)));
    j["runtimeOptions"] = std::move(*options);
    // The description goes through its own JSON text and is parsed back so it nests in the
    // manifest.
    j["description"] = Json::parse(descriptionToJson(description));
    const fs::path file = directory / kManifestFileName;
    // Written atomically with two-space indent and a trailing newline.
    if (auto written = writeFileAtomically(file, j.dump(2) + '\n'); !written)
        return fail(
            mlError(MLErrorCode::io, fmt::format("Cannot write {}", file.string())).withUnderlying(written.error()));
    return ok();
}

namespace {
// A process-wide flag, true by default. The relaxed order is enough because it publishes no other
// data.
std::atomic<bool> gReadsFloat16Outputs{true};
}  // namespace

bool readsFloat16Outputs() { return gReadsFloat16Outputs.load(std::memory_order_relaxed); }
void setReadsFloat16Outputs(bool reads) { gReadsFloat16Outputs.store(reads, std::memory_order_relaxed); }

bool isModelPackage(const fs::path& path) {
    auto manifest = readManifest(path);
    // A missing or unreadable manifest gives false instead of an error.
    return manifest && manifest->kind == "package";
}

Result<fs::path> compileModel(const fs::path& package) {
    std::error_code ec;
    const fs::path root = fs::temp_directory_path(ec);
    if (ec) return fail(mlError(MLErrorCode::io, "No temporary folder to compile into: " + ec.message()));
    return compileModel(package, root);
}

Result<fs::path> compileModel(const fs::path& package, const fs::path& temporaryRoot) {
    auto manifest = readManifest(package);
    if (!manifest) return fail(manifest.error());
    if (manifest->kind != "package")
        return fail(mlError(MLErrorCode::io, fmt::format("{} is not a model package", package.string())));
    // mkdtemp replaces the trailing six X's with a unique suffix, and the folder name is read back
    // from `pattern`.
    std::string pattern = (temporaryRoot / "parlowen-ml-compile-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        return fail(mlError(MLErrorCode::io, fmt::format("Cannot make a folder under {}", temporaryRoot.string())));
    // Example: "/p/Net.pkg" is copied to "<new folder>/Net.mlmodelc". The manifest is then
    // rewritten as compiled, since `package` defaults to false.
    const fs::path out = fs::path(pattern) / (package.stem().string() + ".mlmodelc");
    std::error_code ec;
    fs::copy(package, out, fs::copy_options::recursive, ec);
    if (ec) {
        // The whole new folder is deleted on failure, so nothing is left behind.
        fs::remove_all(pattern, ec);
        return fail(mlError(MLErrorCode::io, fmt::format("Cannot copy {}: {}", package.string(), ec.message())));
    }
    if (auto s = writeModelBundle(out, manifest->description, manifest->runtime, manifest->runtimeOptionsJson); !s) {
        fs::remove_all(pattern, ec);
        return fail(s.error());
    }
    return out;
}

Result<Model> loadModelPackage(const fs::path& package, const ModelConfiguration& configuration,
                               const RuntimeRegistry& registry) {
    auto compiled = compileModel(package);
    if (!compiled) return fail(compiled.error());
    auto model = Model::load(*compiled, configuration, registry);
    std::error_code ec;
    // The temporary folder is removed whether or not loading succeeded; a failed removal is
    // ignored.
    fs::remove_all(compiled->parent_path(), ec);
    return model;
}

}  // namespace platform::ml
