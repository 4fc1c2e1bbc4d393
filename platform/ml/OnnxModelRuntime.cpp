/*
 * Loads the ONNX Runtime shared library at run time and runs ONNX models from model bundles
 * through it. A runtime object opens the first library that loads from an ordered list of
 * candidates. Its load reads the bundle's runtime options JSON, picks the model file, and builds
 * an engine that creates an ORT session, reads the graph's inputs and outputs, and binds them to
 * the bundle's description or derives one from the graph. Each prediction turns request features
 * into ORT tensors, runs the session, and turns the results back into features; state outputs are
 * written into the caller's state arrays after the run. The loaded library is shared by every
 * engine made from it, holds the one ORT environment, and turns ORT statuses into errors.
 */
#include "platform/ml/OnnxModelRuntime.h"

#include <dlfcn.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "platform/log/Log.h"
#include "platform/ml/OnnxRuntimeLibrary.h"
#include "platform/runtime/Resources.h"
#include "platform/values/Json.h"

#ifndef PARLOWEN_ORT_PREFIX_PATH
// Install prefix of ONNX Runtime; a build may define the macro to point elsewhere.
#define PARLOWEN_ORT_PREFIX_PATH "/opt/parlowen/onnxruntime-1.29.0"
#endif

namespace platform::ml {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

fs::path onnxRuntimePrefix() { return PARLOWEN_ORT_PREFIX_PATH; }
// The library under the prefix's lib directory, tried after a packaged copy when one exists.
fs::path defaultOnnxRuntimeLibrary() { return onnxRuntimePrefix() / "lib" / "libonnxruntime.so.1"; }

// Goes two levels up from the executable, so an executable in <root>/bin looks under <root>/lib;
// the returned file need not exist.
fs::path packagedOnnxRuntimeLibrary(const fs::path& executable) {
    return executable.parent_path().parent_path() / "lib" / "parlowen" / "onnxruntime" / "libonnxruntime.so.1";
}

// Returns the paths openLibrary tries, in order. A non-empty environment variable is the only
// candidate, so a wrong value fails outright with no fallback; an empty value counts as unset.
std::vector<std::string> onnxRuntimeLibraryCandidates(const Environment& environment, const fs::path& executable) {
    if (auto named = environment.get(kOnnxRuntimeLibraryVariable); named && !named->empty()) return {*named};
    std::vector<std::string> candidates;
    // A package's own copy comes first: the setup prefix of the machine the
    // package was built on need not exist where it is installed. Tried only
    // when it is there, so a build's errors keep naming the prefix.
    if (!executable.empty()) {
        std::error_code ec;
        // With ec, a failing existence check counts as absent instead of throwing.
        if (const auto packaged = packagedOnnxRuntimeLibrary(executable); fs::exists(packaged, ec))
            candidates.push_back(packaged.string());
    }
    candidates.push_back(defaultOnnxRuntimeLibrary().string());
    // A bare name with no slash makes dlopen search the loader's usual library paths.
    candidates.push_back("libonnxruntime.so.1");
    return candidates;
}

namespace {

// The runtime's telemetry writes a device id and a database into the user's
// home (~/.cache/Microsoft/DeveloperTools/.onnxruntime) at its first model
// load, whatever DisableTelemetryEvents says; only this variable, read when
// the runtime starts, keeps it out. Set as the program starts, before any
// thread reads the environment (setting it later would race their reads).
constexpr const char* kTelemetryOffVariable = "ORT_DISABLE_TELEMETRY";

// Sets the variable to "1" unless it is already exactly "1"; any other value, such as "0", is
// overwritten.
void keepRuntimeOutOfHome() {
    const char* value = std::getenv(kTelemetryOffVariable);
    if (!value || std::string_view(value) != "1") ::setenv(kTelemetryOffVariable, "1", 1);
}

// Namespace-scope initializer: it calls keepRuntimeOutOfHome during static initialization of this
// file, before main and before any library is opened.
[[maybe_unused]] const bool runtimeKeptOutOfHome = (keepRuntimeOutOfHome(), true);

// Short names for ORT error codes, stored as the code name of errors made by check; codes not
// listed become "other".
std::string_view ortCodeName(OrtErrorCode code) {
    switch (code) {
        case ORT_OK: return "ok";
        case ORT_FAIL: return "fail";
        case ORT_INVALID_ARGUMENT: return "invalidArgument";
        case ORT_NO_SUCHFILE: return "noSuchFile";
        case ORT_NO_MODEL: return "noModel";
        case ORT_ENGINE_ERROR: return "engineError";
        case ORT_RUNTIME_EXCEPTION: return "runtimeException";
        case ORT_INVALID_PROTOBUF: return "invalidProtobuf";
        case ORT_MODEL_LOADED: return "modelLoaded";
        case ORT_NOT_IMPLEMENTED: return "notImplemented";
        case ORT_INVALID_GRAPH: return "invalidGraph";
        case ORT_EP_FAIL: return "epFail";
        default: return "other";
    }
}

// ORT's log goes to the speech package's log, under its default subsystem.
void logFromOrt(void*, OrtLoggingLevel severity, const char* category, const char*, const char* location,
                const char* message) {
    // Made once, on the first message ORT logs; later calls reuse it.
    static const Logger log("com.corvexa", "OnnxRuntime");
    // A severity outside the switch stays at debug; ORT's warning maps to notice, one step below
    // error.
    LogLevel level = LogLevel::debug;
    switch (severity) {
        case ORT_LOGGING_LEVEL_VERBOSE: level = LogLevel::debug; break;
        case ORT_LOGGING_LEVEL_INFO: level = LogLevel::info; break;
        case ORT_LOGGING_LEVEL_WARNING: level = LogLevel::notice; break;
        case ORT_LOGGING_LEVEL_ERROR: level = LogLevel::error; break;
        case ORT_LOGGING_LEVEL_FATAL: level = LogLevel::fault; break;
    }
    // Skips formatting when the level is filtered out. A message with category "session" is
    // written as "[session] text (location)", with null parts as empty strings.
    if (!log.isEnabled(level)) return;
    log.write(level, fmt::format("[{}] {} ({})", category ? category : "", message ? message : "",
                                 location ? location : ""));
}

// Errors for a library that cannot be opened or started share the runtimeUnavailable code.
Error unavailable(std::string description) { return mlError(MLErrorCode::runtimeUnavailable, std::move(description)); }

// Opens one library file, once per process: ORT allows one environment per
// process, and a library that made one must stay loaded.
Result<std::shared_ptr<const OnnxRuntimeLibrary>> openLibrary(const std::string& path) {
    // The mutex serializes every open, so two threads asking for the same file cannot both create
    // an environment.
    static std::mutex mutex;
    // Keyed by dlopen handle rather than by path, so two paths that reach the same loaded file (a
    // link, or the bare soname) get the same handle and so the same library object.
    static std::map<void*, std::shared_ptr<const OnnxRuntimeLibrary>> opened;
    std::lock_guard lock(mutex);
    // RTLD_NOW resolves every symbol now, so an incomplete library fails here and not at a later
    // call; RTLD_LOCAL keeps its symbols out of the global namespace.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        return fail(unavailable(fmt::format("Cannot open ONNX Runtime at {}: {}", path, why ? why : "unknown error")));
    }
    // Each dlopen of an already loaded file raises its reference count, hence the dlclose on a
    // cache hit.
    if (auto it = opened.find(handle); it != opened.end()) {
        dlclose(handle);  // drops the extra reference taken just now
        return it->second;
    }
    using GetApiBase = const OrtApiBase* (*)();
    auto getApiBase = reinterpret_cast<GetApiBase>(dlsym(handle, "OrtGetApiBase"));
    if (!getApiBase) {
        dlclose(handle);
        return fail(unavailable(fmt::format("{} is not ONNX Runtime: it has no OrtGetApiBase", path)));
    }
    const OrtApiBase* base = getApiBase();
    // The version is read before the API table so that a missing API version can be reported
    // together with it.
    const char* version = base ? base->GetVersionString() : "unknown";
    // Asks for the API version this file was compiled against; a library that returns null for it
    // is refused.
    const OrtApi* api = base ? base->GetApi(ORT_API_VERSION) : nullptr;
    if (!api) {
        dlclose(handle);
        return fail(unavailable(fmt::format("ONNX Runtime {} at {} does not offer API version {}", version, path,
                                            ORT_API_VERSION)));
    }
    auto library = std::make_shared<OnnxRuntimeLibrary>();
    library->path = path;
    library->version = version;
    library->handle = handle;
    library->api = api;
    // The environment's log goes through logFromOrt, at warning level and above.
    if (auto s = library->check(
            api->CreateEnvWithCustomLogger(logFromOrt, nullptr, ORT_LOGGING_LEVEL_WARNING, "parlowen", &library->env));
        !s) {
        // Kept open all the same: ORT may have started something that needs its code.
        return fail(unavailable(fmt::format("ONNX Runtime at {} cannot start", path)).withUnderlying(s.error()));
    }
    (void)library->check(api->DisableTelemetryEvents(library->env));
    // Recorded only after the environment exists; a failure above leaves the handle open but out
    // of the map, so the next call for the same file tries again.
    opened.emplace(handle, library);
    return std::shared_ptr<const OnnxRuntimeLibrary>(library);
}

// ---- Graph information

struct GraphTensor {
    // Graph input or output name as ORT reports it; bind matches features to it by exact string.
    std::string name;
    std::optional<DataType> type;  // none: an element type the layer has no array type for
    std::string typeText;          // ORT's element type number, for messages about unsupported ones
    Shape dims;                    // -1 for a dimension the graph leaves open
};

// Element types with no DataType come back empty; describeGraphTensor then records the ORT number
// in typeText for messages.
std::optional<DataType> dataTypeOf(ONNXTensorElementDataType type) {
    switch (type) {
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16: return DataType::float16;
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT: return DataType::float32;
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE: return DataType::float64;
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8: return DataType::int8;
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32: return DataType::int32;
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64: return DataType::int64;
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8: return DataType::uint8;
        case ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL: return DataType::boolean;
        default: return std::nullopt;
    }
}

// Inverse of dataTypeOf; the UNDEFINED return after the switch is reached only for a DataType
// value outside the listed enumerators.
ONNXTensorElementDataType onnxTypeOf(DataType type) {
    switch (type) {
        case DataType::float16: return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT16;
        case DataType::float32: return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
        case DataType::float64: return ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE;
        case DataType::int8: return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT8;
        case DataType::int32: return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32;
        case DataType::int64: return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64;
        case DataType::uint8: return ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8;
        case DataType::boolean: return ONNX_TENSOR_ELEMENT_DATA_TYPE_BOOL;
    }
    return ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
}

// Releases ORT objects at scope exit.
template <class T>
struct OrtHandle {
    const OrtApi* api = nullptr;
    void (*release)(T*) = nullptr;
    T* value = nullptr;
    OrtHandle(const OrtApi* a, void (*r)(T*)) : api(a), release(r) {}
    // release is the function from the API table, such as ReleaseTypeInfo, and runs only when
    // value was set.
    ~OrtHandle() {
        if (value) release(value);
    }
    // Not copyable, so two handles never release the same object.
    OrtHandle(const OrtHandle&) = delete;
    OrtHandle& operator=(const OrtHandle&) = delete;
};

// Takes ownership of info, which the handle releases on every return. Non-tensor values come back
// with no type and a typeText naming the ONNX type, and with no error; callers turn the missing
// type into a mismatch where it matters.
Result<GraphTensor> describeGraphTensor(const OnnxRuntimeLibrary& lib, std::string name, OrtTypeInfo* info) {
    const OrtApi* api = lib.api;
    OrtHandle<OrtTypeInfo> owned(api, api->ReleaseTypeInfo);
    owned.value = info;
    ONNXType kind = ONNX_TYPE_UNKNOWN;
    if (auto s = lib.check(api->GetOnnxTypeFromTypeInfo(info, &kind)); !s) return fail(s.error());
    GraphTensor t;
    t.name = std::move(name);
    if (kind != ONNX_TYPE_TENSOR) {
        t.typeText = fmt::format("a non-tensor value (ONNX type {})", static_cast<int>(kind));
        return t;
    }
    const OrtTensorTypeAndShapeInfo* tensor = nullptr;
    if (auto s = lib.check(api->CastTypeInfoToTensorInfo(info, &tensor)); !s) return fail(s.error());
    ONNXTensorElementDataType element = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    std::size_t rank = 0;
    if (auto s = lib.check(api->GetTensorElementType(tensor, &element)); !s) return fail(s.error());
    if (auto s = lib.check(api->GetDimensionsCount(tensor, &rank)); !s) return fail(s.error());
    t.dims.resize(rank);
    // GetDimensions fills the vector sized just above; a rank of 0 leaves it empty, which is a
    // scalar.
    if (auto s = lib.check(api->GetDimensions(tensor, t.dims.data(), rank)); !s) return fail(s.error());
    // ORT reports open (symbolic) dimensions as negative numbers; all of them are normalised to -1
    // so later checks can test d < 0.
    for (auto& d : t.dims)
        if (d < 0) d = -1;
    t.type = dataTypeOf(element);
    // A supported type gives its DataType name; an unlisted element type gives "ONNX element type"
    // followed by its number.
    t.typeText = t.type ? std::string(dataTypeName(*t.type)) : fmt::format("ONNX element type {}", static_cast<int>(element));
    return t;
}

// Example: dims {1, -1, 80} give "[1, ?, 80]".
std::string dimsText(const Shape& dims) {
    std::vector<std::string> parts;
    for (auto d : dims) parts.push_back(d < 0 ? "?" : std::to_string(d));
    return fmt::format("[{}]", fmt::join(parts, ", "));
}

// ---- Manifest options

struct StateBinding {
    // The graph input is fed from the state array before a run, and the graph output is copied
    // back into that array after it.
    std::string input;
    std::string output;
};

struct OnnxOptions {
    // Model file path relative to the bundle; empty means the bundle's only .onnx file is used.
    std::string model;
    // A feature not listed here uses its own name as the graph name (see mapped).
    std::map<std::string, std::string, std::less<>> inputs;   // feature → graph
    std::map<std::string, std::string, std::less<>> outputs;  // feature → graph
    std::map<std::string, StateBinding, std::less<>> states;  // state array → graph
    // Set when the graph's element type differs from the description's; checkAgainstGraph then
    // checks the graph against this type, and values are converted between the two.
    std::map<std::string, DataType, std::less<>> types;       // feature → the graph's element type
    // 0 means not given; readOptions rejects explicit values below 1.
    int intraOpThreads = 0;
    // Used when the options name no optimizationLevel.
    GraphOptimizationLevel optimization = ORT_ENABLE_ALL;
};

// Every options problem becomes an io error naming the bundle path.
Error optionsError(const ModelBundle& bundle, std::string why) {
    return mlError(MLErrorCode::io,
                   fmt::format("The ONNX runtime options of {} are invalid: {}", bundle.path.string(), std::move(why)));
}

// Parses JSON such as {"model": "m.onnx", "inputs": {"audio": "x"}, "states": {"h": {"input":
// "h_in", "output": "h_out"}}, "intraOpThreads": 2}. Every key is optional, and unknown keys are
// ignored.
Result<OnnxOptions> readOptions(const ModelBundle& bundle) {
    OnnxOptions o;
    auto parsed = decodeJson(bundle.runtimeOptionsJson);
    if (!parsed) return fail(optionsError(bundle, parsed.error().description));
    Json& j = *parsed;
    if (!j.is_object()) return fail(optionsError(bundle, "they are not a JSON object"));
    // A wrong JSON type, such as a number where a string is expected, makes get throw; the catch
    // below turns that into an options error with the library's message.
    try {
        if (j.contains("model")) o.model = j["model"].get<std::string>();
        // inputs and outputs share one parsing loop; target points at the map to fill.
        for (auto [key, target] : {std::pair{"inputs", &o.inputs}, std::pair{"outputs", &o.outputs}}) {
            if (!j.contains(key)) continue;
            if (!j[key].is_object()) return fail(optionsError(bundle, fmt::format("\"{}\" is not an object", key)));
            for (const auto& [feature, graph] : j[key].items()) target->emplace(feature, graph.get<std::string>());
        }
        if (j.contains("states")) {
            if (!j["states"].is_object()) return fail(optionsError(bundle, "\"states\" is not an object"));
            for (const auto& [state, binding] : j["states"].items()) {
                // A state binding needs both keys; extra keys inside it are ignored.
                if (!binding.is_object() || !binding.contains("input") || !binding.contains("output"))
                    return fail(optionsError(
                        bundle, fmt::format("state \"{}\" needs {{\"input\": ..., \"output\": ...}}", excerpt(state))));
                o.states.emplace(state, StateBinding{binding["input"].get<std::string>(),
                                                     binding["output"].get<std::string>()});
            }
        }
        if (j.contains("types")) {
            if (!j["types"].is_object()) return fail(optionsError(bundle, "\"types\" is not an object"));
            for (const auto& [feature, name] : j["types"].items()) {
                // Names go through dataTypeFromName, the counterpart of the dataTypeName used in
                // messages.
                const auto type = dataTypeFromName(name.get<std::string>());
                if (!type)
                    return fail(optionsError(bundle, fmt::format("unknown element type \"{}\" for \"{}\"",
                                                                 excerpt(name.get<std::string>()), excerpt(feature))));
                o.types.emplace(feature, *type);
            }
        }
        if (j.contains("intraOpThreads")) {
            // A non-integer value throws and is caught below; 0 or a negative count is refused.
            o.intraOpThreads = j["intraOpThreads"].get<int>();
            if (o.intraOpThreads < 1) return fail(optionsError(bundle, "\"intraOpThreads\" must be at least 1"));
        }
        if (j.contains("optimizationLevel")) {
            const auto level = j["optimizationLevel"].get<std::string>();
            // Any name other than these four fails, so a misspelling does not silently keep the
            // default.
            if (level == "disabled") o.optimization = ORT_DISABLE_ALL;
            else if (level == "basic") o.optimization = ORT_ENABLE_BASIC;
            else if (level == "extended") o.optimization = ORT_ENABLE_EXTENDED;
            else if (level == "all") o.optimization = ORT_ENABLE_ALL;
            else
                return fail(optionsError(bundle, fmt::format("unknown \"optimizationLevel\" \"{}\" (disabled, basic, "
                                                             "extended, all)",
                                                             excerpt(level))));
        }
    } catch (const std::exception& e) {
        return fail(optionsError(bundle, e.what()));
    }
    return o;
}

// The model file inside the bundle; never a path that leaves it.
Result<fs::path> modelFile(const ModelBundle& bundle, const OnnxOptions& options) {
    // With ec, an unreadable bundle directory yields no entries instead of throwing, and so ends
    // in the zero-file error below.
    std::error_code ec;
    if (options.model.empty()) {
        // Only the bundle's top level is scanned; .onnx files in subdirectories do not count.
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(bundle.path, ec))
            if (entry.path().extension() == ".onnx") found.push_back(entry.path());
        // Zero matches and two or more matches both fail; in either case the manifest must name
        // the model.
        if (found.size() != 1)
            return fail(mlError(MLErrorCode::io,
                                fmt::format("The bundle {} has {} .onnx files; its manifest must name one as \"model\"",
                                            bundle.path.string(), found.size())));
        return found.front();
    }
    const fs::path relative(options.model);
    // Rejects absolute paths, an empty path, and any ".." component, so "models/../../x.onnx"
    // fails while "models/m.onnx" passes.
    if (relative.is_absolute() || relative.empty() ||
        std::any_of(relative.begin(), relative.end(), [](const fs::path& p) { return p == ".."; }))
        return fail(optionsError(
            bundle, fmt::format("\"model\" \"{}\" must name a file inside the bundle", excerpt(options.model))));
    const fs::path file = bundle.path / relative;
    // A directory or a missing file fails here, with a message naming the full path.
    if (!fs::is_regular_file(file, ec))
        return fail(mlError(MLErrorCode::io, fmt::format("The ONNX model file {} is missing", file.string())));
    if (fs::file_size(file, ec) == 0)
        return fail(mlError(MLErrorCode::io, fmt::format("The ONNX model file {} is empty", file.string())));
    return file;
}

