// Loading the Magpie constants bundle (eight 2024×768 half tables and five
// 110×768 half tables, memory-mapped from files in the page cache) against a
// memcpy of the same payload bytes followed by the accel layer's bulk
// half-to-float conversion into fresh tables, in the same run.

#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <unistd.h>
#include <vector>

#include "Auralith/tts/magpie/MagpieConstantsLoader.h"
#include "Auralith/tts/magpie/NpyTestFiles.h"
#include "bench/BenchMain.h"
#include "platform/accel/Half.h"

namespace {

namespace fs = std::filesystem;
using namespace auralith;

// A header padded so the payload starts 64-byte aligned, as NumPy writes it.
std::string alignedHalfTable(std::int64_t rows, std::int64_t columns, const std::string& payload) {
    std::string header = npytest::headerFor("<f2", npytest::shapeText(rows, columns));
    header.pop_back();
    while ((10 + header.size() + 1) % 64 != 0) header += ' ';
    return npytest::npyBytes(header + "\n", payload);
}

struct ConstantsFolder {
    fs::path folder;
    std::vector<std::string> payloads;  // the same bytes the files carry after their headers

    ConstantsFolder() {
        folder = fs::temp_directory_path() / ("magpie_bench_" + std::to_string(::getpid()));
        fs::create_directories(folder);
        npytest::writeFile(folder / "constants.json", "{}");
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> value(-2.0f, 2.0f);
        const auto write = [&](const std::string& name, std::int64_t rows) {
            std::vector<platform::accel::Half> halves(static_cast<std::size_t>(rows * 768));
            for (auto& h : halves) h = platform::accel::floatToHalf(value(rng));
            payloads.push_back(npytest::payloadOf(halves));
            npytest::writeFile(folder / name, alignedHalfTable(rows, 768, payloads.back()));
        };
        for (int i = 0; i < 5; ++i) write(MagpieConstants::Files::speakerEmbedding(i), 110);
        for (int c = 0; c < 8; ++c) write(MagpieConstants::Files::audioEmbedding(c), 2024);
    }
    ~ConstantsFolder() {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
};

ConstantsFolder& constants() {
    static ConstantsFolder instance;
    return instance;
}

void BM_LoadMagpieConstants(benchmark::State& state) {
    const auto& folder = constants().folder;
    for (auto _ : state) {
        auto bundle = MagpieConstantsLoader::load(folder);
        if (!bundle) {
            state.SkipWithError(bundle.error().description.c_str());
            return;
        }
        benchmark::DoNotOptimize(bundle->audioEmbeddings.back().data());
    }
}
BENCHMARK(BM_LoadMagpieConstants)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CopyAndWidenHalves(benchmark::State& state) {
    const auto& payloads = constants().payloads;
    for (auto _ : state) {
        std::vector<std::vector<float>> tables;
        for (const auto& payload : payloads) {
            std::vector<platform::accel::Half> halves(payload.size() / 2);
            std::memcpy(halves.data(), payload.data(), payload.size());
            std::vector<float> table(halves.size());
            platform::accel::convertHalfToFloat(halves, table);
            tables.push_back(std::move(table));
        }
        benchmark::DoNotOptimize(tables.back().data());
    }
}
BENCHMARK(BM_CopyAndWidenHalves)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

PARLOWEN_RATIO_TARGET("BM_LoadMagpieConstants/real_time", "BM_CopyAndWidenHalves/real_time", 1.5);
