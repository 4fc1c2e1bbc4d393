// Parakeet model sets: the generation table, the folder checks and the
// vocabulary reader on real files in a temporary folder; download and load
// through the package's download service against model repositories served
// on 127.0.0.1, with test-runtime bundles whose load records show which
// bundle was loaded with which compute units.

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "Auralith/asr/AsrModels.h"
#include "Auralith/foundation/testing/FakeModelHub.h"
#include "platform/http/CurlHttpClient.h"
#include "platform/log/CaptureSink.h"
#include "platform/ml/TestModelRuntime.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/LoopbackServer.h"
#include "platform/testsupport/TempHome.h"

namespace auralith {
namespace {

namespace fs = std::filesystem;
namespace ml = platform::ml;
using testhub::FakeModelHub;
using Units = ml::ComputeUnits;
using platform::LogLevel;
using Precision = ParakeetEncoderPrecision;
// The package's warnings reach the system log as error entries.
constexpr LogLevel kWarning = LogLevel::error;

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty string, since
// the stream's state is never checked.
std::string readText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every missing parent folder is created first and an existing file is truncated, so rows can
// write into fresh nested paths or overwrite a manifest in place.
void writeText(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// An empty file for each name: the presence check only asks whether something is there.
void touch(const fs::path& folder, const std::vector<std::string>& names) {
    // Names such as Encoder.mlmodelc become empty regular files here, not folders, and the
    // presence tests accept them.
    for (const auto& name : names) writeText(folder / name, "");
}

// This one-float x → y signature is shared by every test-runtime bundle in this file.
ml::ModelDescription echoDescription() {
    ml::ModelDescription d;
    d.inputs = {ml::arrayFeature("x", ml::DataType::float32, {1})};
    d.outputs = {ml::arrayFeature("y", ml::DataType::float32, {1})};
    return d;
}

// The "echo" behaviour, registered in SetUp, answers a prediction with its input x under the name
// y.
platform::Result<ml::FeatureMap> echo(const ml::TestPrediction& call) { return ml::FeatureMap{{"y", call.input("x")}}; }

// A test-runtime bundle whose manifest declares a weight file, so that the
// model cache can tell a damaged copy.
void writeBundle(const fs::path& bundle, const std::string& behaviour = "echo") {
    ASSERT_TRUE(ml::writeTestModelBundle(bundle, echoDescription(), behaviour));
    // The weights text names its bundle, so every weights.bin differs from the others.
    writeText(bundle / "weights.bin", "weights of " + bundle.filename().string());
    // The manifest written by the test runtime is read back, its files list is replaced with
    // weights.bin alone, and it is written again; ordered_json keeps the other keys in their
    // written order.
    auto json = nlohmann::ordered_json::parse(readText(bundle / "manifest.json"));
    json["files"] = {"weights.bin"};
    writeText(bundle / "manifest.json", json.dump(2));
}

// This is the array-shaped vocabulary: the index is the token id, giving 2 tokens, which the load
// tests expect in their "Loaded vocabulary with 2 tokens" line.
const std::string kVocabulary = R"(["<unk>", "\u2581the"])";

// These are the entry lists for each repository: v3 publishes both encoders, tdtCtc110m has no
// encoder, and tdtJa uses its own decoder and joint names.
const std::vector<std::string> kV2{"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc",
                                   "JointDecision.mlmodelc"};
const std::vector<std::string> kV3{"Preprocessor.mlmodelc", "Encoder.mlmodelc", "EncoderInt4.mlmodelc",
                                   "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"};
const std::vector<std::string> kTdtCtc{"Preprocessor.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"};
const std::vector<std::string> kJa{"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoderv2.mlmodelc",
                                   "Jointerv2.mlmodelc"};

// Log lines keep their paths for the test to read.
struct ShowPrivateValues {
    // Redaction is switched off for the scope of the fixture or row and switched back on when it
    // ends, whatever it was before.
    ShowPrivateValues() { platform::setRedactPrivate(false); }
    ~ShowPrivateValues() { platform::setRedactPrivate(true); }
};

// Returns only the message texts of one category's captured lines, in capture order, so tests can
// compare whole sequences.
std::vector<std::string> categoryMessages(platform::ScopedLogCapture& log, std::string_view category) {
    std::vector<std::string> out;
    for (const auto& line : log->linesOfCategory(category)) out.push_back(line.message);
    return out;
}

// ---- The generations

TEST(AsrModelVersionTest, EachGenerationHasItsRepositoryFolderAndConstants) {
    // Each row holds the generation's expected name, repository, cache folder and model constants.
    struct Row {
        AsrModelVersion version;
        std::string name;
        Repo repo;
        std::string folder;
        int blankId, hidden, layers;
        bool fused, ctcOnly;
    };
    const std::vector<Row> rows{
        {AsrModelVersion::v2, "v2", Repo::parakeetV2, "parakeet-tdt-0.6b-v2", 1024, 1024, 2, false, false},
        {AsrModelVersion::v3, "v3", Repo::parakeetV3, "parakeet-tdt-0.6b-v3", 8192, 1024, 2, false, false},
        {AsrModelVersion::tdtCtc110m, "tdtCtc110m", Repo::parakeetTdtCtc110m, "parakeet-tdt-ctc-110m", 1024, 512, 1,
         true, false},
        {AsrModelVersion::ctcZhCn, "ctcZhCn", Repo::parakeetCtcZhCn, "parakeet-ctc-zh-cn", 7000, 1024, 2, false, true},
        {AsrModelVersion::tdtJa, "tdtJa", Repo::parakeetJa, "parakeet-ja", 3072, 1024, 2, false, false},
    };
    // Equal sizes plus the index check below tie the row order to the order of allCases, so a
    // generation added without a row fails here.
    ASSERT_EQ(AsrModelVersion::allCases().size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& r = rows[i];
        SCOPED_TRACE(r.name);
        EXPECT_EQ(AsrModelVersion::allCases()[i], r.version);
        EXPECT_EQ(r.version.name(), r.name);
        EXPECT_EQ(r.version.repo(), r.repo);
        EXPECT_EQ(r.version.repo().folderName(), r.folder);
        EXPECT_EQ(r.version.blankId(), r.blankId);
        EXPECT_EQ(r.version.encoderHiddenSize(), r.hidden);
        EXPECT_EQ(r.version.decoderLayers(), r.layers);
        EXPECT_EQ(r.version.hasFusedPreprocessor(), r.fused);
        EXPECT_EQ(r.version.isCtcOnly(), r.ctcOnly);
        // Only tdtCtc110m, the one generation with a fused preprocessor in the table, has no split
        // frontend; the check uses a set whose version is the only field assigned.
        AsrModels set;
        set.version = r.version;
        EXPECT_EQ(set.usesSplitFrontend(), r.version != AsrModelVersion::tdtCtc110m);
    }
    // The required names are the v2 entry names, and the equal addresses on both calls show they
    // are returned by reference to a single object.
    EXPECT_EQ(AsrModels::requiredModelNames(),
              (ModelNameSet{"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"}));
    EXPECT_EQ(&AsrModels::requiredModelNames(), &AsrModels::requiredModelNames());
    EXPECT_EQ(AsrModels::logger().category(), "AsrModels");
    EXPECT_EQ(AsrModels::logger().subsystem(), AppLogger::defaultSubsystem());
}

TEST(AsrModelVersionTest, ErrorsAndComputeUnitNamesKeepTheirTexts) {
    struct Row {
        AsrModelsError error;
        std::string caseName;
        std::string description;
    };
    // Rows are listed in code order, so the index i is each case's expected error code, from 0 to
    // 3.
    const std::vector<Row> rows{
        {AsrModelsError::modelNotFound("vocab.json", "/m/parakeet-ja/vocab.json"), "modelNotFound",
         "ASR model 'vocab.json' not found at: /m/parakeet-ja/vocab.json"},
        {AsrModelsError::downloadFailed("offline"), "downloadFailed", "Failed to download ASR models: offline"},
        {AsrModelsError::loadingFailed("no joint"), "loadingFailed", "Failed to load ASR models: no joint"},
        {AsrModelsError::modelCompilationFailed("bad"), "modelCompilationFailed",
         "Failed to compile ASR models: bad. Try deleting the models and re-downloading."},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto e = toError(rows[i].error);
        EXPECT_EQ(e.domain, "AsrModelsError");
        EXPECT_EQ(e.code, static_cast<int>(i));
        EXPECT_EQ(e.caseName, rows[i].caseName);
        EXPECT_EQ(e.description, rows[i].description);
        EXPECT_TRUE(isAsrModelsError(e, rows[i].error.kind));
    }

    // Values outside the four named units print as unknown(n), negative numbers included.
    const std::vector<std::pair<Units, std::string>> names{{Units::cpuOnly, "cpuOnly"},
                                                           {Units::cpuAndGPU, "cpuAndGPU"},
                                                           {Units::all, "all"},
                                                           {Units::cpuAndNeuralEngine, "cpuAndNeuralEngine"},
                                                           {static_cast<Units>(7), "unknown(7)"},
                                                           {static_cast<Units>(-1), "unknown(-1)"}};
    for (const auto& [units, name] : names) EXPECT_EQ(computeUnitsLogName(units), name);
}

TEST(AsrModelVersionTest, DefaultConfigurationAndCacheFolder) {
    const platform::Environment plain(std::map<std::string, std::string>{{"XDG_DATA_HOME", "/data"}});
    struct Row {
        platform::Environment env;
        bool lowPrecision;
        Units units;
    };
    // Any CI variable, even an empty one or "false", forces cpuOnly; without one the units are
    // cpuAndNeuralEngine. The low-precision flag always follows the caller: true in rows 1 and 3,
    // false in row 2.
    const std::vector<Row> rows{{plain, true, Units::cpuAndNeuralEngine},
                                {plain.with("CI", ""), false, Units::cpuOnly},
                                {plain.with("CI", "false"), true, Units::cpuOnly}};
    for (const auto& r : rows) {
        const auto c = AsrModels::defaultConfiguration(r.env, r.lowPrecision);
        EXPECT_EQ(c.computeUnits, r.units);
        EXPECT_EQ(c.allowLowPrecisionAccumulationOnGPU, r.lowPrecision);
    }
    // The cache folder is XDG_DATA_HOME/Auralith/Models followed by the repository's folder name.
    EXPECT_EQ(AsrModels::defaultCacheDirectory(plain, AsrModelVersion::v3),
              fs::path("/data/Auralith/Models/parakeet-tdt-0.6b-v3"));
    EXPECT_EQ(AsrModels::defaultCacheDirectory(plain, AsrModelVersion::tdtJa), fs::path("/data/Auralith/Models/parakeet-ja"));
}

// ---- Presence checks

TEST(AsrModelsPresenceTest, RequiredEntriesAndVocabularyInTheVersionsFolder) {
    // This v3 set has the int8 encoder but no EncoderInt4.mlmodelc.
    const std::vector<std::string> v3Int8{"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc",
                                          "JointDecisionv3.mlmodelc", "parakeet_vocab.json"};
    struct Row {
        std::string name;
        std::string folder;  // where the entries are put, under the root
        std::vector<std::string> entries;
        std::string directory;  // handed to the check, under the root
        AsrModelVersion version;
        Precision precision;
        bool present;
    };
    // Row by row: int4 needs EncoderInt4.mlmodelc, the vocabulary is required, a trailing
    // separator is ignored, tdtCtc110m needs no encoder, and tdtJa wants vocab.json rather than
    // parakeet_vocab.json. v2 is looked up in the version's folder beside the given directory, so
    // entries placed in the given folder itself are not found.
    const std::vector<Row> rows{
        {"v3 int8 encoder only, int8", "parakeet-tdt-0.6b-v3", v3Int8, "parakeet-tdt-0.6b-v3", AsrModelVersion::v3,
         Precision::int8, true},
        {"v3 int8 encoder only, int4", "parakeet-tdt-0.6b-v3", v3Int8, "parakeet-tdt-0.6b-v3", AsrModelVersion::v3,
         Precision::int4, false},
        {"v3 without vocabulary", "parakeet-tdt-0.6b-v3",
         {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"},
         "parakeet-tdt-0.6b-v3", AsrModelVersion::v3, Precision::int8, false},
        {"v3 with a trailing separator", "parakeet-tdt-0.6b-v3", v3Int8, "parakeet-tdt-0.6b-v3/", AsrModelVersion::v3,
         Precision::int8, true},
        {"tdtCtc110m without encoder or head", "parakeet-tdt-ctc-110m",
         {"Preprocessor.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc", "parakeet_vocab.json"},
         "parakeet-tdt-ctc-110m", AsrModelVersion::tdtCtc110m, Precision::int4, true},
        {"tdtJa with the other vocabulary name", "parakeet-ja",
         {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoderv2.mlmodelc", "Jointerv2.mlmodelc",
          "parakeet_vocab.json"},
         "parakeet-ja", AsrModelVersion::tdtJa, Precision::int8, false},
        {"tdtJa complete", "parakeet-ja",
         {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoderv2.mlmodelc", "Jointerv2.mlmodelc", "vocab.json"},
         "parakeet-ja", AsrModelVersion::tdtJa, Precision::int8, true},
        {"v2 in the sibling folder", "parakeet-tdt-0.6b-v2",
         {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc",
          "parakeet_vocab.json"},
         "my-custom-folder", AsrModelVersion::v2, Precision::int8, true},
        {"v2 in the given folder itself", "my-custom-folder",
         {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc",
          "parakeet_vocab.json"},
         "my-custom-folder", AsrModelVersion::v2, Precision::int8, false},
        {"ctcZhCn with the v2 names", "parakeet-ctc-zh-cn",
         {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc",
          "parakeet_vocab.json"},
         "parakeet-ctc-zh-cn", AsrModelVersion::ctcZhCn, Precision::int8, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        testsupport::TempDir root;
        touch(root / r.folder, r.entries);
        // Each row builds a fresh root, so entries from one row never count for another.
        EXPECT_EQ(AsrModels::modelsExist(root / r.directory, r.version, r.precision), r.present);
    }
}

TEST(AsrModelsPresenceTest, TheVersionIsReadFromThePath) {
    // Without a version, the check derives one from the directory's name and then looks in that
    // version's folder beside it.
    const std::vector<std::string> tdtCtc{"Preprocessor.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc",
                                          "parakeet_vocab.json"};
    const std::vector<std::string> v3Int8{"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc",
                                          "JointDecisionv3.mlmodelc", "parakeet_vocab.json"};
    const std::vector<std::string> v3Int4{"Preprocessor.mlmodelc", "EncoderInt4.mlmodelc", "Decoder.mlmodelc",
                                          "JointDecisionv3.mlmodelc", "parakeet_vocab.json"};
    const std::vector<std::string> v2Names{"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc",
                                           "JointDecision.mlmodelc", "parakeet_vocab.json"};
    struct Row {
        std::string name;
        std::string folder;
        std::vector<std::string> entries;
        std::string directory;
        bool present;
    };
    // The second row shows the tdtCtc110m match is final, because the v3 set beside it is not
    // reached through the v3 token. A name with no token falls back to v3 with the int8 encoder,
    // and ctcZhCn stays absent even with a complete set under its names.
    const std::vector<Row> rows{
        // tdtCtc110m is tested first and without regard to case.
        {"capitalised tdtCtc110m token beside a v3 token", "parakeet-tdt-ctc-110m", tdtCtc,
         "Parakeet-TDT-CTC-110m_parakeet-tdt-0.6b-v3", true},
        {"the same path with only a v3 set", "parakeet-tdt-0.6b-v3", v3Int8,
         "Parakeet-TDT-CTC-110m_parakeet-tdt-0.6b-v3", false},
        {"no token: v3 with the int8 encoder", "parakeet-tdt-0.6b-v3", v3Int8, "my-models", true},
        {"no token: an int4-only v3 set is absent", "parakeet-tdt-0.6b-v3", v3Int4, "my-models", false},
        {"v2 token", "parakeet-tdt-0.6b-v2", v2Names, "PARAKEET-TDT-0.6B-V2", true},
        {"tdtJa token", "parakeet-ja",
         {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoderv2.mlmodelc", "Jointerv2.mlmodelc", "vocab.json"},
         "Parakeet-JA", true},
        {"ctcZhCn is never detected", "parakeet-ctc-zh-cn", v2Names, "parakeet-ctc-zh-cn", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        testsupport::TempDir root;
        touch(root / r.folder, r.entries);
        EXPECT_EQ(AsrModels::modelsExist(root / r.directory), r.present);
    }
}

// ---- The vocabulary reader

TEST(AsrModelsVocabularyTest, ReadsBothShapesAndRejectsTheRest) {
    // Paths must stay unredacted, because the expected messages embed the file path.
    ShowPrivateValues showPaths;
    struct Row {
        std::string name;
        AsrModelVersion version;
        std::optional<std::string> text;  // none: no file
        AsrVocabulary expected;
        std::string error;  // empty: success
        std::optional<std::pair<LogLevel, std::string>> line;  // the reader's one log line; {path} is the file
    };
    // The object-key row traces the id rules: "+5" reads as 5 and "-0" as 0, while letters, an
    // empty key, two signs, a leading space, hex and a value past 64 bits are skipped, which
    // leaves 3 tokens. A negative id such as "-3" fails the whole file instead, as do non-string
    // values and a bare number.
    const std::vector<Row> rows{
        {"array of two", AsrModelVersion::v3, R"(["<unk>", "\u2581the"])", {{0, "<unk>"}, {1, "\u2581the"}}, "",
         std::pair{LogLevel::info, "Loaded vocabulary with 2 tokens from {path}"}},
        {"empty array", AsrModelVersion::v2, "[]", {}, "", std::pair{LogLevel::info, "Loaded vocabulary with 0 tokens from {path}"}},
        {"object keys", AsrModelVersion::tdtCtc110m,
         R"({"+5": "five", "ab": "letters", "7": "seven", "": "empty", "+-1": "two signs",
             " 1": "blank", "0x10": "hex", "99999999999999999999": "beyond 64 bits", "-0": "zero"})",
         {{5, "five"}, {7, "seven"}, {0, "zero"}}, "",
         std::pair{LogLevel::info, "Loaded vocabulary with 3 tokens from {path}"}},
        {"a negative id", AsrModelVersion::v3, R"({"0": "a", "-3": "minus three"})", {},
         "Failed to load ASR models: Vocabulary file has unexpected format", std::nullopt},
        {"empty object", AsrModelVersion::v3, "{}", {}, "", std::pair{LogLevel::info, "Loaded vocabulary with 0 tokens from {path}"}},
        {"tdtJa reads vocab.json", AsrModelVersion::tdtJa, R"({"0": "\u3042"})", {{0, "\u3042"}}, "",
         std::pair{LogLevel::info, "Loaded vocabulary with 1 tokens from {path}"}},
        {"number value", AsrModelVersion::v3, R"({"1": 2})", {},
         "Failed to load ASR models: Vocabulary file has unexpected format", std::nullopt},
        {"bare number", AsrModelVersion::v3, "42", {},
         "Failed to load ASR models: Vocabulary file has unexpected format", std::nullopt},
        {"array holding a number", AsrModelVersion::v3, R"(["a", 1])", {},
         "Failed to load ASR models: Vocabulary file has unexpected format", std::nullopt},
        {"not JSON", AsrModelVersion::v3, "{\"0\": \"a\",", {}, "Failed to load ASR models: Vocabulary parsing failed",
         std::pair{LogLevel::error, "Failed to load or parse vocabulary file at {path}: "}},
        {"missing file", AsrModelVersion::v3, std::nullopt, {},
         "ASR model 'parakeet_vocab.json' not found at: {path}",
         std::pair{kWarning,
                   "Vocabulary file not found at {path}. Please ensure the vocab file is downloaded with the models."}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        testsupport::TempDir root;
        platform::ScopedLogCapture log;
        // The file sits in the version's own folder under root, named vocab.json for tdtJa; the
        // reader is given root/whatever, which is a sibling of that folder.
        const fs::path file = root / std::string(r.version.repo().folderName()) /
                              (r.version == AsrModelVersion::tdtJa ? "vocab.json" : "parakeet_vocab.json");
        if (r.text) writeText(file, *r.text);
        // Replaces the first "{path}" (six characters) in an expected text with the file's path.
        const auto expand = [&](std::string text) {
            const auto at = text.find("{path}");
            if (at != std::string::npos) text.replace(at, 6, file.string());
            return text;
        };
        // The directory's own name plays no part: the file is read from the version's sibling folder.
        auto vocabulary = AsrModels::loadVocabulary(root / "whatever", r.version);
        if (r.error.empty()) {
            ASSERT_TRUE(vocabulary) << vocabulary.error().description;
            EXPECT_EQ(*vocabulary, r.expected);
        } else {
            ASSERT_FALSE(vocabulary);
            EXPECT_EQ(vocabulary.error().description, expand(r.error));
            EXPECT_EQ(vocabulary.error().domain, "AsrModelsError");
        }
        const auto lines = log->linesOfCategory("AsrModels");
        // Format errors log nothing, while success, a parse failure and a missing file each log
        // exactly one line in the AsrModels category.
        if (!r.line) {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, r.line->first);
        // rfind at position 0 works as a prefix test, because the parse-failure line continues
        // with the parser's own message after the expected text.
        EXPECT_EQ(lines[0].message.rfind(expand(r.line->second), 0), 0u) << lines[0].message;
    }
}

// ---- Download and load against a loopback hub

struct FetchCall {
    // Records one call of the package's fetch; withProgress tells whether a progress handler came
    // with it.
    Repo repo;
    std::vector<std::string> names;
    fs::path root;
    Units units;
    std::optional<std::string> variant;
    bool withProgress;
};

struct FetchLog {
    std::vector<FetchCall> calls;
    std::set<std::string> dropped;  // taken out of every result
    std::map<Repo::Value, platform::Error> failures;  // the answer of every fetch from that repository
};

// The package's fetch, recorded, and with some entries taken out of its result.
platform::Task<platform::Result<DownloadUtils::LoadedModels>> observedFetch(
    std::shared_ptr<FetchLog> log, AsrModelFetch inner, Repo repo, std::vector<std::string> names, fs::path root,
    Units units, std::optional<std::string> variant, DownloadUtils::ProgressHandler progress) {
    // The call is recorded before any injected failure is looked up, so failed fetches are counted
    // too.
    log->calls.push_back({repo, names, root, units, variant, static_cast<bool>(progress)});
    // An injected failure returns without calling the real fetch, so the hub is never asked.
    if (const auto failure = log->failures.find(repo); failure != log->failures.end())
        co_return platform::fail(failure->second);
    auto result = co_await inner(repo, std::move(names), std::move(root), units, std::move(variant), std::move(progress));
    // Entries are dropped only on success, after the real fetch, so the loader does not get them
    // in the result.
    if (result)
        for (const auto& name : log->dropped) result->erase(name);
    co_return result;
}

class AsrModelsHubTest : public ::testing::Test {
protected:
    // The echo behaviour must be registered before any bundle loads. The environment points at the
    // loopback server and the temporary home, and the registry and download service are built
    // after it because they depend on it.
    void SetUp() override {
        runtime_->registerBehaviour("echo", echo);
        env_ = platform::Environment(std::map<std::string, std::string>{{"REGISTRY_URL", server_.baseUrl()},
                                                                        {"HOME", home_.path().string()},
                                                                        {"XDG_DATA_HOME", (home_ / "data").string()}});
        registry_ = std::make_unique<ModelRegistry>(env_);
        downloads_ = std::make_unique<DownloadUtils>(http_, *registry_, reporter_);
    }
    // Serves a repository: real bundles under their names and plain files.
    FakeModelHub& publish(Repo repo, const std::vector<std::string>& bundles,
                          const std::map<std::string, std::string>& files) {
        // Each repository gets its own hub under its remote path on the shared loopback server.
        auto hub = std::make_unique<FakeModelHub>(server_, std::string(repo.remotePath()));
        for (const auto& name : bundles) {
            // Bundles are written to staging first, then each regular file under them is served as
            // "<bundle>/<relative path>", the same form requestedFiles reports, as in
            // "Decoder.mlmodelc/weights.bin".
            const fs::path bundle = staging_ / std::string(repo.folderName()) / name;
            writeBundle(bundle);
            for (const auto& e : fs::recursive_directory_iterator(bundle))
                if (e.is_regular_file())
                    hub->addFile(name + "/" + fs::relative(e.path(), bundle).string(), readText(e.path()));
        }
        for (const auto& [path, content] : files) hub->addFile(path, content);
        // publish runs only after every file has been added.
        hub->publish();
        // Hubs are held by unique_ptr, so the returned reference stays valid as more repositories
        // are published.
        hubs_.push_back(std::move(hub));
        return *hubs_.back();
    }

    // A set put in place by hand, in a repository's cache folder.
    void place(const fs::path& folder, const std::vector<std::string>& bundles,
               const std::map<std::string, std::string>& files) {
        // Unlike publish, nothing is served here: the bundles go straight into the folder.
        for (const auto& name : bundles) writeBundle(folder / name);
        for (const auto& [path, content] : files) writeText(folder / path, content);
    }

    AsrModelSource source() {
        auto s = AsrModelSource::from(*downloads_, env_);
        // The fetch is replaced with one that records into fetches_ and forwards to the package's
        // own fetch; both are captured by value, so every source made here shares the one log.
        s.fetch = [log = fetches_, inner = s.fetch](Repo repo, std::vector<std::string> names, fs::path root,
                                                    Units units, std::optional<std::string> variant,
                                                    DownloadUtils::ProgressHandler progress) {
            return observedFetch(log, inner, repo, std::move(names), std::move(root), units, std::move(variant),
                                 std::move(progress));
        };
        return s;
    }

    template <class T>
    T run(platform::Task<T> task) {
        // Runs the task on the manual executor until it finishes, with a cap of 20 seconds.
        auto h = platform::spawn(ex_, std::move(task));
        EXPECT_TRUE(ex_.runUntil([&] { return h.done(); }, std::chrono::seconds(20)));
        return h.value();
    }

    // "<repository folder> <entry> <units> <variant or ->" per fetch.
    std::vector<std::string> fetchSummary() const {
        std::vector<std::string> out;
        for (const auto& c : fetches_->calls) {
            std::string names;
            // Entry names are joined with commas, and a missing variant prints as "-".
            for (const auto& n : c.names) names += (names.empty() ? "" : ",") + n;
            out.push_back(fmt::format("{} {} {} {}", c.repo.folderName(), names, computeUnitsLogName(c.units),
                                      c.variant.value_or("-")));
        }
        return out;
    }

    // "<entry> <units> <low precision>" per load of the test runtime.
    std::vector<std::string> loadSummary() const {
        std::vector<std::string> out;
        // Produces one line for each bundle load the test runtime recorded, in load order, with
        // the boolean printed as true or false.
        for (const auto& l : runtime_->loads())
            out.push_back(fmt::format("{} {} {}", l.bundle.filename().string(),
                                      computeUnitsLogName(l.configuration.computeUnits),
                                      l.configuration.allowLowPrecisionAccumulationOnGPU));
        return out;
    }

    std::vector<std::string> lines() { return categoryMessages(log_, "AsrModels"); }
    fs::path defaultFolder(AsrModelVersion v) const { return AsrModels::defaultCacheDirectory(env_, v); }

    // Members are built in declaration order: showPaths_ comes first so every log line keeps its
    // path, the server exists before SetUp reads its URL, runtime_ is built before registration_
    // registers it, ex_ before reporter_, and home_ before models_, which is computed from it.
    ShowPrivateValues showPaths_;
    testsupport::LoopbackServer server_;
    platform::CurlHttpClient http_;
    platform::ManualExecutor ex_;
    testsupport::TempDir home_;
    testsupport::TempDir staging_;
    platform::ScopedLogCapture log_;
    std::shared_ptr<ml::TestModelRuntime> runtime_ = std::make_shared<ml::TestModelRuntime>();
    ml::ScopedRuntimeRegistration registration_{runtime_};
    SystemInfoReporter reporter_{ex_};
    platform::Environment env_;
    std::unique_ptr<ModelRegistry> registry_;
    std::unique_ptr<DownloadUtils> downloads_;
    std::vector<std::unique_ptr<FakeModelHub>> hubs_;
    std::shared_ptr<FetchLog> fetches_ = std::make_shared<FetchLog>();
    const fs::path models_ = home_ / "data" / "Auralith" / "Models";
};

TEST_F(AsrModelsHubTest, CtcOnlySetsAreRefusedBeforeAnyLogLine) {
    // Download refusals and load refusals have different texts; downloadAndLoad gives the download
    // text.
    const std::string downloadRefusal =
        "Failed to download ASR models: CTC-only model ctcZhCn must be downloaded via its dedicated model class "
        "(e.g., CtcZhCnModels)";
    const std::string loadRefusal =
        "Failed to load ASR models: CTC-only model ctcZhCn must be loaded via its dedicated manager class (e.g., "
        "CtcZhCnManager)";
    const auto v = AsrModelVersion::ctcZhCn;
    auto download = run(AsrModels::download(source(), std::nullopt, true, v, Precision::int8));
    ASSERT_FALSE(download);
    EXPECT_EQ(download.error().description, downloadRefusal);
    EXPECT_TRUE(isAsrModelsError(download.error(), AsrModelsError::Case::downloadFailed));
    const std::vector<std::pair<platform::Result<AsrModels>, std::string>> loads{
        {run(AsrModels::downloadAndLoad(source(), std::nullopt, std::nullopt, v, Precision::int8)), downloadRefusal},
        {run(AsrModels::load(source(), models_ / "x", std::nullopt, v, Precision::int8)), loadRefusal},
        {run(AsrModels::loadFromCache(source(), std::nullopt, v)), loadRefusal},
    };
    for (const auto& [result, description] : loads) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().description, description);
    }
    // The refusal comes before any logging, fetching or folder creation, so the models root is
    // never made.
    EXPECT_TRUE(log_->lines().empty());
    EXPECT_TRUE(fetches_->calls.empty());
    EXPECT_FALSE(fs::exists(models_));
}

TEST_F(AsrModelsHubTest, ACompleteDefaultSetIsNotFetchedAgain) {
    const fs::path folder = defaultFolder(AsrModelVersion::v3);
    place(folder, kV3, {{"parakeet_vocab.json", kVocabulary}});
    // force is false, and the folder already holds every v3 entry plus the vocabulary.
    auto result = run(AsrModels::download(source(), std::nullopt, false, AsrModelVersion::v3, Precision::int8));
    ASSERT_TRUE(result) << result.error().description;
    EXPECT_EQ(*result, folder);
    // The second line takes the place of the download, so no fetch and no HTTP request follow.
    EXPECT_EQ(lines(), (std::vector<std::string>{"Downloading ASR models to: " + folder.string(),
                                                 "ASR models already present at: " + folder.string()}));
    EXPECT_TRUE(fetches_->calls.empty());
    EXPECT_EQ(server_.requestCount(), 0u);
}

TEST_F(AsrModelsHubTest, ForceRemovesTheFolderAndFetchesEveryEntryAgain) {
    auto& hub = publish(Repo::parakeetV3, kV3, {{"parakeet_vocab.json", kVocabulary}});
    const fs::path folder = defaultFolder(AsrModelVersion::v3);
    ASSERT_TRUE(run(AsrModels::download(source(), std::nullopt, false, AsrModelVersion::v3, Precision::int8)));
    // A stray file marks the old folder; if it is gone after the forced run, the folder was
    // removed rather than merged.
    writeText(folder / "stale.txt", "left from before");
    // Requests made before this point belong to the first download; only those after it count as
    // fetched again.
    const auto before = hub.requestedFiles().size();
    fetches_->calls.clear();
    log_->clear();

    auto forced = run(AsrModels::download(source(), std::nullopt, true, AsrModelVersion::v3, Precision::int8));
    ASSERT_TRUE(forced) << forced.error().description;
    EXPECT_EQ(*forced, folder);
    EXPECT_FALSE(fs::exists(folder / "stale.txt"));
    const auto files = hub.requestedFiles();
    const std::set<std::string> again(files.begin() + static_cast<std::ptrdiff_t>(before), files.end());
    for (const auto& entry : {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"}) {
        EXPECT_TRUE(again.contains(std::string(entry) + "/weights.bin")) << entry;
        EXPECT_TRUE(fs::exists(folder / entry / "weights.bin")) << entry;
    }
    EXPECT_TRUE(again.contains("parakeet_vocab.json"));
    // At int8 the int4 encoder is never requested.
    EXPECT_FALSE(again.contains("EncoderInt4.mlmodelc/weights.bin"));
    // Each fetch carries the precision as its variant; the preprocessor is fetched for the CPU
    // alone, the other three for the CPU and neural engine.
    EXPECT_EQ(fetchSummary(),
              (std::vector<std::string>{"parakeet-tdt-0.6b-v3 Preprocessor.mlmodelc cpuOnly int8",
                                        "parakeet-tdt-0.6b-v3 Encoder.mlmodelc cpuAndNeuralEngine int8",
                                        "parakeet-tdt-0.6b-v3 Decoder.mlmodelc cpuAndNeuralEngine int8",
                                        "parakeet-tdt-0.6b-v3 JointDecisionv3.mlmodelc cpuAndNeuralEngine int8"}));
    EXPECT_EQ(lines(), (std::vector<std::string>{"Downloading ASR models to: " + folder.string(),
                                                 "Successfully downloaded ASR models"}));
}

TEST_F(AsrModelsHubTest, ACustomDirectoryFetchesIntoTheSiblingCacheFolder) {
    publish(Repo::parakeetV2, kV2, {{"parakeet_vocab.json", kVocabulary}});
    const fs::path custom = home_ / "Elsewhere" / "my-parakeet";
    // This is a v2 set at int4; v2 has no encoder variant, so the precision changes nothing.
    auto result = run(AsrModels::download(source(), custom, false, AsrModelVersion::v2, Precision::int4));
    ASSERT_TRUE(result) << result.error().description;
    EXPECT_EQ(*result, custom);
    // The custom path is returned, yet nothing is created there: the entries land in the v2 folder
    // beside it, and every fetch gets the custom folder's parent as its root.
    EXPECT_FALSE(fs::exists(custom));
    EXPECT_TRUE(fs::exists(home_ / "Elsewhere" / "parakeet-tdt-0.6b-v2" / "JointDecision.mlmodelc" / "weights.bin"));
    ASSERT_EQ(fetches_->calls.size(), 4u);
    for (const auto& call : fetches_->calls) {
        EXPECT_EQ(call.root, home_ / "Elsewhere");
        EXPECT_EQ(call.variant, std::nullopt);  // only v3 has encoder variants
    }
    // The presence check finds the set through that same sibling lookup, at int8 as well.
    EXPECT_TRUE(AsrModels::modelsExist(custom, AsrModelVersion::v2, Precision::int8));
}

TEST_F(AsrModelsHubTest, TdtCtc110mDownloadsThreeEntriesOnTheNeuralEngine) {
    publish(Repo::parakeetTdtCtc110m, kTdtCtc, {{"parakeet_vocab.json", kVocabulary}});
    auto result = run(AsrModels::download(source(), std::nullopt, false, AsrModelVersion::tdtCtc110m, Precision::int4));
    ASSERT_TRUE(result) << result.error().description;
    // Unlike v3, the tdtCtc110m preprocessor is also fetched for the neural engine, and no variant
    // is sent.
    EXPECT_EQ(fetchSummary(),
              (std::vector<std::string>{"parakeet-tdt-ctc-110m Preprocessor.mlmodelc cpuAndNeuralEngine -",
                                        "parakeet-tdt-ctc-110m Decoder.mlmodelc cpuAndNeuralEngine -",
                                        "parakeet-tdt-ctc-110m JointDecision.mlmodelc cpuAndNeuralEngine -"}));
    // Each fetch also loads its bundle, with low-precision accumulation switched on.
    EXPECT_EQ(loadSummary(), (std::vector<std::string>{"Preprocessor.mlmodelc cpuAndNeuralEngine true",
                                                       "Decoder.mlmodelc cpuAndNeuralEngine true",
                                                       "JointDecision.mlmodelc cpuAndNeuralEngine true"}));
}

TEST_F(AsrModelsHubTest, AFailedFetchEndsTheDownloadWithItsOwnError) {
    // Nothing is served: the first fetch fails and its error comes back as it is.
    auto result = run(AsrModels::download(source(), std::nullopt, false, AsrModelVersion::v2, Precision::int8));
    ASSERT_FALSE(result);
    // The fetch error is passed on unwrapped rather than as an AsrModelsError, and no further
    // entry is tried.
    EXPECT_NE(result.error().domain, kAsrModelsErrorDomain);
    EXPECT_EQ(fetches_->calls.size(), 1u);
    // Only the opening line is logged.
    EXPECT_EQ(lines(), (std::vector<std::string>{"Downloading ASR models to: " +
                                                 defaultFolder(AsrModelVersion::v2).string()}));
}

TEST_F(AsrModelsHubTest, LoadWithACpuOnlyConfigurationLoadsEveryModelOnTheCpu) {
    publish(Repo::parakeetV3, kV3, {{"parakeet_vocab.json", kVocabulary}});
    const fs::path folder = defaultFolder(AsrModelVersion::v3);
    // The third field is carried through unchanged, since models->configuration must equal this
    // value.
    const ml::ModelConfiguration cpu{Units::cpuOnly, false, 2};
    std::vector<DownloadUtils::DownloadProgress> progress;
    auto models = run(AsrModels::load(source(), folder, cpu, AsrModelVersion::v3, Precision::int8,
                                      [&progress](const auto& p) { progress.push_back(p); }));
    ASSERT_TRUE(models) << models.error().description;
    ASSERT_TRUE(models->encoder);
    EXPECT_EQ(models->preprocessor->bundlePath(), folder / "Preprocessor.mlmodelc");
    EXPECT_EQ(models->encoder->bundlePath(), folder / "Encoder.mlmodelc");
    EXPECT_EQ(models->decoder.bundlePath(), folder / "Decoder.mlmodelc");
    EXPECT_EQ(models->joint.bundlePath(), folder / "JointDecisionv3.mlmodelc");
    EXPECT_FALSE(models->ctcHead);
    EXPECT_EQ(models->configuration, cpu);
    EXPECT_EQ(models->vocabulary, (AsrVocabulary{{0, "<unk>"}, {1, "\u2581the"}}));
    EXPECT_EQ(models->version, AsrModelVersion::v3);
    // Every bundle loads on the CPU, as the configuration asks.
    EXPECT_EQ(loadSummary(), (std::vector<std::string>{"Preprocessor.mlmodelc cpuOnly true", "Encoder.mlmodelc cpuOnly true",
                                                       "Decoder.mlmodelc cpuOnly true",
                                                       "JointDecisionv3.mlmodelc cpuOnly true"}));
    // The decoder logs no line of its own, and the joint's line names no units.
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "Loading ASR models from: " + folder.string(),
                           "Loaded Preprocessor.mlmodelc with compute units: cpuOnly",
                           "Loaded Encoder.mlmodelc with compute units: cpuOnly",
                           "Loaded JointDecisionv3.mlmodelc",
                           "Loaded vocabulary with 2 tokens from " + (folder / "parakeet_vocab.json").string(),
                           "Successfully loaded all ASR models with optimized compute units",
                       }));
    // Every fetch got the caller's progress callback; the first one downloaded.
    for (const auto& call : fetches_->calls) EXPECT_TRUE(call.withProgress);
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back().fractionCompleted, 1.0);
}

TEST_F(AsrModelsHubTest, DownloadAndLoadOfTheInt4EncoderWithTheDefaultConfiguration) {
    publish(Repo::parakeetV3, kV3, {{"parakeet_vocab.json", kVocabulary}});
    const fs::path folder = defaultFolder(AsrModelVersion::v3);
    auto models = run(AsrModels::downloadAndLoad(source(), std::nullopt, std::nullopt, AsrModelVersion::v3,
                                                 Precision::int4));
    ASSERT_TRUE(models) << models.error().description;
    // With no configuration, the set keeps the default one (cpuAndNeuralEngine, low precision on),
    // and int4 chooses EncoderInt4.mlmodelc, so the int8 encoder is never fetched.
    EXPECT_EQ(models->encoder->bundlePath(), folder / "EncoderInt4.mlmodelc");
    EXPECT_FALSE(fs::exists(folder / "Encoder.mlmodelc"));
    EXPECT_EQ(models->configuration, (ml::ModelConfiguration{Units::cpuAndNeuralEngine, true}));
    const std::vector<std::string> once{"parakeet-tdt-0.6b-v3 Preprocessor.mlmodelc cpuOnly int4",
                                        "parakeet-tdt-0.6b-v3 EncoderInt4.mlmodelc cpuAndNeuralEngine int4",
                                        "parakeet-tdt-0.6b-v3 Decoder.mlmodelc cpuAndNeuralEngine int4",
                                        "parakeet-tdt-0.6b-v3 JointDecisionv3.mlmodelc cpuAndNeuralEngine int4"};
    // downloadAndLoad fetches every entry twice, once for the download and again for the load, in
    // the same order each time.
    auto twice = once;
    twice.insert(twice.end(), once.begin(), once.end());
    EXPECT_EQ(fetchSummary(), twice);
    const auto messages = lines();
    // Only the presence of both unit lines is checked here, not their order.
    EXPECT_NE(std::find(messages.begin(), messages.end(), "Loaded Preprocessor.mlmodelc with compute units: cpuOnly"),
              messages.end());
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "Loaded EncoderInt4.mlmodelc with compute units: cpuAndNeuralEngine"),
              messages.end());
}