// Graph name for a feature: its mapping entry, else the feature name itself. With {"audio":
// "input_values"}, "audio" gives "input_values" and "mask" gives "mask".
std::string mapped(const std::map<std::string, std::string, std::less<>>& map, const std::string& feature) {
    auto it = map.find(feature);
    return it == map.end() ? feature : it->second;
}

// ---- Checking a description against the graph

// The shapes a description names for a feature (the default one and any enumerated ones).
std::vector<Shape> namedShapes(const MultiArrayConstraint& c) {
    // An empty default shape is left out, so a rank-0 default shape is not checked against the
    // graph.
    std::vector<Shape> shapes;
    if (!c.shape.empty()) shapes.push_back(c.shape);
    if (c.shapeConstraint.kind == ShapeConstraint::Kind::enumerated)
        for (const auto& s : c.shapeConstraint.enumeratedShapes) shapes.push_back(s);
    return shapes;
}

// `graphType`: the element type the runtime options say the graph holds
// the feature in; the values are converted on the way in and out.
Status checkAgainstGraph(std::string_view role, const std::string& feature, const FeatureDescription& d,
                         const GraphTensor& g, std::optional<DataType> graphType = std::nullopt) {
    // Fails when a description feature cannot be bound to a graph tensor: a graph type the layer
    // cannot hold, a number feature on a tensor that is not a single value of rank 0 or 1, a
    // multiArray element type other than the graph's (or other than graphType when given), or a
    // named shape or size range that contradicts a fixed graph dimension.
    auto mismatch = [&](std::string why) {
        return fail(mlError(MLErrorCode::featureType,
                            fmt::format("{} \"{}\" does not match the graph's \"{}\": {}", role, feature, g.name, why)));
    };
    if (!g.type) return mismatch(fmt::format("the graph's is {}, which the ml layer cannot hold", g.typeText));
    if (d.type == FeatureType::int64 || d.type == FeatureType::float64) {
        // An int64 feature needs an int64 tensor; a float64 feature accepts float64 or float32.
        const bool numberFits = d.type == FeatureType::int64 ? *g.type == DataType::int64
                                                             : (*g.type == DataType::float64 || *g.type == DataType::float32);
        if (!numberFits) return mismatch(fmt::format("a {} feature cannot feed {}", featureTypeName(d.type), g.typeText));
        // Rank 0 or shape [1] passes; [1, 1] fails on rank even though it holds one value.
        if (elementCount(g.dims) != 1 || g.dims.size() > 1)
            return mismatch(fmt::format("a single number cannot fill shape {}", dimsText(g.dims)));
        return ok();
    }
    if (d.type != FeatureType::multiArray && d.type != FeatureType::state)
        return mismatch(fmt::format("{} features cannot feed a tensor", featureTypeName(d.type)));
    // A tensor feature with no constraint is accepted without shape or type checks.
    if (!d.multiArrayConstraint) return ok();
    const auto& c = *d.multiArrayConstraint;
    // With graphType given, the description's own type is not compared, because conversion covers
    // the difference.
    if (graphType && *graphType != *g.type)
        return mismatch(fmt::format("the runtime options say the graph holds it as {}, the graph says {}",
                                    dataTypeName(*graphType), g.typeText));
    if (!graphType && c.dataType != *g.type)
        return mismatch(fmt::format("the description says {}, the graph {}", dataTypeName(c.dataType), g.typeText));
    // Open graph dimensions (-1) accept any size. Graph [1, -1, 80] accepts [1, 100, 80] but not
    // [1, 100, 40] or [100, 80].
    auto checkShape = [&](const Shape& s) -> Status {
        if (s.size() != g.dims.size())
            return mismatch(fmt::format("the description's shape {} has rank {}, the graph's {} rank {}", shapeText(s),
                                        s.size(), dimsText(g.dims), g.dims.size()));
        for (std::size_t i = 0; i < s.size(); ++i)
            if (g.dims[i] >= 0 && s[i] != g.dims[i])
                return mismatch(fmt::format("the description's shape {} does not fit the graph's {}", shapeText(s),
                                            dimsText(g.dims)));
        return ok();
    };
    for (const auto& s : namedShapes(c))
        if (auto st = checkShape(s); !st) return st;
    if (c.shapeConstraint.kind == ShapeConstraint::Kind::range) {
        const auto& ranges = c.shapeConstraint.sizeRangeForDimension;
        if (ranges.size() != g.dims.size())
            return mismatch(fmt::format("the description's size ranges have rank {}, the graph's shape {} rank {}",
                                        ranges.size(), dimsText(g.dims), g.dims.size()));
        // Only fixed graph dimensions are tested: a dimension fixed at 80 fails against a range of
        // 1 to 64, while an open one accepts any range. A missing upper bound means unbounded.
        for (std::size_t i = 0; i < ranges.size(); ++i)
            if (g.dims[i] >= 0 && (ranges[i].lowerBound > g.dims[i] || (ranges[i].upperBound && *ranges[i].upperBound < g.dims[i])))
                return mismatch(fmt::format("dimension {} of the graph is fixed at {}, outside the description's range",
                                            i, g.dims[i]));
    }
    return ok();
}

