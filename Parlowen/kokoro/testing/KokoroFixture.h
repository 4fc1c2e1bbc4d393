/*
 * Builds a test harness for KokoroPhonemizer. The constructor writes two JSON lexicons into a
 * temporary folder. The locator and reader closures resolve resource names inside that folder and
 * count each read. make wires a phonemizer to those closures and to the fake dictionary, defaults
 * and tagger. Tests may rewrite or remove resources before calling make, then drive conversions
 * through phonemize. The closures capture the fixture by pointer, so the fixture must outlive
 * every phonemizer it makes.
 */
#pragma once

// Test fixture of the Kokoro phonemizer: small gold and silver lexicons in a
// temporary resource folder, a counting reader, and the phonemizer's services
// on one manual executor.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "Parlowen/kokoro/KokoroPhonemizer.h"
#include "Parlowen/readaloud/CMUDictionary.h"
#include "platform/defaults/testing/FakeUserDefaults.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/TempHome.h"
#include "platform/text/testing/FakeLexicalTagger.h"
#include "platform/values/Files.h"

namespace parlowen::testing {

// Letter names, and a word for each lookup rule.
inline const char* const kGoldLexicon = R"({
  "A": "ˈA", "C": "sˈi", "D": "dˈi", "Q": "kjˈu", "X": "ˈɛks", "Z": "zˈi", "T": "tˈi",
  "O": {"DEFAULT": "ˈO"}, "E": {},
  "x": "ˈɛks", "y": "wˈI",
  "cat": "kˈæt", "dog": "dˈɔɡ", "box": "bˈɑks", "run": "ɹˈʌn", "hop": "hˈɑp", "see": "sˈi",
  "want": "wˈɑnt", "walk": "wˈɔk", "carry": "kˈæɹi", "stop": "stˈɑp", "happy": "hˈæpi",
  "paris": "pˈæɹɪs", "London": "lˈʌndən", "NASA": "nˈæsə", "iPhone": "ˈIfˌOn",
  "read": {"DEFAULT": "ɹˈid", "VBD": "ɹˈɛd"},
  "lead": {"NN": "lˈɛd", "VERB": "lˈid", "DEFAULT": "lˈid"},
  "wind": {"JJ": "wˈɪndi"},
  "isn": "ˈɪzən", "'t": "t",
  "silent": {},
  "mixed": {"DEFAULT": "mˈɪkst", "count": 3},
  "numbersOnly": {"n": 1},
  "seven": 7, "list": ["a"], "flag": true,
  "shared": "ɡˈOld", "kept": null,
  "apple": "ˈæpəl", "eat": "ˈit", "owl": "ˈWl", "pear": "pˈɛɹ", "go": "ɡˈO", "end": "ˈɛnd",
  "hello": "həlˈO", "world": "wˈɜɹld", "below": "bəlˈO", "well": "wˈɛl", "known": "nˈOn",
  "hour": "ˈWəɹ", "stressed": "ˈˌ"
})";

// The silver file repeats "shared" and "kept", which the gold file holds as a string and as null.
// It also adds "silver", which only it has.
inline const char* const kSilverLexicon = R"({
  "shared": "sˈɪlvəɹ", "kept": "kˈɛpt", "silver": "sˈɪlvəɹ"
})";

class KokoroFixture {
public:
    // Both lexicons exist before any test body runs. A test that wants a missing or different file
    // overwrites or removes it afterwards.
    KokoroFixture() {
        writeResource("Misaki/us_gold.json", kGoldLexicon);
        writeResource("Misaki/us_silver.json", kSilverLexicon);
    }

    // Missing parent folders are created first. ASSERT_TRUE is a fatal gtest assertion, so on
    // failure it returns only from this helper, not from the calling test.
    void writeResource(const std::string& name, const std::string& text) {
        auto path = dir.path() / name;
        std::filesystem::create_directories(path.parent_path());
        ASSERT_TRUE(platform::writeFileAtomically(path, text));
    }
    void removeResource(const std::string& name) { std::filesystem::remove(dir.path() / name); }

    KokoroPhonemizer::Locator locator() {
        return [this](const std::string& name) -> std::optional<std::filesystem::path> {
            auto path = dir.path() / name;
            // A missing file is reported as absent rather than as an error, which is how
            // removeResource makes a lexicon disappear.
            if (!std::filesystem::exists(path)) return std::nullopt;
            return path;
        };
    }
    KokoroPhonemizer::FileReader reader() {
        return [this](const std::filesystem::path& p) -> platform::Result<platform::Bytes> {
            // The counter is atomic because the phonemizer may call the reader from its worker
            // executor.
            ++reads;
            return platform::readFile(p);
        };
    }

    // A phonemizer on `main` (also its worker pool unless `workers` is given).
    std::unique_ptr<KokoroPhonemizer> make(platform::Executor* workers = nullptr) {
        // With no workers given, main serves as both executors, so one runUntilIdle can finish the
        // whole conversion.
        return std::make_unique<KokoroPhonemizer>(
            KokoroPhonemizer::Services{main, workers ? *workers : main, cmu, defaults, tagger}, locator(), reader());
    }

    // Runs a conversion to its end on the manual executor.
    platform::Result<std::string> phonemize(KokoroPhonemizer& p, std::string text) {
        auto h = platform::spawn(main, p.phonemize(std::move(text)));
        main.runUntilIdle();
        EXPECT_TRUE(h.done());
        // If a separate worker executor was passed and still holds work, main alone cannot finish
        // the task. The test then fails here and gets a cancellation error.
        if (!h.done()) return platform::fail(platform::Error::cancelled());
        return h.value();
    }
    std::string phonemized(KokoroPhonemizer& p, std::string text) {
        auto r = phonemize(p, text);
        // On failure this reports the input text and the error description, then returns an empty
        // string.
        EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().description);
        return r ? *r : std::string();
    }

    testsupport::TempDir dir;
    std::atomic<int> reads{0};
    // main is declared before cmu, whose initializer takes it, so it is constructed first.
    platform::ManualExecutor main;
    // No pronouncing dictionary: a missing resource loads as empty.
    CMUDictionary cmu{main, [] { return std::optional<std::filesystem::path>(); },
                      [](const std::filesystem::path&) -> platform::Result<platform::Bytes> { return platform::Bytes{}; }};
    platform::FakeUserDefaults defaults;
    platform::text::FakeLexicalTagger tagger;
};

}  // namespace parlowen::testing