TEST_F(AsrModelsHubTest, AModelMissingFromTheFetchResultFailsTheLoadWithItsName) {
    // Both repositories are served, so every failure comes from the dropped entry alone.
    publish(Repo::parakeetV3, kV3, {{"parakeet_vocab.json", kVocabulary}});
    publish(Repo::parakeetV2, kV2, {{"parakeet_vocab.json", kVocabulary}});
    struct Row {
        AsrModelVersion version;
        std::string dropped;
        std::string message;
    };
    // Only the v3 joint message carries the delete hint, and only the encoder message names the
    // split frontend.
    const std::vector<Row> rows{
        {AsrModelVersion::v3, "JointDecisionv3.mlmodelc",
         "Failed to load joint model JointDecisionv3.mlmodelc (required for v3; delete the models directory to force "
         "a fresh download)"},
        {AsrModelVersion::v2, "JointDecision.mlmodelc", "Failed to load joint model JointDecision.mlmodelc"},
        {AsrModelVersion::v2, "Decoder.mlmodelc", "Failed to load decoder model"},
        {AsrModelVersion::v3, "Encoder.mlmodelc", "Failed to load encoder model (required for split frontend)"},
        {AsrModelVersion::v2, "Preprocessor.mlmodelc", "Failed to load preprocessor model"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.dropped);
        // Each row replaces the dropped set and clears the log, so rows do not leak into one
        // another.
        fetches_->dropped = {r.dropped};
        log_->clear();
        auto models =
            run(AsrModels::load(source(), defaultFolder(r.version), std::nullopt, r.version, Precision::int8));
        ASSERT_FALSE(models);
        EXPECT_EQ(models.error().description, "Failed to load ASR models: " + r.message);
        EXPECT_TRUE(isAsrModelsError(models.error(), AsrModelsError::Case::loadingFailed));
        // No "Loaded" line may name the dropped entry.
        for (const auto& line : lines()) EXPECT_EQ(line.find("Loaded " + r.dropped), std::string::npos) << line;
    }
}