// A description feature read from the graph: fixed sizes as they are, open
// ones as ranges from 1 (their default size 1).
FeatureDescription featureFromGraph(std::string name, const GraphTensor& g) {
    // Precondition: g.type is set, and callers check it first. Float32 [-1, 80] gives shape [1,
    // 80] with ranges [1, unbounded) and [80, 80]; a fully fixed [1, 80] gives that shape and no
    // ranges.
    FeatureDescription f;
    f.name = std::move(name);
    f.type = FeatureType::multiArray;
    MultiArrayConstraint c;
    c.dataType = *g.type;
    const bool open = std::any_of(g.dims.begin(), g.dims.end(), [](auto d) { return d < 0; });
    for (auto d : g.dims) c.shape.push_back(d < 0 ? 1 : d);
    if (open) {
        c.shapeConstraint.kind = ShapeConstraint::Kind::range;
        for (auto d : g.dims)
            c.shapeConstraint.sizeRangeForDimension.push_back(
                d < 0 ? SizeRange{1, std::nullopt} : SizeRange{d, std::optional<std::int64_t>(d)});
    }
    f.multiArrayConstraint = std::move(c);
    return f;
}

// ---- The engine

struct InputSlot {
    std::string feature;  // description input or state name
    std::string graph;
    bool isState = false;
    // The graph's element type; regular inputs are converted to it before a run, while states keep
    // their array's own type.
    DataType type = DataType::float32;
    // Graph rank, used to shape a single number as [] or [1].
    std::size_t rank = 0;
};

