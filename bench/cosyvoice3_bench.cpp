// CosyVoice3 front end: byte-level BPE encoding of 100 kB of mixed Chinese
// and English against only the pre-tokenising pattern over the same text (the
// merges may cost at most three times the pattern scan on top of it), and
// asFloat32 of a 100 MB F32 tensor from the mapped file against a plain
// memcpy of the same bytes into a fresh buffer (at most 1.5 times).

#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Auralith/foundation/AudioSampleSource.h"
#include "Auralith/tts/cosyvoice3/Qwen2BpeTokenizer.h"
#include "Auralith/tts/cosyvoice3/SafetensorsFile.h"
#include "bench/BenchMain.h"
#include "bench/TempFolder.h"
#include "platform/text/Unicode.h"

namespace {

using namespace auralith;

const char* const kWords[] = {"the",   "voice", "model", "speech", "token",  "prompt", "audio", "text",
                              "river", "town",  "water", "people", "sample", "window", "flow",  "quality"};

std::string byteForm(std::string_view text) {
    std::string out;
    for (const char c : text) out += Qwen2BpeTokenizer::byteAlphabet(static_cast<std::uint8_t>(c));
    return out;
}

std::vector<std::string> ideographs() {
    std::vector<std::string> out;
    for (char32_t c = 0x4E00; out.size() < 400; c += 47) {
        std::string s;
        platform::text::appendUtf8(s, c);
        out.push_back(s);
    }
    return out;
}

// Every byte, every ideograph used (two merges each) and the English words
// with and without a leading space (a chain of merges each), as a trained
// vocabulary would have them.
const Qwen2BpeTokenizer& tokenizer() {
    static const std::shared_ptr<const Qwen2BpeTokenizer> made = [] {
        Qwen2BpeTokenizer::TextMap<std::int32_t> vocab;
        std::vector<std::pair<std::string, std::string>> merges;
        std::int32_t next = 0;
        auto add = [&](const std::string& token) {
            if (!vocab.contains(token)) vocab[token] = next++;
        };
        for (int b = 0; b < 256; ++b) add(Qwen2BpeTokenizer::byteAlphabet(static_cast<std::uint8_t>(b)));
        auto chain = [&](const std::string& text) {
            const std::string form = byteForm(text);
            const auto bounds = platform::text::graphemeBoundaries(form);
            std::string prefix = form.substr(0, bounds[1]);
            for (std::size_t i = 1; i + 1 < bounds.size(); ++i) {
                const std::string piece = form.substr(bounds[i], bounds[i + 1] - bounds[i]);
                merges.emplace_back(prefix, piece);
                prefix += piece;
                add(prefix);
            }
        };
        for (const auto& c : ideographs()) chain(c);
        for (const char* w : kWords) {
            chain(w);
            chain(std::string(" ") + w);
        }
        return *Qwen2BpeTokenizer::create(std::move(vocab), merges, {{"<|endofprompt|>", 151646}});
    }();
    return *made;
}

const std::string& mixedText() {
    static const std::string text = [] {
        std::mt19937 rng(7);
        const auto chars = ideographs();
        std::string out;
        while (out.size() < 100 * 1024) {
            if (rng() % 2) {
                const int n = 8 + static_cast<int>(rng() % 20);
                for (int i = 0; i < n; ++i) out += chars[rng() % chars.size()];
                out += rng() % 3 ? "\uFF0C" : "\u3002";
            } else {
                const int n = 4 + static_cast<int>(rng() % 10);
                for (int i = 0; i < n; ++i) out += std::string(i ? " " : "") + kWords[rng() % std::size(kWords)];
                out += rng() % 4 ? ", " : ". 2024! ";
            }
        }
        return out;
    }();
    return text;
}

void BM_Qwen2BpeEncode(benchmark::State& state) {
    const auto& t = tokenizer();
    for (auto _ : state) benchmark::DoNotOptimize(t.encode(mixedText()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * mixedText().size()));
}
BENCHMARK(BM_Qwen2BpeEncode)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Qwen2PretokenizeOnly(benchmark::State& state) {
    const auto& t = tokenizer();
    for (auto _ : state) benchmark::DoNotOptimize(t.pretokenize(mixedText()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * mixedText().size()));
}
BENCHMARK(BM_Qwen2PretokenizeOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

PARLOWEN_RATIO_TARGET("BM_Qwen2BpeEncode/real_time", "BM_Qwen2PretokenizeOnly/real_time", 4.0);

constexpr std::size_t kTensorBytes = 100u * 1000 * 1000;

const std::filesystem::path& tensorFile() {
    static const std::filesystem::path path = [] {
        const auto file = bench::tempFolder("cosyvoice3-bench") / "table.safetensors";
        // Padded with blanks to a multiple of 8, as writers of the format do.
        std::string header = R"({"table":{"dtype":"F32","shape":[25000000],"data_offsets":[0,100000000]}})";
        header.resize((header.size() + 7) / 8 * 8, ' ');
        std::ofstream out(file, std::ios::binary);
        std::uint8_t length[8] = {};
        for (int i = 0; i < 8; ++i) length[i] = static_cast<std::uint8_t>(header.size() >> (8 * i));
        out.write(reinterpret_cast<const char*>(length), 8);
        out << header;
        std::vector<float> values(kTensorBytes / 4);
        for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i % 1000) * 0.25f;
        out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(kTensorBytes));
        return file;
    }();
    return path;
}

void BM_SafetensorsAsFloat32(benchmark::State& state) {
    const auto file = SafetensorsFile::open(tensorFile());
    if (!file) {
        state.SkipWithError(file.error().description.c_str());
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(file->asFloat32("table"));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTensorBytes));
}
BENCHMARK(BM_SafetensorsAsFloat32)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_MemcpyFromMapping(benchmark::State& state) {
    const auto mapped = MappedFile::map(tensorFile());
    if (!mapped) {
        state.SkipWithError(mapped.error().description.c_str());
        return;
    }
    const std::byte* source = (*mapped)->data() + ((*mapped)->size() - kTensorBytes);
    for (auto _ : state) {
        std::unique_ptr<float[]> destination(new float[kTensorBytes / 4]);
        std::memcpy(destination.get(), source, kTensorBytes);
        benchmark::DoNotOptimize(destination.get());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTensorBytes));
}
BENCHMARK(BM_MemcpyFromMapping)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

PARLOWEN_RATIO_TARGET("BM_SafetensorsAsFloat32/min_time:2.000/real_time", "BM_MemcpyFromMapping/min_time:2.000/real_time",
                      1.5);

}  // namespace
