// Other files than the published ones, pinned by a file the environment
// names: taken only from a mirror, only as a complete entry, kept in a folder
// of their own, and always said in the log. Everything else leaves the
// catalogue's pins in force.

#include "Auralith/foundation/PublishedModelPins.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "platform/log/CaptureSink.h"
#include "platform/log/Log.h"
#include "platform/testsupport/TempHome.h"

namespace auralith {
namespace {

// Tests applyPublishedModelPins and publishedModelForDownload against the Kokoro catalogue row.
// The pure function gets JSON text built in place: a complete entry yields a row with a new folder
// id and the pinned sizes and checksums, incomplete or malformed entries fail with a description,
// and totals too large for a signed 64-bit size are refused. The fixture writes pins to a file in
// a temporary folder and builds an Environment from a map. The second function is then driven
// through the variable, the two mirror variables and the captured log, with redaction turned off
// so logged paths can be searched.
const PublishedModel& kokoroRow() { return *findPublishedModel("kokoro-82m-v1.0-q8"); }

// Sixty-four lowercase hex digits is the shape a SHA-256 pin must have; nothing is downloaded
// here, so the digits need not belong to any real file.
const std::string kGraphSha(64, 'a');
const std::string kVocabularySha(64, 'b');

// A complete entry for the Kokoro row: its two files at other sizes and checksums.
std::string completePins(const std::string& graphSha = kGraphSha) {
    // The keys are the row's two file paths, so files[0] and files[1] below are the graph and the
    // vocabulary; graphSha lets a test change one pin and watch the folder id change.
    return R"({"kokoro-82m-v1.0-q8": {"onnx/model_quantized.onnx": {"size": 2048, "sha256": ")" + graphSha +
           R"("}, "tokenizer.json": {"size": 300, "sha256": ")" + kVocabularySha + R"("}}})";
}

TEST(PublishedModelPinsTest, ACompleteEntryPinsEveryFileInAFolderOfItsOwn) {
    auto pinned = applyPublishedModelPins(kokoroRow(), completePins());
    ASSERT_TRUE(pinned) << pinned.error().description;
    ASSERT_TRUE(*pinned);
    const PublishedModel& model = **pinned;
    EXPECT_TRUE(model.id.starts_with("kokoro-82m-v1.0-q8-pinned-")) << model.id;
    // The suffix is exactly 12 hex characters derived from the pins, so the id's length is the
    // prefix's length plus 12.
    EXPECT_EQ(model.id.size(), std::string("kokoro-82m-v1.0-q8-pinned-").size() + 12);
    ASSERT_EQ(model.files.size(), 2u);
    EXPECT_EQ(model.files[0].size, 2048);
    EXPECT_EQ(model.files[0].sha256, kGraphSha);
    EXPECT_EQ(model.files[1].size, 300);
    EXPECT_EQ(model.files[1].sha256, kVocabularySha);
    // Where the files come from and what they are to the loader stay the row's.
    EXPECT_EQ(model.repository, kokoroRow().repository);
    EXPECT_EQ(model.revision, kokoroRow().revision);
    EXPECT_EQ(model.files[0].path, kokoroRow().files[0].path);
    EXPECT_EQ(model.files[0].role, kokoroRow().files[0].role);
    // The pinned row must still pass the catalogue's own validation, because the store's ready and
    // download refuse any row that does not.
    EXPECT_TRUE(validatePublishedModel(model));

    // Other pins, another folder: one set's files never pass for another's.
    auto other = applyPublishedModelPins(kokoroRow(), completePins(std::string(64, 'c')));
    ASSERT_TRUE(other && *other);
    // A different graph checksum must give a different folder, so files fetched under one set of
    // pins are never found ready under another.
    EXPECT_NE((*other)->id, model.id);
    // The same pins, the same folder (a download resumes there).
    EXPECT_EQ((*applyPublishedModelPins(kokoroRow(), completePins()))->id, model.id);
}