struct OutputSlot {
    std::string feature;  // description output or state name
    std::string graph;
    // State outputs are copied into the request's state array after the run instead of being
    // returned.
    bool isState = false;
    // int64 or float64 here makes the output a single number instead of an array.
    FeatureType featureType = FeatureType::multiArray;
    // The graph's element type; takeOutput refuses ORT values of any other type.
    DataType type = DataType::float32;
    std::optional<Shape> fixedShape;  // when the graph fixes every dimension
    std::optional<DataType> convertTo;  // the description's type, when the graph holds another
};

class OnnxEngine final : public ModelEngine {
public:
    // Holds the library's shared_ptr, so the library and its environment outlive the session.
    OnnxEngine(std::shared_ptr<const OnnxRuntimeLibrary> lib, fs::path file) : lib_(std::move(lib)), file_(std::move(file)) {}

    // Clears the spares first, so their cached tensors, made over memory_, are released before
    // memory_ and the session.
    ~OnnxEngine() override {
        spareScratch_.clear();
        if (memory_) lib_->api->ReleaseMemoryInfo(memory_);
        if (session_) lib_->api->ReleaseSession(session_);
    }

    // Must run, and succeed, before any prediction: it creates the session and memory info and
    // fills the slots.
    Status open(const ModelBundle& bundle, const ModelConfiguration& configuration, const OnnxOptions& options) {
        const OrtApi* api = lib_->api;
        OrtHandle<OrtSessionOptions> so(api, api->ReleaseSessionOptions);
        // The configuration's thread count wins, then the options' count, else 1. Configuration 0
        // and options 4 give 4.
        const int threads = configuration.threadCount > 0 ? configuration.threadCount
                                                          : (options.intraOpThreads > 0 ? options.intraOpThreads : 1);
        auto loadError = [&](const Error& ortError) {
            // An invalid protobuf or missing file is reported as an io error and other load
            // failures as generic, each keeping the ORT error as its underlying error.
            const bool damaged = ortError.code == ORT_INVALID_PROTOBUF || ortError.code == ORT_NO_SUCHFILE;
            return mlError(damaged ? MLErrorCode::io : MLErrorCode::generic,
                           fmt::format("Cannot load the ONNX model {}: {}", file_.string(), ortError.description))
                .withUnderlying(ortError);
        };
        // Each step runs only when the previous one succeeded.
        Status step = lib_->check(api->CreateSessionOptions(&so.value));
        // Once step fails, later calls are skipped and step keeps the first error.
        auto then = [&](auto call) {
            if (step) step = lib_->check(call());
        };
        then([&] { return api->SetIntraOpNumThreads(so.value, threads); });
        // One inter-op thread and sequential execution keep a model's work in its intra-op pool.
        then([&] { return api->SetInterOpNumThreads(so.value, 1); });
        then([&] { return api->SetSessionExecutionMode(so.value, ORT_SEQUENTIAL); });
        then([&] { return api->SetSessionGraphOptimizationLevel(so.value, options.optimization); });
        // Idle pool threads sleep instead of spinning: the machine is shared with audio.
        then([&] { return api->AddSessionConfigEntry(so.value, "session.intra_op.allow_spinning", "0"); });
        then([&] { return api->CreateSession(lib_->env, file_.c_str(), so.value, &session_); });
        // CPU memory info that tensorOver uses to wrap arrays without copying.
        then([&] { return api->CreateCpuMemoryInfo(OrtDeviceAllocator, OrtMemTypeDefault, &memory_); });
        if (!step) return fail(loadError(step.error()));
        // Graph inputs and outputs are read from the session, then bound to the description.
        auto graph = readGraph();
        if (!graph) return fail(graph.error());
        const auto& [graphInputs, graphOutputs] = *graph;
        return bind(bundle, options, graphInputs, graphOutputs);
    }

