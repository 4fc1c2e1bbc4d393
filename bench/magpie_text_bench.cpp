// Magpie text front: chunking 20 kB of prose and turning every chunk into
// padded token ids, against chunking the same text alone, in the same run.
// English goes through the phoneme tokenizer (a dictionary of its words),
// Mandarin through the pinyin tokenizer (phrase and character dictionaries).
// The tokenizers are loaded once, outside the timed loop, as the front keeps them.

#include <benchmark/benchmark.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "Auralith/tts/magpie/MagpieChunker.h"
#include "Auralith/tts/magpie/MagpieTokenizer.h"
#include "bench/BenchMain.h"
#include "bench/TempFolder.h"

namespace {

using namespace auralith;

// Id 3 is assigned by neither token map below. The English map uses 4–6 and 10 upward; the
// Mandarin map uses 1, 2, 4–7 and 10 upward.
constexpr std::int32_t kEos = 3;

// Every file lands in the folder that frontEnd() loads its tokenizers from.
void writeFile(const std::string& name, const std::string& text) {
    std::ofstream(bench::tempFolder("magpie-text-bench") / name, std::ios::binary) << text;
}

// Quotes without escaping. None of the words, letters or marks written here contains a quote or a
// backslash.
std::string jsonText(const std::string& s) { return "\"" + s + "\""; }

// Both the dictionary and the corpus draw only from these lower-case words, so every English word
// has a dictionary entry.
const char* const kEnglishWords[] = {"the",   "river", "market", "council", "report", "water",  "people",
                                     "years", "first", "summer", "bridge",  "station", "history", "garden",
                                     "island", "coast", "forest", "valley", "signal", "planet",  "reader"};

struct Corpus {
    std::string english;
    std::string mandarin;
};

// Writes the tokenizer files and builds both texts once.
const Corpus& corpus() {
    static const Corpus made = [] {
        Corpus c;
        std::mt19937 rng(42);
        // English: a dictionary of upper-cased words to letter "phonemes", and a map of letters and marks.
        std::string dict = "{", map = "{";
        int id = 10;
        // Letters a to z get ids 10 to 35; space, comma and period get 4, 5 and 6.
        for (char ch = 'a'; ch <= 'z'; ++ch) map += jsonText(std::string(1, ch)) + ":" + std::to_string(id++) + ",";
        map += R"(" ":4,",":5,".":6})";
        for (const char* w : kEnglishWords) {
            std::string upper, phonemes;
            for (const char* p = w; *p; ++p) {
                upper += static_cast<char>(*p - 'a' + 'A');
                // Each word's phonemes are its own letters. For example, "the" is stored as "THE":
                // ["t","h","e"].
                phonemes += (phonemes.empty() ? "" : ",") + jsonText(std::string(1, *p));
            }
            // A comma goes before every entry except the first, since a dict that holds only "{"
            // has size 1.
            dict += (dict.size() > 1 ? "," : "") + jsonText(upper) + ":[" + phonemes + "]";
        }
        dict += "}";
        writeFile("english_phoneme_token2id.json", map);
        writeFile("english_phoneme_phoneme_dict.json", dict);
        std::uniform_int_distribution<std::size_t> word(0, std::size(kEnglishWords) - 1);
        std::uniform_int_distribution<int> length(6, 18);
        // Sentences of 6 to 18 words are added until the text reaches 20,000 bytes. The first word
        // is capitalized, and a comma goes before word n/2, e.g. before the fourth word when n is
        // 7.
        while (c.english.size() < 20000) {
            int n = length(rng);
            std::string sentence;
            for (int i = 0; i < n; ++i) {
                std::string w = kEnglishWords[word(rng)];
                if (i == 0) w[0] = static_cast<char>(w[0] - 'a' + 'A');
                sentence += (i ? (i == n / 2 ? ", " : " ") : "") + w;
            }
            c.english += sentence + ". ";
        }

        // Mandarin: characters with syllables, a few two-character phrases.
        const std::vector<std::pair<std::string, std::string>> chars{
            {"中", "zhong"}, {"国", "guo"}, {"人", "ren"}, {"大", "da"}, {"学", "xue"}, {"生", "sheng"},
            {"天", "tian"},  {"下", "xia"}, {"水", "shui"}, {"山", "shan"}, {"日", "ri"}, {"月", "yue"}};
        // The Mandarin map starts with the two punctuation marks and the four tone marks. Syllable
        // parts are numbered from 10.
        std::string charDict = "{", pinyin = "{", zhMap = R"({"，":1,"。":2,"#1":4,"#2":5,"#3":6,"#4":7)";
        int zid = 10;
        for (std::size_t i = 0; i < chars.size(); ++i) {
            const auto& [ch, syl] = chars[i];
            // Tones cycle 1 to 4 by index: 中 zhong1, 国 guo2, 人 ren3, 大 da4, 学 xue1.
            const std::string tone = std::to_string(i % 4 + 1);
            charDict += (i ? "," : "") + jsonText(ch) + ":[" + jsonText(syl + tone) + "]";
            // Each syllable splits into its first letter and the rest, e.g. zhong into "z" and
            // "hong".
            pinyin += (i ? "," : "") + jsonText(syl) + ":[" + jsonText(syl.substr(0, 1)) + "," + jsonText(syl.substr(1)) + "]";
            // Each part gets an id only the first time its quoted form appears in the map, so
            // repeated parts such as "s" from shui and shan are not given a second id.
            for (const auto& part : {syl.substr(0, 1), syl.substr(1)})
                if (zhMap.find(jsonText(part)) == std::string::npos) zhMap += "," + jsonText(part) + ":" + std::to_string(zid++);
        }
        writeFile("mandarin_pypinyin_char_dict.json", charDict + "}");
        writeFile("mandarin_pypinyin_phrase_dict.json",
                  R"({"中国":["zhong1","guo2"],"大学":["da4","xue2"],"天下":["tian1","xia4"],"山水日月":["shan1","shui3","ri4","yue4"]})");
        writeFile("mandarin_phoneme_pinyin_dict.json", pinyin + "}");
        writeFile("mandarin_phoneme_tone_dict.json", R"({"1":"#1","2":"#2","3":"#3","4":"#4"})");
        writeFile("mandarin_phoneme_ascii_letter_dict.json", "{}");
        writeFile("mandarin_phoneme_token2id.json", zhMap + "}");
        std::uniform_int_distribution<std::size_t> pick(0, chars.size() - 1);
        std::uniform_int_distribution<int> clause(4, 12);
        // Pairs of 4-to-12-character clauses, ended by a comma and a full stop, are added until
        // the text reaches 20,000 bytes. Each of these characters is 3 bytes in UTF-8.
        while (c.mandarin.size() < 20000) {
            for (int part = 0; part < 2; ++part) {
                for (int i = clause(rng); i > 0; --i) c.mandarin += chars[pick(rng)].first;
                c.mandarin += part == 0 ? "，" : "。";
            }
        }
        return c;
    }();
    return made;
}

MagpieTokenizer& frontEnd() {
    // Static, so the dictionary files are read once per process. This relies on corpus() having
    // written them first.
    static MagpieTokenizer tokenizer(bench::tempFolder("magpie-text-bench"), kEos);
    return tokenizer;
}

void chunkOnly(benchmark::State& state, const std::string& text, MagpieLanguage language) {
    for (auto _ : state) benchmark::DoNotOptimize(MagpieChunker::chunk(text, language).size());
}

void chunkAndTokenize(benchmark::State& state, const std::string& text, MagpieLanguage language) {
    // Loads the language's tokenizer before timing, so the first load falls outside the loop. On
    // failure the benchmark is skipped.
    if (auto loaded = frontEnd().tokenizer(language); !loaded) {
        state.SkipWithError(loaded.error().description.c_str());
        return;
    }
    const MagpieSynthesisOptions options;
    for (auto _ : state) {
        std::int64_t total = 0;
        // Chunking is repeated inside the loop, so chunkOnly on the same text is a matching
        // baseline.
        for (const auto& chunk : MagpieChunker::chunk(text, language)) {
            auto ids = frontEnd().tokenize(chunk.text, language, options);
            if (!ids) {
                state.SkipWithError(ids.error().description.c_str());
                return;
            }
            // The running sum keeps every tokenize result in use.
            total += ids->realLength;
        }
        benchmark::DoNotOptimize(total);
    }
}

void BM_ChunkEnglish(benchmark::State& s) { chunkOnly(s, corpus().english, MagpieLanguage::english); }
void BM_ChunkAndTokenizeEnglish(benchmark::State& s) {
    chunkAndTokenize(s, corpus().english, MagpieLanguage::english);
}
void BM_ChunkMandarin(benchmark::State& s) { chunkOnly(s, corpus().mandarin, MagpieLanguage::mandarin); }
void BM_ChunkAndTokenizeMandarin(benchmark::State& s) {
    chunkAndTokenize(s, corpus().mandarin, MagpieLanguage::mandarin);
}
BENCHMARK(BM_ChunkEnglish)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ChunkAndTokenizeEnglish)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ChunkMandarin)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ChunkAndTokenizeMandarin)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// A target of 3.0 lets tokenizing every chunk cost at most twice as much as chunking the same
// text.
PARLOWEN_RATIO_TARGET("BM_ChunkAndTokenizeEnglish/real_time", "BM_ChunkEnglish/real_time", 3.0);
PARLOWEN_RATIO_TARGET("BM_ChunkAndTokenizeMandarin/real_time", "BM_ChunkMandarin/real_time", 3.0);
