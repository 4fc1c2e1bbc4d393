// What the first dictation after the on-device model was let go waits for:
// loading Parakeet TDT 0.6B v2 as it is published (an 8-bit encoder of
// 652,184,014 bytes, a decoder-joint of 8,998,286, the vocabulary), the way
// dictation loads it (OnDeviceSpeechModel::load: both graphs on ONNX Runtime
// from the model's folder, the encoder with its threads, the set checked
// against the published interface).
//
// The files are stand-ins with the published interface whose encoder carries
// pseudo-random 8-bit weights in the shapes of the real encoder's layers,
// quantised as the export is (DynamicQuantizeLinear, MatMulInteger): each
// feed-forward module 1024 x 4096 and 4096 x 1024, the attention module five
// 1024 x 1024 projections, the convolution module 1024 x 2048 and 1024 x 1024
// pointwise weights; 25.2 MB a layer, 24 layers and the rest in the real one.
// Benchmark data stays under 50 MB, so the benchmark loads stand-ins of 1, 4
// and 7 modules (8.4, 25.2 and 41.9 MB; each written, loaded and deleted
// before the next), fits time = fixed + per-byte x bytes, and reports that
// line at the published files' size (BM_PublishedModelLoad: its manual time
// is the projection; counters give each measured load, the fixed part, the
// seconds per GB and how far the middle load lies off the line through the
// outer two, which the projection relies on). The files are read from the
// page cache, as for every load after the first since the machine started; a
// first load also reads 661 MB from disk (about 1.3 s at 500 MB/s).
//
// Budget: 5 s (about 1 s measured: 0.6 to 1.4 s on a loaded 8-core machine).
// A dictation that ends while the model loads waits for it (up to 90 s, the
// panel saying it loads); a load of seconds is what users of on-device
// dictation accept once after a long pause, not one of tens. The stand-ins
// have the real encoder's quantised products but not its other operators
// (normalisations, convolutions, attention), so the real graph's load adds
// their share on top.
//
// Brief mode loads stand-ins of 1 and 2 modules once each. A first load,
// not counted, starts ONNX Runtime up.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "Auralith/foundation/testing/PublishedModelGraphs.h"
#include "Parlowen/dictation/OnDeviceSpeechModel.h"
#include "bench/BenchMain.h"
#include "bench/TempFolder.h"
#include "platform/http/CurlHttpClient.h"
#include "platform/ml/OnnxModelWriter.h"
#include "platform/runtime/ManualExecutor.h"