    // Set only when the bundle's description was empty and bind derived one from the graph;
    // otherwise empty.
    std::optional<ModelDescription> graphDescription() const override { return description_; }

    // Thin wrapper that fills a fresh map.
    Result<FeatureMap> predict(const PredictionRequest& request) override {
        FeatureMap out;
        if (auto s = predictInto(request, out); !s) return fail(s.error());
        return out;
    }

    // Runs one prediction in stages: gather the inputs, point fixed-shape outputs at caller
    // backings, run, turn each output into a feature or a pending state copy, then write the
    // states. Any failure returns at once, and the lease's destructor still resets the scratch and
    // returns it to the spares.
    Status predictInto(const PredictionRequest& request, FeatureMap& out) override {
        const OrtApi* api = lib_->api;
        ScratchLease lease(*this);
        RunScratch& r = *lease.scratch;

        // Slot i uses dense[i] and inputTensors[i], so each slot reuses its copy and tensor from
        // the previous prediction.
        for (std::size_t i = 0; i < inputs_.size(); ++i) {
            const auto& slot = inputs_[i];
            auto array = inputArray(request, slot, r.dense[i]);
            if (!array) return fail(array.error());
            // A left-out input adds nothing to the three run lists, so they stay in step with each
            // other.
            if (!*array) continue;  // an optional input left out
            auto value = tensorFor(r.inputTensors[i], *array);
            if (!value) return fail(runError(value.error()));
            r.runInputs.push_back(*value);
            // slot.graph lives in inputs_, which bind filled once, so the pointer stays valid
            // through Run.
            r.inputNames.push_back(slot.graph.c_str());
            r.inputArrays.push_back(std::move(*array));
        }

        // Fixed-shape outputs with a backing of the same type are written by
        // ORT straight into it, unless the backing shares memory with an
        // input (every input must be read before any output is written).
        for (std::size_t i = 0; i < outputs_.size(); ++i) {
            const auto& slot = outputs_[i];
            // Only outputs whose every dimension the graph fixes qualify, since the backing must
            // be the tensor's exact size before the run.
            if (slot.isState || !slot.fixedShape) continue;
            auto it = request.options.outputBackings.find(slot.feature);
            if (it == request.options.outputBackings.end()) continue;
            const MultiArray& backing = it->second;
            // A dense float32 [1, 80] backing qualifies for a float32 output fixed at [1, 80]; a
            // float64 or strided backing is left for ORT to allocate.
            if (backing.dataType() != slot.type || backing.shape() != *slot.fixedShape || !backing.isDense()) continue;
            if (std::any_of(r.inputArrays.begin(), r.inputArrays.end(),
                            [&](const MultiArray& a) { return a.sharesStorageWith(backing); }))
                continue;
            auto value = tensorFor(r.backingTensors[i], backing);
            if (!value) return fail(runError(value.error()));
            // A non-null entry in outputValues makes Run write into that tensor; Run allocates the
            // entries left null.
            r.outputValues[i] = *value;
            r.written[i] = backing;
        }

        // Names and values go in as parallel arrays; outputNames_ follows outputs_, and so matches
        // outputValues.
        if (auto s = lib_->check(api->Run(session_, nullptr, r.inputNames.data(), r.runInputs.data(),
                                          r.runInputs.size(), outputNames_.data(), outputNames_.size(),
                                          r.outputValues.data()));
            !s)
            return fail(runError(s.error()));

        for (std::size_t i = 0; i < outputs_.size(); ++i) {
            const auto& slot = outputs_[i];
            // A written backing is used as is; otherwise the ORT-allocated value is taken over
            // without a copy.
            MultiArray array = r.written[i];
            if (!array) {
                auto owned = takeOutput(slot, r.outputValues[i]);
                if (!owned) return fail(owned.error());
                array = std::move(*owned);
            }
            // A float32 graph output described as float64 is copied into a new float64 array of
            // the same shape.
            if (slot.convertTo) {
                auto converted = MultiArray::make(array.shape(), *slot.convertTo);
                if (!converted) return fail(converted.error());
                if (auto s = converted->copyFrom(array); !s) return fail(s.error());
                array = std::move(*converted);
            }
            if (slot.isState) {
                // The state is present here, because inputArray already failed the prediction for
                // a missing state; the copy waits until every output is handled.
                r.stateCopies.emplace_back(*request.state->array(slot.feature), std::move(array));
            } else if (slot.featureType == FeatureType::int64 || slot.featureType == FeatureType::float64) {
                // A number output must hold exactly one value, whatever its rank.
                if (array.count() != 1)
                    return fail(mlError(MLErrorCode::generic,
                                        fmt::format("Output \"{}\" holds {} values, not one number", slot.feature,
                                                    array.count())));
                // int64 outputs are read as raw int64 so large values keep full precision; the
                // others go through the logical double.
                const double v = array.getLogical(0);
                r.produced.emplace_back(slot.feature, slot.featureType == FeatureType::int64
                                                          ? FeatureValue::fromInt64(*array.dataAs<std::int64_t>())
                                                          : FeatureValue::fromDouble(v));
            } else {
                r.produced.emplace_back(slot.feature, FeatureValue(std::move(array)));
            }
        }
        // Run has read every input, so the state arrays (inputs themselves) may change now.
        for (const auto& [state, produced] : r.stateCopies)
            if (auto s = state.copyFrom(produced); !s)
                return fail(mlError(MLErrorCode::generic,
                                    fmt::format("The model's new state does not fit its state array: {}",
                                                s.error().description)));
        // Features are added only after every output and state succeeded; the produced keys point
        // at slot names in outputs_.
        assignFeatures(out, r.produced);
        return ok();
    }

private:
    using GraphLists = std::pair<std::vector<GraphTensor>, std::vector<GraphTensor>>;