TEST_F(AsrModelsHubTest, TheFirstLoadIsRepairedThroughTheModelCache) {
    auto& hub = publish(Repo::parakeetV2, kV2, {{"parakeet_vocab.json", kVocabulary}});
    const fs::path folder = defaultFolder(AsrModelVersion::v2);
    ASSERT_TRUE(run(AsrModels::download(source(), std::nullopt, false, AsrModelVersion::v2, Precision::int8)));
    // Removing one weight file damages the decoder bundle, whose manifest says it must hold that
    // file.
    fs::remove(folder / "Decoder.mlmodelc" / "weights.bin");
    log_->clear();

    auto models = run(AsrModels::load(source(), folder, std::nullopt, AsrModelVersion::v2, Precision::int8));
    ASSERT_TRUE(models) << models.error().description;
    EXPECT_TRUE(fs::exists(folder / "Decoder.mlmodelc" / "weights.bin"));
    // The first load fails on the missing weights and logs it as a warning; the cache is then
    // deleted and fetched again.
    EXPECT_TRUE(log_->contains("First load failed: Missing weights.bin in model: Decoder.mlmodelc", kWarning));
    EXPECT_TRUE(log_->contains("Deleting cache and re-downloading"));
    const auto files = hub.requestedFiles();
    // The decoder's weights.bin is requested twice, once by the download and once by the repair.
    EXPECT_EQ(std::count(files.begin(), files.end(), "Decoder.mlmodelc/weights.bin"), 2);
    EXPECT_EQ(models->decoder.bundlePath(), folder / "Decoder.mlmodelc");
}

