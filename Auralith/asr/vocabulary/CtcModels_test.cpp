/*
 * Tests variant lookup and every CtcModels path against a fake hub standing in for the download
 * service. The fixture wires that hub into AsrModelSource.fetch and points the data home at a
 * temporary directory. It registers one test model behaviour used by every bundle, and drives
 * coroutines on a manual executor. Log capture lets tests compare exact messages per category.
 * Scripted failures, a missing vocabulary and a dropped encoder exercise the repair and error
 * paths.
 */
#include "Auralith/asr/vocabulary/CtcModels.h"
#include "Auralith/asr/vocabulary/CustomVocabulary.h"

#include <gtest/gtest.h>

#include "platform/log/CaptureSink.h"
#include "platform/log/Log.h"
#include "platform/ml/TestModelRuntime.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/TempHome.h"
#include "platform/values/Files.h"
#include "platform/values/Json.h"

namespace {

using namespace auralith;
namespace fs = std::filesystem;
namespace ml = platform::ml;
using Strings = std::vector<std::string>;

// A one-element float32 input and output; the bundles only need to load, never to predict anything
// meaningful.
ml::ModelDescription anyDescription() {
    ml::ModelDescription d;
    d.inputs = {ml::arrayFeature("x", ml::DataType::float32, {1})};
    d.outputs = {ml::arrayFeature("y", ml::DataType::float32, {1})};
    return d;
}

void writeBundle(const fs::path& path, bool package = false) {
    // With package set, the bundle loads only after compilation. A fatal assertion here returns
    // from this helper only, not from the calling test.
    ASSERT_TRUE(ml::writeTestModelBundle(path, anyDescription(), "ctc_any", package));
}

void writeFile(const fs::path& path, std::string_view text) { ASSERT_TRUE(platform::writeFileAtomically(path, text)); }

// The model hub and download service in one: a fetch "downloads" a bundle
// that is missing from <root>/<repository folder> (and the vocabulary with
// it), then loads the names asked for. Failures can be scripted.
struct FakeHub {
    // One recorded fetch: the repository folder name, the names asked for and the root given.
    struct Call {
        std::string repoFolder;
        Strings names;
        fs::path root;
    };
    std::vector<Call> calls;
    // The number of upcoming fetches that fail with "The hub is offline" before touching the disk.
    int failuresLeft = 0;
    // When false, downloads write no vocab.json, so only files already on disk can supply one.
    bool withVocabulary = true;
    // Leaves the encoder out of the returned map even though it was written and exists.
    bool dropEncoder = false;
    // Counts bundles written, not calls, so a forced re-download of both bundles counts 2.
    int downloads = 0;
};

platform::Task<platform::Result<DownloadUtils::LoadedModels>> hubFetch(std::shared_ptr<FakeHub> hub, Repo repo,
                                                                       Strings names, fs::path root) {
    // Every call is recorded before the failure check, so failed attempts show up in calls too.
    hub->calls.push_back({std::string(repo.folderName()), names, root});
    if (hub->failuresLeft > 0) {
        --hub->failuresLeft;
        co_return platform::fail(platform::Error::make("test", 7, "offline", "The hub is offline"));
    }
    const fs::path folder = root / std::string(repo.folderName());
    DownloadUtils::LoadedModels loaded;
    for (const auto& name : names) {
        std::error_code ec;
        // Only missing bundles are written. The vocabulary is written with the first missing
        // bundle and only if absent, so an existing vocab.json is kept.
        if (!fs::exists(folder / name, ec)) {
            ++hub->downloads;
            ml::writeTestModelBundle(folder / name, anyDescription(), "ctc_any");
            if (hub->withVocabulary && !fs::exists(folder / "vocab.json", ec))
                platform::writeFileAtomically(folder / "vocab.json", std::string_view(R"({"0":"<blank>","1":"a"})"));
        }
        // Skipped before loading, so the map lacks the encoder while the file stays on disk.
        if (hub->dropEncoder && name == "AudioEncoder.mlmodelc") continue;
        auto model = ml::Model::load(folder / name);
        if (!model) co_return platform::fail(model.error());
        loaded.insert_or_assign(name, std::move(*model));
    }
    co_return loaded;
}

platform::Task<platform::Result<DownloadUtils::LoadedModels>> forward(std::shared_ptr<FakeHub> hub, Repo repo,
                                                                      Strings names, fs::path root,
                                                                      ml::ComputeUnits, std::optional<std::string>,
                                                                      DownloadUtils::ProgressHandler) {
    // Adapts the full fetch signature and drops compute units, variant and progress, which the
    // fake does not use.
    return hubFetch(std::move(hub), repo, std::move(names), std::move(root));
}

class CtcModelsTest : public ::testing::Test {
protected:
    CtcModelsTest() {
        // Every test bundle uses the "ctc_any" behaviour; predictions return no features.
        runtime_->registerBehaviour("ctc_any", [](const ml::TestPrediction&) -> platform::Result<ml::FeatureMap> {
            return ml::FeatureMap{};
        });
        // Redaction is turned off so logged paths appear verbatim in the compared messages, and
        // the destructor turns it back on.
        platform::setRedactPrivate(false);
    }
    ~CtcModelsTest() override { platform::setRedactPrivate(true); }