    // Reads input and then output names and types, in the session's order; the first list holds
    // inputs and the second outputs.
    Result<GraphLists> readGraph() const {
        const OrtApi* api = lib_->api;
        OrtAllocator* allocator = nullptr;
        if (auto s = lib_->check(api->GetAllocatorWithDefaultOptions(&allocator)); !s) return fail(s.error());
        GraphLists lists;
        for (bool input : {true, false}) {
            std::size_t count = 0;
            if (auto s = lib_->check(input ? api->SessionGetInputCount(session_, &count)
                                           : api->SessionGetOutputCount(session_, &count));
                !s)
                return fail(s.error());
            for (std::size_t i = 0; i < count; ++i) {
                char* raw = nullptr;
                if (auto s = lib_->check(input ? api->SessionGetInputName(session_, i, allocator, &raw)
                                               : api->SessionGetOutputName(session_, i, allocator, &raw));
                    !s)
                    return fail(s.error());
                // The name is copied before AllocatorFree, since raw is gone after it.
                std::string name(raw);
                (void)lib_->check(api->AllocatorFree(allocator, raw));
                OrtTypeInfo* info = nullptr;
                if (auto s = lib_->check(input ? api->SessionGetInputTypeInfo(session_, i, &info)
                                               : api->SessionGetOutputTypeInfo(session_, i, &info));
                    !s)
                    return fail(s.error());
                // describeGraphTensor takes ownership of info and releases it.
                auto t = describeGraphTensor(*lib_, std::move(name), info);
                if (!t) return fail(t.error());
                (input ? lists.first : lists.second).push_back(std::move(*t));
            }
        }
        return lists;
    }

    // Builds inputs_, outputs_ and outputNames_ from the description, runtime options and graph,
    // failing on any unbound or unknown name. States are bound first; when the description is
    // empty, inputs and outputs are then derived from the graph. Mapping and type keys must name
    // real features, and each graph input must be fed by an input or a state.
    Status bind(const ModelBundle& bundle, const OnnxOptions& options, const std::vector<GraphTensor>& graphInputs,
                const std::vector<GraphTensor>& graphOutputs) {
        auto findIn = [](const std::vector<GraphTensor>& list, std::string_view name) -> const GraphTensor* {
            for (const auto& t : list)
                if (t.name == name) return &t;
            return nullptr;
        };
        auto names = [](const std::vector<GraphTensor>& list) {
            std::vector<std::string> n;
            for (const auto& t : list) n.push_back(t.name);
            return fmt::format("{}", fmt::join(n, ", "));
        };
        // The message lists the graph's names, such as "(its inputs: x, h_in)".
        auto missing = [&](std::string_view role, const std::string& feature, const std::string& graph,
                           const std::vector<GraphTensor>& list) {
            return fail(mlError(MLErrorCode::featureType,
                                fmt::format("{} \"{}\" maps to \"{}\", which the graph of {} does not have (its {}s: {})",
                                            role, feature, graph, file_.filename().string(),
                                            role == "Input" || role == "State input" ? "input" : "output", names(list))));
        };

        // States first: their graph input and output are the model's business, not the caller's.
        ModelDescription description = bundle.description;
        // Both lists empty means the description is taken from the graph.
        const bool describe = description.inputs.empty() && description.outputs.empty();
        for (const auto& [state, b] : options.states) {
            const auto* in = findIn(graphInputs, b.input);
            if (!in) return missing("State input", state, b.input, graphInputs);
            const auto* out = findIn(graphOutputs, b.output);
            if (!out) return missing("State output", state, b.output, graphOutputs);
            const auto* d = description.state(state);
            // A state missing from the description is derived from the graph only in describe
            // mode, and only when its input tensor has a type and a fully fixed shape.
            if (!d) {
                if (!describe)
                    return fail(mlError(MLErrorCode::featureType,
                                        fmt::format("The runtime options bind state \"{}\", which the description does "
                                                    "not list",
                                                    state)));
                // With no type, checkAgainstGraph reports the mismatch, and its error is returned.
                if (!in->type) return checkAgainstGraph("State", state, FeatureDescription{state}, *in);
                if (std::any_of(in->dims.begin(), in->dims.end(), [](auto v) { return v < 0; }))
                    return fail(mlError(MLErrorCode::featureType,
                                        fmt::format("State \"{}\" has the open shape {} in the graph; the description "
                                                    "must give its shape",
                                                    state, dimsText(in->dims))));
                auto f = featureFromGraph(state, *in);
                f.type = FeatureType::state;
                description.states.push_back(std::move(f));
                d = &description.states.back();
            }
            // Input and output are both checked against the same description, so the graph must
            // give them the same type and compatible shapes.
            if (auto s = checkAgainstGraph("State", state, *d, *in); !s) return s;
            if (auto s = checkAgainstGraph("State", state, *d, *out); !s) return s;
            // State slots come first in inputs_ and outputs_; with no fixed shape, a state output
            // is never written into a backing.
            inputs_.push_back({state, b.input, true, *in->type, in->dims.size()});
            outputs_.push_back({state, b.output, true, FeatureType::multiArray, *out->type, std::nullopt});
        }
        // The reverse check: every described state needs a binding in the options.
        for (const auto& d : description.states)
            if (!options.states.count(d.name))
                return fail(mlError(MLErrorCode::featureType,
                                    fmt::format("State \"{}\" has no graph input and output in the runtime options "
                                                "(\"states\")",
                                                d.name)));

        // True when a graph tensor is the input (or output) of some state binding.
        auto isStateName = [&](const std::string& graph, bool input) {
            for (const auto& [_, b] : options.states)
                if ((input ? b.input : b.output) == graph) return true;
            return false;
        };
        if (describe) {
            // A feature takes the name the mapping gives its graph tensor, else the graph's own.
            auto featureNameOf = [](const std::map<std::string, std::string, std::less<>>& map, const std::string& graph) {
                for (const auto& [feature, g] : map)
                    if (g == graph) return feature;
                return graph;
            };
            for (const auto& g : graphInputs) {
                if (isStateName(g.name, true)) continue;
                // A non-tensor or unsupported graph input cannot be derived and fails; an
                // unsupported output is only skipped.
                if (!g.type) return checkAgainstGraph("Input", g.name, FeatureDescription{g.name}, g);
                description.inputs.push_back(featureFromGraph(featureNameOf(options.inputs, g.name), g));
            }
            for (const auto& g : graphOutputs) {
                if (isStateName(g.name, false) || !g.type) continue;
                description.outputs.push_back(featureFromGraph(featureNameOf(options.outputs, g.name), g));
            }
            // The derived description, with its states, is kept for graphDescription.
            description_ = description;
        }

        // A mapping entry that names no feature is a mistake in the manifest, not something to ignore.
        for (auto [map, role] : {std::pair{&options.inputs, "input"}, std::pair{&options.outputs, "output"}}) {
            for (const auto& [feature, graph] : *map) {
                const bool known = role == std::string_view("input") ? description.input(feature) != nullptr
                                                                    : description.output(feature) != nullptr;
                if (!known)
                    return fail(mlError(MLErrorCode::featureType,
                                        fmt::format("The runtime options map {} \"{}\" to \"{}\", but the model has "
                                                    "no such {}",
                                                    role, feature, graph, role)));
            }
        }
        // The same rule holds for types keys: each must be an input or output of the model.
        for (const auto& [feature, type] : options.types)
            if (!description.input(feature) && !description.output(feature))
                return fail(mlError(MLErrorCode::featureType,
                                    fmt::format("The runtime options give the graph's type of \"{}\", which is no "
                                                "input or output of the model",
                                                feature)));
        auto graphTypeOf = [&](const std::string& feature) -> std::optional<DataType> {
            auto it = options.types.find(feature);
            return it == options.types.end() ? std::nullopt : std::optional<DataType>(it->second);
        };
        // Inputs are bound in description order; on a failure, load discards the engine along with
        // the slots built so far.
        for (const auto& d : description.inputs) {
            const std::string graph = mapped(options.inputs, d.name);
            const auto* g = findIn(graphInputs, graph);
            if (!g) return missing("Input", d.name, graph, graphInputs);
            // graphTypeOf passes the types entry, if any, so the element-type check uses it.
            if (auto s = checkAgainstGraph("Input", d.name, d, *g, graphTypeOf(d.name)); !s) return s;
            // The slot keeps the graph's type; an input of another type is converted in denseForm.
            inputs_.push_back({d.name, graph, false, *g->type, g->dims.size()});
        }
        // A graph input that nothing feeds is refused at load rather than at the first run.
        for (const auto& g : graphInputs) {
            const bool fed = std::any_of(inputs_.begin(), inputs_.end(), [&](const InputSlot& s) { return s.graph == g.name; });
            if (!fed)
                return fail(mlError(MLErrorCode::featureType,
                                    fmt::format("The graph input \"{}\" is fed by no input or state of the description",
                                                g.name)));
        }
        for (const auto& d : description.outputs) {
            const std::string graph = mapped(options.outputs, d.name);
            const auto* g = findIn(graphOutputs, graph);
            if (!g) return missing("Output", d.name, graph, graphOutputs);
            if (auto s = checkAgainstGraph("Output", d.name, d, *g, graphTypeOf(d.name)); !s) return s;
            std::optional<Shape> fixed;
            // A fully fixed graph output shape allows writing into a caller backing.
            if (std::none_of(g->dims.begin(), g->dims.end(), [](auto v) { return v < 0; })) fixed = g->dims;
            std::optional<DataType> convertTo;
            // A description type that differs from the graph's got past checkAgainstGraph only
            // through a types entry; predictInto converts the output.
            if (d.multiArrayConstraint && d.multiArrayConstraint->dataType != *g->type)
                convertTo = d.multiArrayConstraint->dataType;
            outputs_.push_back({d.name, graph, false, d.type, *g->type, fixed, convertTo});
        }
        // Built only after outputs_ is complete, since c_str pointers into its strings could move
        // if outputs_ grew afterwards.
        for (const auto& slot : outputs_) outputNames_.push_back(slot.graph.c_str());
        return ok();
    }

