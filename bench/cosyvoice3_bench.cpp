// CosyVoice3 front end: byte-level BPE encoding of 100 kB of mixed Chinese
// and English against only the pre-tokenising pattern over the same text (the
// merges may cost at most three times the pattern scan on top of it), and
// asFloat32 of a 100 MB F32 tensor from the mapped file against a plain
// memcpy of the same bytes into a fresh buffer (at most 1.5 times); the
// prompt mel of 30 s of 24 kHz audio against the 1,500 transforms of 1920
// points it runs, alone (at most 1.5 times); and the resident memory that
// opening a full-size text embedding table and assembling 256 prefill rows
// adds, against the bytes of the file pages those rows lie in (at most 1.2
// times).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <numbers>
#include <set>
#include <random>
#include <string>
#include <vector>

#include <malloc.h>
#include <unistd.h>

#include "Auralith/foundation/AudioSampleSource.h"
#include "Auralith/tts/cosyvoice3/CosyVoice3PromptMel.h"
#include "Auralith/tts/cosyvoice3/CosyVoice3TestFiles.h"
#include "Auralith/tts/cosyvoice3/CosyVoice3TextEmbeddings.h"
#include "Auralith/tts/cosyvoice3/Qwen2BpeTokenizer.h"
#include "Auralith/tts/cosyvoice3/SafetensorsFile.h"
#include "bench/BenchMain.h"
#include "bench/ProcessMemory.h"
#include "bench/TempFolder.h"
#include "platform/accel/Fft.h"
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

constexpr std::size_t kPromptSamples = 30 * 24000;

const std::vector<float>& promptAudio() {
    static const std::vector<float> audio = [] {
        std::mt19937 rng(11);
        std::normal_distribution<float> noise(0, 0.05f);
        std::vector<float> out(kPromptSamples);
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = 0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * 220 * static_cast<double>(i) / 24000)) +
                     noise(rng);
        return out;
    }();
    return audio;
}

void BM_PromptMel30s(benchmark::State& state) {
    CosyVoice3PromptMel mel;
    const auto& audio = promptAudio();
    for (auto _ : state) {
        auto result = mel.compute(audio);
        if (!result || result->frames != 1500) {
            state.SkipWithError("prompt mel failed");
            return;
        }
        benchmark::DoNotOptimize(result->mel.data());
    }
}
BENCHMARK(BM_PromptMel30s)->Unit(benchmark::kMillisecond)->UseRealTime();

// The transforms alone: the same 1500 frames of 1920 points, windowed
// beforehand, in the same complex layout.
void BM_ComplexFft1500x1920(benchmark::State& state) {
    const auto fft = platform::accel::ComplexFft::make(1920);
    if (!fft) {
        state.SkipWithError("no transform of 1920 points");
        return;
    }
    std::vector<std::complex<float>> frames(1500 * 1920);
    for (std::size_t i = 0; i < frames.size(); ++i) frames[i] = {promptAudio()[i % kPromptSamples], 0.0f};
    std::vector<std::complex<float>> spectrum(1920);
    for (auto _ : state) {
        for (std::size_t t = 0; t < 1500; ++t) {
            fft->forward(std::span(frames).subspan(t * 1920, 1920), spectrum);
            benchmark::DoNotOptimize(spectrum.data());
        }
    }
}
BENCHMARK(BM_ComplexFft1500x1920)->Unit(benchmark::kMillisecond)->UseRealTime();

PARLOWEN_RATIO_TARGET("BM_PromptMel30s/real_time", "BM_ComplexFft1500x1920/real_time", 1.5);

// A runtime embeddings file of the real size (151,647 text rows, 543 MB, and
// 6761 speech rows), written sparsely: only the rows the benchmark reads hold
// data, the rest are holes that take no disk space.
constexpr std::int64_t kTextRows = 151647;
constexpr std::int64_t kSpeechRows = 6761;
constexpr std::int64_t kRowBytes = 896 * 4;

struct EmbeddingTableFile {
    std::filesystem::path path;
    std::int64_t speechStart = 0;
    std::int64_t textStart = 0;
    std::vector<std::int32_t> textIds;  // 254 of them, spread over the table
};