TEST_F(AsrModelsHubTest, TdtJaReadsItsOwnVocabularyFile) {
    const fs::path folder = defaultFolder(AsrModelVersion::tdtJa);
    // The hub serves parakeet_vocab.json, not the vocab.json that tdtJa reads, so the vocabulary
    // is still missing after the fetches.
    publish(Repo::parakeetJa, kJa, {{"parakeet_vocab.json", kVocabulary}});
    auto missing = run(AsrModels::loadFromCache(source(), std::nullopt, AsrModelVersion::tdtJa));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(isAsrModelsError(missing.error(), AsrModelsError::Case::modelNotFound));
    EXPECT_EQ(missing.error().description,
              "ASR model 'vocab.json' not found at: " + (folder / "vocab.json").string());
    EXPECT_EQ(fetches_->calls.size(), 4u);  // every model was fetched before the vocabulary

    // With vocab.json written by hand the second load succeeds; id 3072 is the tdtJa blank id in
    // the generation table.
    writeText(folder / "vocab.json", R"({"0": "\u3042", "3072": "<blank>"})");
    auto models = run(AsrModels::loadFromCache(source(), std::nullopt, AsrModelVersion::tdtJa));
    ASSERT_TRUE(models) << models.error().description;
    EXPECT_EQ(models->decoder.bundlePath(), folder / "Decoderv2.mlmodelc");
    EXPECT_EQ(models->joint.bundlePath(), folder / "Jointerv2.mlmodelc");
    EXPECT_EQ(models->vocabulary.at(3072), "<blank>");
    EXPECT_TRUE(models->usesSplitFrontend());
}