TEST(PublishedModelPinsTest, AnEntryThatIsNotCompleteIsRefused) {
    const std::string graph = R"("onnx/model_quantized.onnx": {"size": 2048, "sha256": ")" + kGraphSha + R"("})";
    const std::string vocabulary = R"("tokenizer.json": {"size": 300, "sha256": ")" + kVocabularySha + R"("})";
    const auto entry = [](const std::string& files) { return R"({"kokoro-82m-v1.0-q8": {)" + files + "}}"; };
    // Each case pairs bad pins with a fragment the error description must contain, so the message
    // names the file and what it lacks.
    const struct {
        const char* what;
        std::string pins;
        const char* says;
    } cases[] = {
        {"not JSON", "{kokoro", "not a JSON object"},
        {"a list", "[]", "not a JSON object"},
        {"the entry is not an object", R"({"kokoro-82m-v1.0-q8": 5})", "not an object of files"},
        {"a file without a pin", entry(graph), "tokenizer.json has no pin"},
        {"a file the row does not have", entry(graph + "," + vocabulary + R"(, "onnx/model.onnx": {"size": 1, "sha256": ")" +
                                                kGraphSha + R"("})"),
         "has no file onnx/model.onnx"},
        {"no checksum", entry(graph + R"(, "tokenizer.json": {"size": 300})"), "tokenizer.json needs a SHA-256"},
        {"a checksum in capitals",
         entry(graph + R"(, "tokenizer.json": {"size": 300, "sha256": ")" + std::string(64, 'B') + R"("})"),
         "needs a SHA-256"},
        {"a short checksum", entry(graph + R"(, "tokenizer.json": {"size": 300, "sha256": "abc"})"), "needs a SHA-256"},
        {"no size", entry(graph + R"(, "tokenizer.json": {"sha256": ")" + kVocabularySha + R"("})"),
         "needs a size above 0"},
        {"a size of 0", entry(graph + R"(, "tokenizer.json": {"size": 0, "sha256": ")" + kVocabularySha + R"("})"),
         "needs a size above 0"},
        {"a size as text", entry(graph + R"(, "tokenizer.json": {"size": "300", "sha256": ")" + kVocabularySha + R"("})"),
         "needs a size above 0"},
        {"a pin that is not an object", entry(graph + R"(, "tokenizer.json": "300")"), "needs a size above 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto pinned = applyPublishedModelPins(kokoroRow(), c.pins);
        // Every case must fail rather than return an empty optional: a faulty entry for this row
        // is an error, unlike an absent one.
        ASSERT_FALSE(pinned);
        EXPECT_NE(pinned.error().description.find(c.says), std::string::npos) << pinned.error().description;
    }
    // Pins of other models only: this row is not touched.
    auto unrelated = applyPublishedModelPins(kokoroRow(), R"({"silero-vad-onnx": {}})");
    ASSERT_TRUE(unrelated);
    EXPECT_FALSE(*unrelated);
}

TEST(PublishedModelPinsTest, SizesAreAddedWithoutOverflowAndATotalBeyondAnyDownloadIsRefused) {
    constexpr std::int64_t kMost = std::numeric_limits<std::int64_t>::max();
    const auto pins = [](const std::string& graphSize, const std::string& vocabularySize) {
        return R"({"kokoro-82m-v1.0-q8": {"onnx/model_quantized.onnx": {"size": )" + graphSize + R"(, "sha256": ")" +
               kGraphSha + R"("}, "tokenizer.json": {"size": )" + vocabularySize + R"(, "sha256": ")" +
               kVocabularySha + R"("}}})";
    };
    const auto text = [](std::int64_t n) { return std::to_string(n); };
    // Worked limits: kMost - 300 plus 300 is exactly kMost and is accepted; kMost - 299 plus 300
    // is one past it and refused; two halves of kMost rounded up each overflow together; and text
    // one past the signed maximum cannot be held as a signed size at all.
    const struct {
        std::string graph;
        std::string vocabulary;
        std::int64_t total;  // 0: refused
    } cases[] = {
        {"2048", "300", 2348},
        {text(kMost - 300), "300", kMost},
        {text(kMost - 299), "300", 0},
        {text(kMost), "1", 0},
        {text(kMost), text(kMost), 0},
        {text(kMost / 2 + 1), text(kMost / 2 + 1), 0},
        {"9223372036854775808", "300", 0},   // one past the largest signed size
        {"18446744073709551615", "300", 0},  // the largest unsigned one
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.graph + " + " + c.vocabulary);
        auto pinned = applyPublishedModelPins(kokoroRow(), pins(c.graph, c.vocabulary));
        // A positive total means the pins are accepted and downloadSize reports the exact sum;
        // zero means refused, with the same message for every way past the limit.
        if (c.total > 0) {
            ASSERT_TRUE(pinned && *pinned) << (pinned ? "" : pinned.error().description);
            EXPECT_EQ((*pinned)->downloadSize(), c.total);
            continue;
        }
        ASSERT_FALSE(pinned);
        EXPECT_NE(pinned.error().description.find("listed as larger than any download can be"), std::string::npos)
            << pinned.error().description;
    }
}

// Writes pins to a real file and captures the log, so the download path is exercised through a
// real variable and a real file.
class PublishedModelForDownloadTest : public ::testing::Test {
protected:
    // The package logs its messages as private; the lines are read here.
    void SetUp() override { platform::setRedactPrivate(false); }
    // Redaction goes back on after each test, so later tests see the default.
    void TearDown() override { platform::setRedactPrivate(true); }