const EmbeddingTableFile& embeddingTableFile() {
    static const EmbeddingTableFile made = [] {
        EmbeddingTableFile f;
        f.path = bench::tempFolder("cosyvoice3-bench") / "embeddings-runtime-fp32.safetensors";
        const std::string header =
            R"({"speech_embedding":{"dtype":"F32","shape":[6761,896],"data_offsets":[0,)" +
            std::to_string(kSpeechRows * kRowBytes) + R"(]},"text_embedding":{"dtype":"F32","shape":[151647,896],)" +
            R"("data_offsets":[)" + std::to_string(kSpeechRows * kRowBytes) + "," +
            std::to_string((kSpeechRows + kTextRows) * kRowBytes) + "]}}";
        f.speechStart = 8 + static_cast<std::int64_t>(header.size());
        f.textStart = f.speechStart + kSpeechRows * kRowBytes;
        std::mt19937 rng(5);
        for (int i = 0; i < 254; ++i) f.textIds.push_back(static_cast<std::int32_t>(rng() % kTextRows));

        std::ofstream out(f.path, std::ios::binary);
        std::uint8_t length[8] = {};
        for (int i = 0; i < 8; ++i) length[i] = static_cast<std::uint8_t>(header.size() >> (8 * i));
        out.write(reinterpret_cast<const char*>(length), 8);
        out << header;
        std::vector<float> row(896);
        const auto writeRow = [&](std::int64_t position, std::int64_t id) {
            for (int i = 0; i < 896; ++i) row[static_cast<std::size_t>(i)] = static_cast<float>(id) + i * 1e-3f;
            out.seekp(position);
            out.write(reinterpret_cast<const char*>(row.data()), kRowBytes);
        };
        for (const std::int64_t id : {6561, 6563}) writeRow(f.speechStart + id * kRowBytes, id);
        for (const std::int32_t id : f.textIds) writeRow(f.textStart + id * kRowBytes, id);
        out.close();
        std::filesystem::resize_file(f.path, static_cast<std::uintmax_t>(f.textStart + kTextRows * kRowBytes));
        return f;
    }();
    return made;
}

// The distinct file pages that the rows read lie in.
std::int64_t rowPageBytes(const EmbeddingTableFile& f) {
    const std::int64_t page = ::sysconf(_SC_PAGESIZE);
    std::set<std::int64_t> pages;
    const auto add = [&](std::int64_t start) {
        for (std::int64_t p = start / page; p <= (start + kRowBytes - 1) / page; ++p) pages.insert(p);
    };
    for (const std::int64_t id : {6561, 6563}) add(f.speechStart + id * kRowBytes);
    for (const std::int32_t id : f.textIds) add(f.textStart + std::int64_t{id} * kRowBytes);
    return static_cast<std::int64_t>(pages.size()) * page;
}

// Resident growth of one open and one assembly, measured while the table is
// still open and after the assembled rows (whose size the result fixes) are
// gone, reported as time: 1 s per GB.
void BM_TextTableResidentGrowth(benchmark::State& state) {
    const auto& f = embeddingTableFile();
    // A fixed threshold keeps large blocks (the assembled rows) out of the
    // heap, so that freeing them returns their pages at once; glibc would
    // otherwise raise it after the first free and keep the next ones.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    {
        // Once before measuring, so that first-use allocations are in place.
        auto warm = CosyVoice3TextEmbeddings::load(f.path);
        if (warm) benchmark::DoNotOptimize((*warm)->buildLmInputEmbeds(f.textIds, {}, 6561, 6563));
    }
    for (auto _ : state) {
        const std::int64_t before = bench::statusKilobytes("VmRSS:");
        auto embeddings = CosyVoice3TextEmbeddings::load(f.path);
        if (!embeddings) {
            state.SkipWithError(embeddings.error().description.c_str());
            return;
        }
        {
            auto rows = (*embeddings)->buildLmInputEmbeds(f.textIds, {}, 6561, 6563);
            if (!rows || rows->t != 256) {
                state.SkipWithError("assembly failed");
                return;
            }
            benchmark::DoNotOptimize(rows->array.data());
        }

        const std::int64_t after = bench::statusKilobytes("VmRSS:");
        const double growth = static_cast<double>((after - before) * 1024);
        state.counters["growth_kB"] = growth / 1024;
        state.SetIterationTime(std::max(growth, 0.0) / 1e9);
    }
}
BENCHMARK(BM_TextTableResidentGrowth)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

// The baseline: the bytes of the pages those rows lie in, as time the same way.
void BM_PagesOfTheRows(benchmark::State& state) {
    const std::int64_t bytes = rowPageBytes(embeddingTableFile());
    for (auto _ : state) {
        state.counters["pages_kB"] = static_cast<double>(bytes) / 1024;
        state.SetIterationTime(static_cast<double>(bytes) / 1e9);
    }
}
BENCHMARK(BM_PagesOfTheRows)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

PARLOWEN_RATIO_TARGET("BM_TextTableResidentGrowth/iterations:3/manual_time", "BM_PagesOfTheRows/iterations:3/manual_time",
                      1.2);

}  // namespace