    AsrModelSource source() {
        AsrModelSource s;
        s.environment = env_;
        // The lambda holds the shared hub, so fetches from every source() copy record into the
        // same FakeHub.
        s.fetch = [hub = hub_](Repo repo, Strings names, fs::path root, ml::ComputeUnits units,
                               std::optional<std::string> variant, DownloadUtils::ProgressHandler progress) {
            return forward(hub, repo, std::move(names), std::move(root), units, std::move(variant),
                           std::move(progress));
        };
        return s;
    }
    template <class T>
    T run(platform::Task<T> task) {
        auto h = platform::spawn(ex_, std::move(task));
        // Pumps the manual executor until the task finishes, for at most 20 seconds. The value is
        // read even if the wait failed.
        EXPECT_TRUE(ex_.runUntil([&] { return h.done(); }, std::chrono::seconds(20)));
        return h.value();
    }
    // For ctc110m this is also the model folder, since modelFolder maps the default directory to
    // itself.
    fs::path defaultFolder() const { return CtcModels::defaultCacheDirectory(env_, CtcModelVariant::ctc110m); }
    void fillComplete(const fs::path& folder) {
        writeBundle(folder / "MelSpectrogram.mlmodelc");
        writeBundle(folder / "AudioEncoder.mlmodelc");
        writeFile(folder / "vocab.json", R"({"0":"x"})");
    }
    Strings messages(std::string_view category) {
        Strings out;
        for (const auto& line : log_->linesOfCategory(category)) out.push_back(line.message);
        return out;
    }
    Strings fetchedNames() const {
        Strings out;
        for (const auto& c : hub_->calls) {
            std::string joined;
            // One entry per call with names joined by commas, so a single fetch of both bundles
            // reads "MelSpectrogram.mlmodelc,AudioEncoder.mlmodelc".
            for (const auto& n : c.names) joined += (joined.empty() ? "" : ",") + n;
            out.push_back(joined);
        }
        return out;
    }