    // An ORT tensor over an array's memory, made once and reused while the
    // array (memory, element type and shape) stays the same from run to run.
    struct CachedTensor {
        OrtValue* value = nullptr;
        // Address of the memory the tensor wraps; together with type and shape it decides reuse in
        // tensorFor.
        const void* data = nullptr;
        DataType type = DataType::float32;
        Shape shape;
    };

    // What one prediction works with, kept for the next one so that a run
    // allocates little on our side: the tensors over the arrays it was given
    // (the same ones, prediction after prediction, in a decode loop), dense
    // copies of strided inputs, and the lists handed to ORT.
    struct RunScratch {
        const OrtApi* api = nullptr;
        // Index i matches inputs_[i] or outputs_[i].
        std::vector<CachedTensor> inputTensors, backingTensors;  // per input / output slot
        std::vector<MultiArray> dense;                            // per input slot
        std::vector<OrtValue*> runInputs, outputValues;
        std::vector<const char*> inputNames;
        std::vector<MultiArray> inputArrays;  // keeps copies and scalar arrays alive through Run
        std::vector<MultiArray> written;      // per output slot: the backing ORT wrote into
        // Feature name views into outputs_ with their values, for assignFeatures.
        std::vector<std::pair<std::string_view, FeatureValue>> produced;
        // Pairs of a caller's state array and its new value, applied after all outputs are
        // handled.
        std::vector<std::pair<MultiArray, MultiArray>> stateCopies;

        // Sized once from the engine's slot counts, which bind fixed before any prediction.
        RunScratch(const OrtApi* a, std::size_t inputs, std::size_t outputs)
            : api(a), inputTensors(inputs), backingTensors(outputs), dense(inputs), outputValues(outputs, nullptr),
              written(outputs) {}
        RunScratch(const RunScratch&) = delete;
        RunScratch& operator=(const RunScratch&) = delete;
        // Releases the cached tensors; the arrays they wrapped are not owned here.
        ~RunScratch() {
            for (auto* list : {&inputTensors, &backingTensors})
                for (auto& t : *list)
                    if (t.value) api->ReleaseValue(t.value);
        }
        // After a run: outputs ORT allocated and nobody took are released;
        // the handles of the run are let go, the lists keep their capacity.
        void endRun() {
            // A value over a backing belongs to backingTensors and is kept, and one takeOutput
            // took is already null; only ORT-allocated leftovers, as after a failed run or an
            // early return, are released.
            for (std::size_t i = 0; i < outputValues.size(); ++i) {
                if (!written[i] && outputValues[i]) api->ReleaseValue(outputValues[i]);
                outputValues[i] = nullptr;
                written[i] = MultiArray();
            }
            runInputs.clear();
            inputNames.clear();
            inputArrays.clear();
            produced.clear();
            stateCopies.clear();
        }
    };

    // A scratch for one prediction, taken from the engine's spares (or made)
    // and given back afterwards; predictions on several threads each hold their own.
    struct ScratchLease {
        OnnxEngine& engine;
        std::unique_ptr<RunScratch> scratch;
        // The lock covers only the spare list; the run itself holds no lock.
        explicit ScratchLease(OnnxEngine& e) : engine(e) {
            {
                std::lock_guard lock(engine.scratchMutex_);
                if (!engine.spareScratch_.empty()) {
                    scratch = std::move(engine.spareScratch_.back());
                    engine.spareScratch_.pop_back();
                }
            }
            // With no spare, a new scratch is made, so the spares grow to the largest number of
            // predictions running at once.
            if (!scratch) scratch = std::make_unique<RunScratch>(engine.lib_->api, engine.inputs_.size(), engine.outputs_.size());
        }
        ~ScratchLease() {
            // Resets first, outside the lock, then hands the scratch back.
            scratch->endRun();
            std::lock_guard lock(engine.scratchMutex_);
            engine.spareScratch_.push_back(std::move(scratch));
        }
    };

    // A decode loop that passes the same state array each step gets the same tensor back; a new
    // address, type or shape releases the old tensor and wraps the new one. On failure the cache
    // is left empty.
    Result<OrtValue*> tensorFor(CachedTensor& cached, const MultiArray& array) const {
        if (cached.value && cached.data == array.data() && cached.type == array.dataType() && cached.shape == array.shape())
            return cached.value;
        if (cached.value) lib_->api->ReleaseValue(std::exchange(cached.value, nullptr));
        OrtValue* value = nullptr;
        if (auto s = tensorOver(array, &value); !s) return fail(s.error());
        cached = CachedTensor{value, array.data(), array.dataType(), array.shape()};
        return value;
    }

    // `array` itself when it is dense and of the graph's type, else its values
    // copied (and converted) into `copy` (made, or remade when the shape or
    // type changed).
    static Result<MultiArray> denseForm(const MultiArray& array, DataType type, MultiArray& copy) {
        // A dense float32 array for a float32 graph is returned as is, over the same memory; a
        // float64 [2, 3] array is converted into a float32 [2, 3] copy, which is reused while its
        // shape and type stay the same.
        if (array.isDense() && array.dataType() == type) return array;
        if (!copy || copy.shape() != array.shape() || copy.dataType() != type) {
            auto made = MultiArray::make(array.shape(), type);
            if (!made) return made;
            copy = std::move(*made);
        }
        if (auto s = copy.copyFrom(array); !s) return fail(s.error());
        return copy;
    }