TEST_F(AsrModelsHubTest, ShortFormsLoadV3WithTheInt8EncoderFromTheDefaultFolder) {
    const fs::path folder = defaultFolder(AsrModelVersion::v3);
    place(folder, kV3, {{"parakeet_vocab.json", kVocabulary}});
    // The short form means v3, int8 and the default folder.
    auto shortForm = run(AsrModels::load(source()));
    ASSERT_TRUE(shortForm) << shortForm.error().description;
    EXPECT_EQ(shortForm->version, AsrModelVersion::v3);
    EXPECT_EQ(shortForm->encoder->bundlePath(), folder / "Encoder.mlmodelc");
    auto fromCache = run(AsrModels::loadFromCache(source(), std::nullopt, AsrModelVersion::v3));
    ASSERT_TRUE(fromCache) << fromCache.error().description;
    EXPECT_EQ(fromCache->encoder->bundlePath(), folder / "Encoder.mlmodelc");
    // Both loads passed int8 as the variant and the models root as the fetch root, and nothing was
    // downloaded.
    for (const auto& call : fetches_->calls) {
        EXPECT_EQ(call.variant, "int8");
        EXPECT_EQ(call.root, models_);
    }
    EXPECT_EQ(server_.requestCount(), 0u);
}

TEST_F(AsrModelsHubTest, ALocalCtcHeadIsLoadedWithOnlyTheConfigurationsUnits) {
    publish(Repo::parakeetTdtCtc110m, kTdtCtc, {{"parakeet_vocab.json", kVocabulary}});
    const fs::path folder = defaultFolder(AsrModelVersion::tdtCtc110m);
    // A CTC head placed in the set's own folder is found locally.
    writeBundle(folder / "CtcHead.mlmodelc");
    const ml::ModelConfiguration config{Units::cpuAndGPU, true, 3};
    auto models = run(AsrModels::load(source(), folder, config, AsrModelVersion::tdtCtc110m, Precision::int8));
    ASSERT_TRUE(models) << models.error().description;
    EXPECT_FALSE(models->encoder);
    EXPECT_FALSE(models->usesSplitFrontend());
    ASSERT_TRUE(models->ctcHead);
    EXPECT_EQ(models->ctcHead->bundlePath(), folder / "CtcHead.mlmodelc");
    // The head keeps only the configuration's units, with low precision off and the third field at
    // 0, while the set keeps config exactly as given.
    EXPECT_EQ(models->ctcHead->configuration(), (ml::ModelConfiguration{Units::cpuAndGPU, false, 0}));
    EXPECT_EQ(models->preprocessor->configuration().computeUnits, Units::cpuAndGPU);
    EXPECT_EQ(models->configuration, config);
    EXPECT_EQ(lines(), (std::vector<std::string>{
                           "Loading ASR models from: " + folder.string(),
                           "Loaded Preprocessor.mlmodelc with compute units: cpuAndGPU",
                           "Loaded JointDecision.mlmodelc",
                           "[Beta] Loaded CTC head model from local directory",
                           "Loaded vocabulary with 2 tokens from " + (folder / "parakeet_vocab.json").string(),
                           "Successfully loaded all ASR models with optimized compute units",
                       }));
    // Because the head is local, its own repository is never fetched.
    for (const auto& call : fetches_->calls) EXPECT_NE(call.repo, Repo::parakeetCtc110m);
}