namespace {

using namespace platform::ml;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kModelId = "parakeet-tdt-0.6b-v2-int8";
constexpr double kPublishedBytes = 652'184'014.0 + 8'998'286.0 + 9'384.0;

bool brief() { return std::getenv("PARLOWEN_BENCH_BRIEF") != nullptr; }

// Pseudo-random bytes, as quantised weights look.
std::vector<std::uint8_t> noise(std::size_t count, std::uint32_t seed) {
    std::vector<std::uint8_t> bytes(count);
    for (auto& b : bytes) {
        seed = seed * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(seed >> 24);
    }
    return bytes;
}

// Appends one dynamically quantised product of the real encoder's kind,
// `in` [.., rows] x int8 [rows, cols] -> `out` [.., cols].
void quantisedProduct(OnnxGraph& g, const std::string& in, const std::string& out, std::int64_t rows,
                      std::int64_t cols, int& serial) {
    const std::string n = "q" + std::to_string(serial++);
    g.initializers.push_back({n + "_w", DataType::int8, {rows, cols},
                              noise(static_cast<std::size_t>(rows * cols), static_cast<std::uint32_t>(serial))});
    g.initializers.push_back({n + "_wzp", DataType::int8, {}, {0}});
    g.initializers.push_back(floatInitializer(n + "_ws", {}, {0.002f}));
    g.nodes.push_back({"DynamicQuantizeLinear", {in}, {n + "_a", n + "_as", n + "_azp"}, {}});
    g.nodes.push_back({"MatMulInteger", {n + "_a", n + "_w", n + "_azp", n + "_wzp"}, {n + "_i"}, {}});
    g.nodes.push_back({"Cast", {n + "_i"}, {n + "_f"}, {{"to", 1, {}, nullptr}}});
    g.nodes.push_back({"Mul", {n + "_as", n + "_ws"}, {n + "_s"}, {}});
    g.nodes.push_back({"Mul", {n + "_f", n + "_s"}, {out}, {}});
}

// The stand-in encoder: the published interface, and `modules` of the real
// layers' weights (feed-forward, attention, convolution, feed-forward, ...)
// on its hidden frames.
OnnxGraph encoderWithModules(int modules) {
    OnnxGraph g = auralith::standin::parakeetEncoder();
    for (auto& node : g.nodes)
        for (auto& output : node.outputs)
            if (output == "outputs") output = "standin_outputs";
    g.nodes.push_back({"Transpose", {"standin_outputs"}, {"h0"}, {{"perm", std::nullopt, {0, 2, 1}}}});
    int serial = 0;
    std::string h = "h0";
    auto next = [&] { return "h" + std::to_string(serial + 1000); };
    for (int m = 0; m < modules; ++m) {
        switch (m % 4) {
            case 0:
            case 3: {  // feed-forward
                const std::string up = next();
                quantisedProduct(g, h, up, 1024, 4096, serial);
                const std::string relu = up + "_r";
                g.nodes.push_back({"Relu", {up}, {relu}, {}});
                h = next();
                quantisedProduct(g, relu, h, 4096, 1024, serial);
                break;
            }
            case 1:  // attention: query, key, value, output and position projections
                for (int p = 0; p < 5; ++p) {
                    const std::string out = next();
                    quantisedProduct(g, h, out, 1024, 1024, serial);
                    h = out;
                }
                break;
            case 2: {  // convolution's pointwise weights around a gated linear unit
                const std::string wide = next();
                quantisedProduct(g, h, wide, 1024, 2048, serial);
                g.initializers.push_back(int64Initializer(wide + "_halves", {2}, {1024, 1024}));
                g.nodes.push_back({"Split", {wide, wide + "_halves"}, {wide + "_a", wide + "_b"}, {{"axis", -1, {}, nullptr}}});
                g.nodes.push_back({"Sigmoid", {wide + "_b"}, {wide + "_g"}, {}});
                g.nodes.push_back({"Mul", {wide + "_a", wide + "_g"}, {wide + "_glu"}, {}});
                h = next();
                quantisedProduct(g, wide + "_glu", h, 1024, 1024, serial);
                break;
            }
        }
    }
    g.nodes.push_back({"Transpose", {h}, {"hidden"}, {{"perm", std::nullopt, {0, 2, 1}}}});
    g.nodes.push_back({"Add", {"standin_outputs", "hidden"}, {"outputs"}, {}});
    return g;
}

struct Load {
    double bytes = 0;
    double seconds = 0;
};

// Writes the stand-ins with `modules` into a fresh models folder, loads them
// `times` times as dictation does (the fastest counts: a busy machine only
// adds) and deletes them.
platform::Result<Load> measure(int modules, int times) {
    const fs::path root = bench::tempFolder("parlowen-parakeet-load") / std::to_string(modules);
    const auto* row = auralith::findPublishedModel(kModelId);
    if (!row) return platform::fail(platform::Error::make("bench", 1, "catalogue", "no catalogue row"));
    auto contents = auralith::standin::files(*row);
    for (const auto& file : row->files)
        if (file.role == auralith::PublishedFileRole::encoder) contents[file.path] = onnxModelBytes(encoderWithModules(modules));
    const auto model = auralith::standin::withFiles(*row, contents);
    platform::CurlHttpClient http;
    platform::ManualExecutor ex;
    auralith::PublishedModelService service(
        http, ex, platform::Environment({{"HOME", root.string()}, {"XDG_DATA_HOME", (root / "data").string()}}));
    Load load;
    for (const auto& [path, bytes] : contents) {
        const fs::path file = service.store.folder(model) / path;
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        load.bytes += static_cast<double>(bytes.size());
    }
    contents.clear();
    parlowen::OnDeviceSpeechModel onDevice(service, model, ex, ex);
    load.seconds = 1e9;
    for (int i = 0; i < times; ++i) {
        const auto began = Clock::now();
        auto loaded = onDevice.load();
        const double took = std::chrono::duration<double>(Clock::now() - began).count();
        if (!loaded) return platform::fail(loaded.error());
        load.seconds = std::min(load.seconds, took);
    }
    std::error_code ec;
    fs::remove_all(root, ec);
    return load;
}

void BM_PublishedModelLoad(benchmark::State& state) {
    const std::vector<int> modules = brief() ? std::vector<int>{1, 2} : std::vector<int>{1, 4, 7};
    const int times = brief() ? 1 : 5;
    // The runtime's own start-up (the library, its threads) comes once per
    // program, before any model: not a load's.
    if (auto first = measure(modules.front(), 1); !first) {
        state.SkipWithError(first.error().description.c_str());
        return;
    }
    for (auto _ : state) {
        std::vector<Load> loads;
        for (int m : modules) {
            auto load = measure(m, times);
            if (!load) {
                state.SkipWithError(load.error().description.c_str());
                return;
            }
            loads.push_back(*load);
            state.counters["load_" + std::to_string(static_cast<int>(load->bytes / 1e6)) + "MB_s"] = load->seconds;
        }
        // The line through the outer loads, and the middle one against it.
        const Load& a = loads.front();
        const Load& b = loads.back();
        const double perByte = (b.seconds - a.seconds) / (b.bytes - a.bytes);
        const double fixed = a.seconds - perByte * a.bytes;
        if (loads.size() > 2) {
            const Load& mid = loads[1];
            state.counters["middle_off_line"] = (mid.seconds - (fixed + perByte * mid.bytes)) / mid.seconds;
        }
        // (Two small loads in brief mode can put the line below the larger one.)
        const double projected = std::max(fixed + perByte * kPublishedBytes, b.seconds);
        state.counters["fixed_s"] = fixed;
        state.counters["s_per_GB"] = perByte * 1e9;
        state.counters["projected_s"] = projected;
        state.SetIterationTime(projected);
    }
}
BENCHMARK(BM_PublishedModelLoad)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

PARLOWEN_BUDGET("BM_PublishedModelLoad/iterations:1/manual_time", 5.0);