    // The array an input slot binds: the caller's own when it is dense, else a dense copy.
    Result<MultiArray> inputArray(const PredictionRequest& request, const InputSlot& slot, MultiArray& copy) const {
        // A state keeps its array's own element type with no conversion; only a strided state is
        // copied.
        if (slot.isState) {
            auto a = request.state ? request.state->array(slot.feature) : std::nullopt;
            if (!a) return fail(mlError(MLErrorCode::featureType, fmt::format("State \"{}\" is missing", slot.feature)));
            return denseForm(*a, a->dataType(), copy);
        }
        auto v = request.inputs.featureValue(slot.feature);
        // An empty array tells predictInto the input was left out.
        if (!v) return MultiArray();
        if (auto a = v->multiArrayValue()) return denseForm(*a, slot.type, copy);
        // A single number fills a tensor of rank 0 or shape [1].
        const Shape shape = slot.rank == 0 ? Shape{} : Shape{1};
        auto a = MultiArray::make(shape, slot.type);
        if (!a) return a;
        if (auto i = v->int64Value(); i && slot.type == DataType::int64) *a->dataAs<std::int64_t>() = *i;
        else if (auto d = v->doubleValue()) a->set(0, *d);
        else return fail(mlError(MLErrorCode::featureType,
                                 fmt::format("Input \"{}\" cannot feed the graph's \"{}\"", slot.feature, slot.graph)));
        return a;
    }

    Status tensorOver(const MultiArray& array, OrtValue** value) const {
        // [2, 3] float32 is 6 × 4 = 24 bytes. The tensor borrows the array's memory, so the array
        // must stay alive until Run returns, which is why inputArrays holds the copies.
        const std::size_t bytes = static_cast<std::size_t>(array.count()) * bytesPerElement(array.dataType());
        return lib_->check(lib_->api->CreateTensorWithDataAsOrtValue(memory_, array.data(), bytes,
                                                                     array.shape().data(), array.shape().size(),
                                                                     onnxTypeOf(array.dataType()), value));
    }

    // An output ORT allocated, as an array that owns the ORT value (no copy).
    Result<MultiArray> takeOutput(const OutputSlot& slot, OrtValue*& value) const {
        // Checks that the value is a tensor of the slot's type, reads its shape, and wraps its
        // data in an array whose deleter releases the ORT value; value is set to null, so endRun
        // leaves it alone.
        const OrtApi* api = lib_->api;
        int isTensor = 0;
        if (auto s = lib_->check(api->IsTensor(value, &isTensor)); !s) return fail(runError(s.error()));
        if (!isTensor)
            return fail(mlError(MLErrorCode::generic, fmt::format("Output \"{}\" is not a tensor", slot.graph)));
        OrtHandle<OrtTensorTypeAndShapeInfo> info(api, api->ReleaseTensorTypeAndShapeInfo);
        if (auto s = lib_->check(api->GetTensorTypeAndShape(value, &info.value)); !s) return fail(runError(s.error()));
        ONNXTensorElementDataType element = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
        std::size_t rank = 0;
        if (auto s = lib_->check(api->GetTensorElementType(info.value, &element)); !s) return fail(runError(s.error()));
        if (auto s = lib_->check(api->GetDimensionsCount(info.value, &rank)); !s) return fail(runError(s.error()));
        Shape shape(rank);
        if (auto s = lib_->check(api->GetDimensions(info.value, shape.data(), rank)); !s) return fail(runError(s.error()));
        const auto type = dataTypeOf(element);
        if (!type || *type != slot.type)
            return fail(mlError(MLErrorCode::generic, fmt::format("Output \"{}\" came back with ONNX element type {}",
                                                                  slot.graph, static_cast<int>(element))));
        void* data = nullptr;
        if (auto s = lib_->check(api->GetTensorMutableData(value, &data)); !s) return fail(runError(s.error()));
        // Byte size comes from the shape, so [1, 80] float32 is 320 bytes; the strides assume a
        // dense row-major layout.
        const std::size_t bytes = static_cast<std::size_t>(elementCount(shape)) * bytesPerElement(*type);
        OrtValue* owned = std::exchange(value, nullptr);
        return MultiArray::wrap(data, bytes, shape, *type, denseStrides(shape),
                                [api, owned](void*) { api->ReleaseValue(owned); });
    }

    // Errors that did not come from ORT pass through unchanged; ORT errors are wrapped with the
    // model file name.
    Error runError(const Error& ortError) const {
        if (ortError.domain != kOnnxRuntimeErrorDomain) return ortError;
        return mlError(MLErrorCode::generic, fmt::format("ONNX Runtime could not run {}: {}", file_.filename().string(),
                                                         ortError.description))
            .withUnderlying(ortError);
    }

    std::shared_ptr<const OnnxRuntimeLibrary> lib_;
    fs::path file_;
    OrtSession* session_ = nullptr;
    OrtMemoryInfo* memory_ = nullptr;
    std::vector<InputSlot> inputs_;
    std::vector<OutputSlot> outputs_;
    std::vector<const char*> outputNames_;
    std::mutex scratchMutex_;
    std::vector<std::unique_ptr<RunScratch>> spareScratch_;
    std::optional<ModelDescription> description_;
};

}  // namespace

// A null status means success. Otherwise the code and message are copied out before the status is
// released, so the error outlives it; the code name comes from ortCodeName.
Status OnnxRuntimeLibrary::check(OrtStatus* status) const {
    if (!status) return ok();
    const OrtErrorCode code = api->GetErrorCode(status);
    std::string message = api->GetErrorMessage(status);
    api->ReleaseStatus(status);
    return fail(Error::make(kOnnxRuntimeErrorDomain, static_cast<int>(code), std::string(ortCodeName(code)),
                            std::move(message)));
}

// Tries the candidates in order and keeps the first library that opens; when none does, the error
// lists every reason, joined with "; ".
Result<std::shared_ptr<OnnxModelRuntime>> OnnxModelRuntime::open(const Environment& environment) {
    std::vector<std::string> reasons;
    for (const auto& path : onnxRuntimeLibraryCandidates(environment, executablePath())) {
        auto lib = openLibrary(path);
        if (lib) return std::make_shared<OnnxModelRuntime>(std::move(*lib));
        reasons.push_back(lib.error().description);
    }
    return fail(unavailable(fmt::format("ONNX Runtime is not available: {}", fmt::join(reasons, "; "))));
}

const std::string& OnnxModelRuntime::libraryPath() const { return library_->path; }
const std::string& OnnxModelRuntime::version() const { return library_->version; }

// Options are read and the model file chosen before a session exists, so manifest errors surface
// without calling into ORT.
Result<std::unique_ptr<ModelEngine>> OnnxModelRuntime::load(const ModelBundle& bundle,
                                                             const ModelConfiguration& configuration) {
    auto options = readOptions(bundle);
    if (!options) return fail(options.error());
    auto file = modelFile(bundle, *options);
    if (!file) return fail(file.error());
    auto engine = std::make_unique<OnnxEngine>(library_, *file);
    if (auto s = engine->open(bundle, configuration, *options); !s) return fail(s.error());
    return std::unique_ptr<ModelEngine>(std::move(engine));
}

// Registers nothing, and returns the error, when no library opens.
Status registerOnnxRuntime(RuntimeRegistry& registry, const Environment& environment) {
    auto runtime = OnnxModelRuntime::open(environment);
    if (!runtime) return fail(runtime.error());
    registry.add(std::move(*runtime));
    return ok();
}

}  // namespace platform::ml