TEST_F(AsrModelsHubTest, ABrokenLocalCtcHeadFallsBackToItsRepositoryAndNeverFailsTheLoad) {
    publish(Repo::parakeetTdtCtc110m, kTdtCtc, {{"parakeet_vocab.json", kVocabulary}});
    const fs::path folder = defaultFolder(AsrModelVersion::tdtCtc110m);
    const fs::path local = folder / "CtcHead.mlmodelc";
    // The bundle folder holds only a file the test runtime cannot load.
    writeText(local / "coremldata.bin", "compiled for another platform");
    const std::string brokenLine = "CTC head model found but failed to load: " + local.string();

    // The head's repository (the vocabulary booster's) is not there: no head, and the load goes on.
    auto without = run(AsrModels::loadFromCache(source(), std::nullopt, AsrModelVersion::tdtCtc110m));
    ASSERT_TRUE(without) << without.error().description;
    EXPECT_FALSE(without->ctcHead);
    EXPECT_TRUE(log_->contains(brokenLine, kWarning));
    EXPECT_TRUE(log_->contains("CTC head model not available: ", kWarning));
    // The last fetch went to the head's repository, for CtcHead.mlmodelc alone, on the neural
    // engine.
    EXPECT_EQ(fetchSummary().back(), "parakeet-ctc-110m-coreml CtcHead.mlmodelc cpuAndNeuralEngine -");

    // With the head in that repository's cache folder it is taken from there.
    const fs::path hubFolder = models_ / "parakeet-ctc-110m-coreml";
    // Placing the head in that repository's cache folder lets the fetch find it without the hub.
    place(hubFolder, {"MelSpectrogram.mlmodelc", "AudioEncoder.mlmodelc", "CtcHead.mlmodelc"}, {});
    log_->clear();
    auto with = run(AsrModels::loadFromCache(source(), std::nullopt, AsrModelVersion::tdtCtc110m));
    ASSERT_TRUE(with) << with.error().description;
    ASSERT_TRUE(with->ctcHead);
    EXPECT_EQ(with->ctcHead->bundlePath(), hubFolder / "CtcHead.mlmodelc");
    // Taken from the repository, the head gets the default units with low precision on, not the
    // set's configuration.
    EXPECT_EQ(with->ctcHead->configuration(), (ml::ModelConfiguration{Units::cpuAndNeuralEngine, true}));
    const auto messages = lines();
    const auto at = [&](const std::string& m) { return std::find(messages.begin(), messages.end(), m) - messages.begin(); };
    // The local failure is logged before the load from the repository; the second check fails if
    // the repository line is absent, because find then returns the end, whose index equals the
    // size.
    EXPECT_LT(at(brokenLine), at("[Beta] Loaded CTC head model from HF repo"));
    EXPECT_LT(at("[Beta] Loaded CTC head model from HF repo"), static_cast<std::ptrdiff_t>(messages.size()));
}