    std::filesystem::path write(const std::string& text) {
        const auto file = dir_ / "pins.json";
        // Each call overwrites pins.json, so the faulty text written later replaces the complete
        // one at the same path.
        std::ofstream(file) << text;
        return file;
    }
    platform::Environment environment(std::map<std::string, std::string> values) {
        return platform::Environment(std::move(values));
    }

    testsupport::TempDir dir_;
    platform::ScopedLogCapture log_;
};

TEST_F(PublishedModelForDownloadTest, TheRowIsPinnedOnlyForAMirrorAndSaysSoLoudly) {
    const std::string pins = write(completePins()).string();
    // A loopback address is a hub other than the public one, so it counts as a mirror.
    const std::string mirror = "http://127.0.0.1:8123";
    auto pinned = publishedModelForDownload(
        environment({{kPublishedModelPinsVariable, pins}, {"REGISTRY_URL", mirror}}), "kokoro-82m-v1.0-q8");
    ASSERT_TRUE(pinned);
    EXPECT_NE(pinned->id, kokoroRow().id);
    EXPECT_EQ(pinned->files[0].sha256, kGraphSha);
    // The line is looked for at error level; the loop then checks that it names the variable, the
    // file, the mirror and the pinned folder.
    const auto said = log_->find("not the published ones", platform::LogLevel::error);
    ASSERT_TRUE(said) << ::testing::PrintToString(log_->messages());
    for (const std::string& part : {std::string(kPublishedModelPinsVariable), pins, mirror, pinned->id})
        EXPECT_NE(said->message.find(part), std::string::npos) << said->message << " lacks " << part;

    // The other name of the mirror counts as well.
    EXPECT_EQ(publishedModelForDownload(
                  environment({{kPublishedModelPinsVariable, pins}, {"MODEL_REGISTRY_URL", mirror}}),
                  "kokoro-82m-v1.0-q8")
                  ->id,
              pinned->id);
}

TEST_F(PublishedModelForDownloadTest, EverythingElseKeepsThePublishedPins) {
    const std::string complete = write(completePins()).string();
    // A null logged means the case must log nothing: an unset or empty variable is silent, while
    // each refusal says why.
    const struct {
        const char* what;
        std::map<std::string, std::string> environment;
        const char* logged;  // a part of the line that says why, or nothing
    } cases[] = {
        {"no variable", {{"REGISTRY_URL", "http://127.0.0.1:8123"}}, nullptr},
        {"an empty variable", {{kPublishedModelPinsVariable, ""}, {"REGISTRY_URL", "http://127.0.0.1:8123"}}, nullptr},
        {"the public hub", {{kPublishedModelPinsVariable, complete}}, "never from the public model hub"},
        {"the public hub named with a slash",
         {{kPublishedModelPinsVariable, complete}, {"REGISTRY_URL", "https://huggingface.co/"}},
         "never from the public model hub"},
        {"a file that is not there",
         {{kPublishedModelPinsVariable, (dir_ / "missing.json").string()}, {"REGISTRY_URL", "http://127.0.0.1:8123"}},
         "cannot be read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared per case, so one case's line cannot satisfy the next case's check.
        log_->clear();
        auto row = publishedModelForDownload(environment(c.environment), "kokoro-82m-v1.0-q8");
        ASSERT_TRUE(row);
        // Each case must yield a row equal to the catalogue's, id and checksums included.
        EXPECT_EQ(*row, kokoroRow());
        if (c.logged)
            EXPECT_TRUE(log_->contains(c.logged)) << ::testing::PrintToString(log_->messages());
        else
            EXPECT_TRUE(log_->messages().empty()) << ::testing::PrintToString(log_->messages());
    }

    // A faulty entry is said, with the file, and leaves the row as published.
    const std::string faulty = write(R"({"kokoro-82m-v1.0-q8": {"tokenizer.json": {"size": 1}}})").string();
    // The faulty entry lacks the graph file and the tokenizer's checksum, so it is refused as
    // incomplete.
    log_->clear();
    auto row = publishedModelForDownload(
        environment({{kPublishedModelPinsVariable, faulty}, {"REGISTRY_URL", "http://127.0.0.1:8123"}}),
        "kokoro-82m-v1.0-q8");
    ASSERT_TRUE(row);
    EXPECT_EQ(*row, kokoroRow());
    // A refused entry is logged at error level and must name the file it came from.
    const auto said = log_->find("keeps its published checksums", platform::LogLevel::error);
    ASSERT_TRUE(said) << ::testing::PrintToString(log_->messages());
    EXPECT_NE(said->message.find(faulty), std::string::npos) << said->message;

    // An unknown id gives no row, even with no variable set.
    EXPECT_FALSE(publishedModelForDownload(environment({}), "no-such-model"));
}

}  // namespace
}  // namespace auralith