    testsupport::TempDir dir_;
    // XDG_DATA_HOME inside the temp directory puts the default cache at
    // dir/data/Auralith/Models/<repository folder>.
    platform::Environment env_{{{"HOME", dir_.path().string()}, {"XDG_DATA_HOME", (dir_ / "data").string()}}};
    std::shared_ptr<ml::TestModelRuntime> runtime_ = std::make_shared<ml::TestModelRuntime>();
    ml::ScopedRuntimeRegistration registration_{runtime_};
    std::shared_ptr<FakeHub> hub_ = std::make_shared<FakeHub>();
    platform::ManualExecutor ex_;
    platform::ScopedLogCapture log_;
};

TEST(CtcModelVariantTest, CasesAndRawValues) {
    ASSERT_EQ(CtcModelVariant::allCases().size(), 2u);
    EXPECT_EQ(CtcModelVariant::allCases()[0], CtcModelVariant::ctc110m);
    EXPECT_EQ(CtcModelVariant(CtcModelVariant::ctc110m).displayName(), "Parakeet CTC 110M (hybrid)");
    EXPECT_EQ(CtcModelVariant(CtcModelVariant::ctc06b).displayName(), "Parakeet CTC 0.6B (pure)");
    EXPECT_EQ(CtcModelVariant(CtcModelVariant::ctc110m).repo().rawValue(), "Corvexa/parakeet-ctc-110m-coreml");
    EXPECT_EQ(CtcModelVariant(CtcModelVariant::ctc06b).repo().folderName(), "parakeet-ctc-0.6b-coreml");
    EXPECT_EQ(CtcModelVariant::fromRawValue("ctc110m"), CtcModelVariant::ctc110m);
    EXPECT_EQ(CtcModelVariant::fromRawValue("ctc06b"), CtcModelVariant::ctc06b);
    for (const char* raw : {"", "CTC110M", "ctc110m ", "ctc0.6b", "parakeetCtc110m"})
        EXPECT_FALSE(CtcModelVariant::fromRawValue(raw)) << raw;
}

TEST_F(CtcModelsTest, CompleteFolderSkipsTheNetwork) {
    fillComplete(defaultFolder());
    // The complete folder means the hub is never called and exactly two CtcModels lines are
    // logged.
    auto folder = run(CtcModels::download(source(), std::nullopt, CtcModelVariant::ctc110m, false));
    ASSERT_TRUE(folder) << folder.error().description;
    EXPECT_EQ(*folder, dir_ / "data" / "Auralith" / "Models" / "parakeet-ctc-110m-coreml");
    EXPECT_TRUE(hub_->calls.empty());
    EXPECT_EQ(messages("CtcModels"), (Strings{"Preparing CTC models (Parakeet CTC 110M (hybrid)) at: " +
                                                  folder->string(),
                                              "CTC models already present at: " + folder->string()}));
    EXPECT_FALSE(log_->contains("Host environment"));
}

TEST_F(CtcModelsTest, ForceRemovesFirstAndFetchesBundleByBundle) {
    // Force deletes the stale file with the folder. Then each bundle is fetched on its own with
    // the Models directory as root, and both are downloaded again.
    fillComplete(defaultFolder());
    writeFile(defaultFolder() / "stale.txt", "old");
    auto folder = run(CtcModels::download(source(), std::nullopt, CtcModelVariant::ctc110m, true));
    ASSERT_TRUE(folder) << folder.error().description;
    EXPECT_FALSE(fs::exists(defaultFolder() / "stale.txt"));
    EXPECT_EQ(fetchedNames(), (Strings{"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc"}));
    EXPECT_EQ(hub_->calls[0].root, dir_ / "data" / "Auralith" / "Models");
    EXPECT_EQ(hub_->downloads, 2);

    // Force with nothing on disk removes nothing and downloads.
    hub_->calls.clear();
    // Forced with nothing on disk: no removal, two calls for the 0.6B repository, and the hub's
    // vocabulary makes the folder complete.
    auto other = run(CtcModels::download(source(), std::nullopt, CtcModelVariant::ctc06b, true));
    ASSERT_TRUE(other) << other.error().description;
    EXPECT_EQ(other->filename(), "parakeet-ctc-0.6b-coreml");
    EXPECT_EQ(hub_->calls.size(), 2u);
    EXPECT_EQ(hub_->calls[0].repoFolder, "parakeet-ctc-0.6b-coreml");
    EXPECT_TRUE(CtcModels::modelsExist(*other));
}

TEST_F(CtcModelsTest, AFolderWithoutVocabularyIsAbsent) {
    writeBundle(defaultFolder() / "MelSpectrogram.mlmodelc");
    writeBundle(defaultFolder() / "AudioEncoder.mlmodelc");
    // Both bundles without vocab.json count as absent. download therefore calls the hub twice, but
    // the hub finds the bundles and writes nothing. load then fails with modelNotFound naming
    // vocab.json.
    EXPECT_FALSE(CtcModels::modelsExist(defaultFolder()));
    hub_->withVocabulary = false;
    auto folder = run(CtcModels::download(source(), std::nullopt, CtcModelVariant::ctc110m, false));
    ASSERT_TRUE(folder);
    EXPECT_EQ(hub_->calls.size(), 2u);
    auto loaded = run(CtcModels::load(source(), *folder, CtcModelVariant::ctc110m));
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(isAsrModelsError(loaded.error(), AsrModelsError::Case::modelNotFound));
    EXPECT_NE(loaded.error().description.find("vocab.json"), std::string::npos);
}

TEST_F(CtcModelsTest, EveryStepUsesTheCacheFolderBesideTheGivenOne) {
    // A folder with another name: presence, removal, fetch and vocabulary all
    // go to its sibling named after the repository, never to the folder itself.
    const fs::path models = dir_ / "models";
    fillComplete(models / "mine");
    auto folder = run(CtcModels::download(source(), models / "mine", CtcModelVariant::ctc110m, true));
    ASSERT_TRUE(folder) << folder.error().description;
    EXPECT_EQ(*folder, models / "parakeet-ctc-110m-coreml");
    // "mine" keeps its vocab.json because force only removes the sibling named after the
    // repository.
    EXPECT_TRUE(fs::exists(models / "mine" / "vocab.json"));  // not removed: nothing is fetched there
    EXPECT_TRUE(CtcModels::modelsExist(*folder));
    auto loaded = run(CtcModels::load(source(), models / "mine", CtcModelVariant::ctc110m));
    ASSERT_TRUE(loaded) << loaded.error().description;
    // Id 1 exists only in the hub's vocabulary ("0" and "1"); the file in "mine" has only "0".
    EXPECT_EQ(loaded->vocabulary.at(1), "a");  // the fetched vocabulary, not the one in "mine"
}

TEST_F(CtcModelsTest, OneRepairAndRetryOnAFailedFetch) {
    // Nothing to delete: the repair says only its first two lines.
    hub_->failuresLeft = 1;
    auto models = run(CtcModels::downloadAndLoad(source(), std::nullopt, CtcModelVariant::ctc110m));
    ASSERT_TRUE(models) << models.error().description;
    EXPECT_EQ(messages("DownloadUtils"),
              (Strings{"First load failed: The hub is offline", "Deleting cache and re-downloading\u2026"}));
    EXPECT_EQ(models->variant, CtcModelVariant::ctc110m);
    EXPECT_EQ(models->configuration.computeUnits, ml::ComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(models->configuration.allowLowPrecisionAccumulationOnGPU);
    EXPECT_EQ(models->vocabulary.size(), 2u);
    EXPECT_TRUE(log_->contains("Successfully loaded CTC models (Parakeet CTC 110M (hybrid)) and vocabulary"));

    // A cache to delete: removed and said so; a second failure stands.
    log_->clear();
    hub_->calls.clear();
    // The previous part left the cache folder on disk, so the repair deletes it. The retry fails
    // too and its error is returned after exactly two calls.
    hub_->failuresLeft = 2;
    auto failed = run(CtcModels::load(source(), defaultFolder(), CtcModelVariant::ctc110m));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().description, "The hub is offline");
    EXPECT_EQ(hub_->calls.size(), 2u);
    // The folder stays gone because the failed retry writes nothing.
    EXPECT_FALSE(fs::exists(defaultFolder()));
    EXPECT_TRUE(log_->contains("Successfully deleted corrupted cache at " + defaultFolder().string()));
}

TEST_F(CtcModelsTest, AServiceWithoutTheEncoderFailsTheLoad) {
    hub_->dropEncoder = true;
    // The hub drops the encoder, so load reports loadingFailed even though both files were
    // fetched.
    auto loaded = run(CtcModels::load(source(), defaultFolder(), CtcModelVariant::ctc110m));
    ASSERT_FALSE(loaded);
    EXPECT_TRUE(isAsrModelsError(loaded.error(), AsrModelsError::Case::loadingFailed));
    EXPECT_NE(loaded.error().description.find("Failed to load CTC MelSpectrogram or AudioEncoder models"),
              std::string::npos);
}

TEST_F(CtcModelsTest, VocabularyKeysAndShapes) {
    struct Row {
        std::string json;
        CtcVocabulary expected;
    };
    const Row rows[] = {
        {R"({"2":"b","x":"skip","-1":"neg"})", {{2, "b"}, {-1, "neg"}}},
        {R"({"+7":"p","1e2":"no","":"no","-":"no","9223372036854775808":"big"})", {{7, "p"}}},
        {R"(["a","b"])", {}},
        {R"({"0":"a","1":2})", {}},
    };
    for (const auto& row : rows) {
        writeFile(dir_ / "v" / "vocab.json", row.json);
        auto vocabulary = CtcModels::loadVocabulary(dir_ / "v");
        ASSERT_TRUE(vocabulary) << row.json;
        EXPECT_EQ(*vocabulary, row.expected) << row.json;
    }
    // Malformed JSON is an error in the JSON domain, not an empty vocabulary.
    writeFile(dir_ / "v" / "vocab.json", "{");
    EXPECT_EQ(CtcModels::loadVocabulary(dir_ / "v").error().domain, platform::kJsonErrorDomain);
    auto missing = CtcModels::loadVocabulary(dir_ / "none");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(isAsrModelsError(missing.error(), AsrModelsError::Case::modelNotFound));

    // A non-string value empties the vocabulary but the load goes on.
    fillComplete(defaultFolder());
    // A null value empties the vocabulary, yet load still succeeds with both models.
    writeFile(defaultFolder() / "vocab.json", R"({"0":"a","1":null})");
    auto loaded = run(CtcModels::load(source(), defaultFolder(), CtcModelVariant::ctc110m));
    ASSERT_TRUE(loaded) << loaded.error().description;
    EXPECT_TRUE(loaded->vocabulary.empty());
}

TEST_F(CtcModelsTest, LoadDirectReadsTheFolderAndCompilesWhenNeeded) {
    const fs::path folder = dir_ / "direct";
    // An empty folder fails on the first bundle checked, so the error names MelSpectrogram.
    auto missing = run(CtcModels::loadDirect(folder, CtcModelVariant::ctc06b));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(isAsrModelsError(missing.error(), AsrModelsError::Case::modelNotFound));
    EXPECT_NE(missing.error().description.find("MelSpectrogram"), std::string::npos);

    writeBundle(folder / "MelSpectrogram.mlmodelc");
    writeBundle(folder / "AudioEncoder.mlmodelc", /*package=*/true);  // loads only once compiled
    writeFile(folder / "vocab.json", R"({"0":"a","1":"b","2":"c"})");
    log_->clear();
    // TMPDIR is pointed at a fresh directory so the test can check that the compiled encoder copy
    // is removed after loading.
    testsupport::TempDirAsTmpdir tmp;
    auto models = run(CtcModels::loadDirect(folder, CtcModelVariant::ctc06b));
    ASSERT_TRUE(models) << models.error().description;
    EXPECT_TRUE(fs::is_empty(tmp.path())) << "the compiled copy outlived the load";
    EXPECT_EQ(models->variant, CtcModelVariant::ctc06b);
    EXPECT_EQ(models->vocabulary.size(), 3u);
    // Expected order: mel loads directly, the encoder needs the compile fallback, then the units
    // line, the vocabulary and the summary.
    EXPECT_EQ(messages("CtcModels"),
              (Strings{"Loading CTC models directly from: " + folder.string(),
                       "Loaded MelSpectrogram directly from: " + (folder / "MelSpectrogram.mlmodelc").string(),
                       "Direct load failed, attempting compilation...",
                       "CTC models loaded with computeUnits: cpuAndNeuralEngine",
                       "Loaded CTC vocabulary with 3 tokens from " + (folder / "vocab.json").string(),
                       "Successfully loaded CTC models directly (3 vocab tokens)"}));
    // Every runtime load, the compiled one included, must use the configured compute units.
    for (const auto& load : runtime_->loads())
        EXPECT_EQ(load.configuration.computeUnits, ml::ComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(hub_->calls.empty());
}

TEST_F(CtcModelsTest, VocabularyListWithCtcTokenIds) {
    writeFile(dir_ / "terms.txt", "# names\nAcme: acme corp\nZed\n");
    // Without a tokenizer in the cache folder the models are loaded, then the error passes.
    auto noTokenizer = run(CustomVocabularyContext::loadWithCtcTokens(source(), (dir_ / "terms.txt").string(),
                                                                     CtcModelVariant::ctc110m));
    ASSERT_FALSE(noTokenizer);
    EXPECT_EQ(noTokenizer.error().domain, "CtcTokenizer.Error");
    // The download step fetches each bundle separately, then load fetches both together in one
    // call.
    EXPECT_EQ(fetchedNames(), (Strings{"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc",
                                       "MelSpectrogram.mlmodelc,AudioEncoder.mlmodelc"}));

    writeFile(defaultFolder() / "tokenizer.json",
              R"({"model":{"type":"BPE","vocab":{"\u2581":1,"a":2,"c":3,"m":4,"e":5,"z":6,"d":7,"\u2581a":8},)"
              R"("merges":["\u2581 a"]}})");
    auto loaded = run(CustomVocabularyContext::loadWithCtcTokens(source(), (dir_ / "terms.txt").string(),
                                                                CtcModelVariant::ctc110m));
    ASSERT_TRUE(loaded) << loaded.error().description;
    const auto& [context, models] = *loaded;
    // The "#" line yields no term, so two terms come from the three lines; "Acme" keeps "acme
    // corp" as an alias.
    ASSERT_EQ(context.terms.size(), 2u);
    EXPECT_EQ(context.terms[0].text, "Acme");
    EXPECT_EQ(context.terms[0].ctcTokenIds, (std::vector<int>{8, 3, 4, 5}));
    EXPECT_EQ(context.terms[0].aliases, (Strings{"acme corp"}));
    EXPECT_FLOAT_EQ(context.terms[0].weight.value(), 10.0f);
    EXPECT_FALSE(context.terms[0].tokenIds);
    EXPECT_EQ(context.terms[1].ctcTokenIds, (std::vector<int>{1, 6, 5, 7}));
    EXPECT_EQ(context.minTermLength, 3);
    EXPECT_EQ(models.variant, CtcModelVariant::ctc110m);

    auto noList = run(CustomVocabularyContext::loadWithCtcTokens(source(), (dir_ / "none.txt").string(),
                                                                CtcModelVariant::ctc110m));
    // A missing term list is reported with the notFound file error code.
    ASSERT_FALSE(noList);
    EXPECT_EQ(noList.error().code, static_cast<int>(platform::FileErrorCode::notFound));
}

}  // namespace