TEST_F(AsrModelsHubTest, ACancelledCtcHeadFetchStopsTheLoad) {
    // A head that cannot be had never fails the load; a load cancelled while
    // fetching it stops instead of carrying on as if nothing was asked.
    place(defaultFolder(AsrModelVersion::tdtCtc110m), kTdtCtc, {{"parakeet_vocab.json", kVocabulary}});
    // A plain fetch error only costs the head, which is logged as a warning carrying the error's
    // text.
    fetches_->failures.insert_or_assign(Repo::parakeetCtc110m, platform::Error::make("test", 1, "offline", "offline"));
    auto offline = run(AsrModels::loadFromCache(source(), std::nullopt, AsrModelVersion::tdtCtc110m));
    ASSERT_TRUE(offline) << offline.error().description;
    EXPECT_FALSE(offline->ctcHead);
    EXPECT_TRUE(log_->contains("CTC head model not available: offline", kWarning));

    // A cancellation instead ends the whole load as a cancellation, with no warning and no success
    // line.
    fetches_->failures.insert_or_assign(Repo::parakeetCtc110m, platform::Error::cancelled());
    log_->clear();
    auto cancelled = run(AsrModels::loadFromCache(source(), std::nullopt, AsrModelVersion::tdtCtc110m));
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(cancelled.error().isCancellation());
    EXPECT_FALSE(log_->contains("CTC head model not available"));
    EXPECT_FALSE(log_->contains("Successfully loaded all ASR models"));
}

// ---- The validity check

TEST_F(AsrModelsHubTest, ValidityTriesEveryModelOnTheCpuAndNamesTheFirstFailure) {
    // With no files the check fails at once, logs a single line and loads nothing.
    EXPECT_FALSE(run(AsrModels::isModelValid(env_, AsrModelVersion::v2, Precision::int8)));
    EXPECT_EQ(lines(), (std::vector<std::string>{"Model validation failed: model files not found"}));
    EXPECT_TRUE(runtime_->loads().empty());

    // tdtCtc110m: three models, never an encoder, even with a stray encoder beside them.
    place(defaultFolder(AsrModelVersion::tdtCtc110m), kTdtCtc, {{"parakeet_vocab.json", "[]"}});
    // A stray encoder is placed beside the three tdtCtc110m models to show that it is never
    // loaded.
    writeBundle(defaultFolder(AsrModelVersion::tdtCtc110m) / "Encoder.mlmodelc");
    EXPECT_TRUE(run(AsrModels::isModelValid(env_, AsrModelVersion::tdtCtc110m, Precision::int8)));
    // Validation loads every model on the CPU alone, with low precision off.
    EXPECT_EQ(loadSummary(), (std::vector<std::string>{"Preprocessor.mlmodelc cpuOnly false",
                                                       "Decoder.mlmodelc cpuOnly false",
                                                       "JointDecision.mlmodelc cpuOnly false"}));

    // v3 int4 with a decoder that cannot load: the encoder of the precision is tried, then the decoder fails.
    const fs::path v3 = defaultFolder(AsrModelVersion::v3);
    place(v3, kV3, {{"parakeet_vocab.json", "[]"}});
    fs::remove_all(v3 / "Decoder.mlmodelc");
    // The decoder's bundle asks for a behaviour the test runtime never registered, so its load
    // fails.
    writeBundle(v3 / "Decoder.mlmodelc", "unregistered");
    runtime_->clearRecords();
    log_->clear();
    EXPECT_FALSE(run(AsrModels::isModelValid(env_, AsrModelVersion::v3, Precision::int4)));
    // Loads stop at the decoder, so the joint is never tried.
    EXPECT_EQ(loadSummary(), (std::vector<std::string>{"Preprocessor.mlmodelc cpuOnly false",
                                                       "EncoderInt4.mlmodelc cpuOnly false",
                                                       "Decoder.mlmodelc cpuOnly false"}));
    // The failure line names the model and carries the load error's text, which mentions the
    // unregistered behaviour.
    const auto failure = log_->find("Model validation failed: Decoder - ");
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->level, LogLevel::error);
    EXPECT_NE(failure->message.find("unregistered"), std::string::npos) << failure->message;
}

}  // namespace
}  // namespace auralith
