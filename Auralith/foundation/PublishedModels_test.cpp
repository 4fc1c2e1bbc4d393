// The catalogue of published models: every row pinned and complete, the
// rows the voice and the recogniser need, nothing this build cannot run, and
// the check that keeps a faulty row from being downloaded.

#include "Auralith/foundation/PublishedModels.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <sstream>

#include "Auralith/foundation/Repo.h"

namespace auralith {
namespace {

using Role = PublishedFileRole;

// Checks every catalogue row: it is valid, its id is unique, its text fields are filled, each file
// carries its own checksum, and lookup by id returns this very row.
TEST(PublishedModelsTest, EveryRowIsPinnedCompleteAndValid) {
    std::set<std::string> ids;
    for (const auto& m : publishedModels()) {
        SCOPED_TRACE(m.id);
        // gtest evaluates the streamed message only when the expectation fails, so error() is read
        // only on a failed status.
        EXPECT_TRUE(validatePublishedModel(m)) << validatePublishedModel(m).error().description;
        EXPECT_EQ(m.revision.size(), 40u);
        EXPECT_TRUE(ids.insert(m.id).second) << "id twice";
        EXPECT_FALSE(m.displayName.empty());
        EXPECT_FALSE(m.summary.empty());
        EXPECT_FALSE(m.licence.empty());
        // Every figure was found: the rows carry their own checksums.
        for (const auto& f : m.files) EXPECT_TRUE(f.sha256.has_value()) << f.path;
        // Comparing addresses shows that findPublishedModel hands back a pointer into the
        // catalogue, not a copy.
        EXPECT_EQ(findPublishedModel(m.id), &m);
    }
    // An id that is only a prefix of real ids must find nothing.
    EXPECT_EQ(findPublishedModel("kokoro"), nullptr);
}

// Keeps compiled-bundle extensions and the other catalogue's owner out of every row, and requires
// each file with a graph role to be a ".onnx" file.
TEST(PublishedModelsTest, NothingOffersFilesThisBuildCannotRun) {
    for (const auto& m : publishedModels()) {
        SCOPED_TRACE(m.id);
        // Compiled bundles of another platform live in the other catalogue's repositories.
        EXPECT_EQ(m.repository.find("Corvexa/"), std::string::npos);
        for (const auto& f : m.files) {
            EXPECT_EQ(f.path.find(".mlmodelc"), std::string::npos) << f.path;
            EXPECT_EQ(f.path.find(".mlpackage"), std::string::npos) << f.path;
            if (isGraphRole(f.role)) {
                EXPECT_TRUE(f.path.ends_with(".onnx")) << f.path;
            }
        }
    }
}

TEST(PublishedModelsTest, EachLoaderFindsTheFilesItTakes) {
    // needs.at throws out_of_range for a loader missing from this map. A new loader therefore
    // fails the test until its needs are listed here.
    const std::map<PublishedModelLoader, std::vector<Role>> needs{
        {PublishedModelLoader::kokoroSingleGraph, {Role::model, Role::vocabulary}},
        {PublishedModelLoader::parakeetTdtEncoderDecoderJoint, {Role::encoder, Role::decoderJoint, Role::vocabulary}},
        {PublishedModelLoader::sileroVad, {Role::model}},
    };
    for (const auto& m : publishedModels()) {
        SCOPED_TRACE(m.id);
        for (auto role : needs.at(m.loader)) EXPECT_NE(m.file(role), nullptr) << roleName(role);
    }
}

TEST(PublishedModelsTest, TheVoiceAndTheRecognisersAreOffered) {
    const auto* q8 = findPublishedModel("kokoro-82m-v1.0-q8");
    const auto* fp32 = findPublishedModel("kokoro-82m-v1.0-fp32");
    ASSERT_TRUE(q8 && fp32);
    EXPECT_EQ(q8->file(Role::model)->path, "onnx/model_quantized.onnx");
    EXPECT_EQ(fp32->file(Role::model)->path, "onnx/model.onnx");
    EXPECT_EQ(q8->file(Role::vocabulary)->path, "tokenizer.json");
    EXPECT_EQ(q8->repository, fp32->repository);
    // 92,361,116 + 3,497 = 92,364,613 bytes for the 8-bit row, against 325,535,729 for full
    // precision.
    EXPECT_LT(q8->downloadSize(), fp32->downloadSize());

    for (const char* id : {"parakeet-tdt-0.6b-v2-int8", "parakeet-tdt-0.6b-v3-int8"}) {
        const auto* m = findPublishedModel(id);
        ASSERT_NE(m, nullptr) << id;
        EXPECT_EQ(m->loader, PublishedModelLoader::parakeetTdtEncoderDecoderJoint);
        EXPECT_EQ(m->file(Role::encoder)->path, "encoder-model.int8.onnx");
        EXPECT_EQ(m->purpose, ModelPurpose::speechRecognition);
    }
    const auto* vad = findPublishedModel("silero-vad-onnx");
    ASSERT_NE(vad, nullptr);
    EXPECT_EQ(vad->loader, PublishedModelLoader::sileroVad);
    // The Parakeet v3 download: encoder, decoder-and-joint, vocabulary and configuration.
    EXPECT_EQ(findPublishedModel("parakeet-tdt-0.6b-v3-int8")->downloadSize(),
              652'183'999 + 18'202'004 + 93'939 + 97);
}

// 92,364,613 is the 8-bit row's download size. It reads 92 to the nearest megabyte, 93 rounded up
// and 92 rounded down.
TEST(PublishedModelsTest, SizesReadInDecimalMegabytesRoundedAsTheirUseNeeds) {
    using R = MegabyteRounding;
    const struct {
        std::uint64_t bytes;
        R rounding;
        const char* text;
    } cases[] = {
        {0, R::nearest, "0 MB"},
        {1, R::nearest, "1 MB"},  // something never reads as nothing
        {499'999, R::nearest, "1 MB"},
        {1'499'999, R::nearest, "1 MB"},
        {1'500'000, R::nearest, "2 MB"},
        {92'364'613, R::nearest, "92 MB"},
        {92'364'613, R::up, "93 MB"},
        {92'364'613, R::down, "92 MB"},
        {650'000'000, R::up, "650 MB"},
        {650'000'001, R::up, "651 MB"},
        {999'999, R::down, "0 MB"},
    };
    for (const auto& c : cases) EXPECT_EQ(megabytesText(c.bytes, c.rounding), c.text) << c.bytes;
}

// The figures users read in the documents are the ones the program shows.
TEST(PublishedModelsTest, TheDocumentsGiveEachDownloadTheSizeTheProgramShows) {
    // Reads a whole file under the source-directory macro. A missing file gives an empty string,
    // which the ASSERT_FALSE checks below stop on.
    const auto text = [](const char* name) {
        std::ifstream in(std::filesystem::path(PARLOWEN_SOURCE_DIR) / name);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    };
    const std::string models = text("docs/models.md");
    const std::string readme = text("README.md");
    ASSERT_FALSE(models.empty());
    ASSERT_FALSE(readme.empty());
    // Returns the whole line holding the first match. When no newline precedes the match, rfind
    // gives npos, and npos + 1 wraps to 0. A last line without a newline runs to the end of the
    // text.
    const auto lineWith = [](const std::string& doc, const std::string& key) {
        const auto at = doc.find(key);
        if (at == std::string::npos) return std::string();
        const auto start = doc.rfind('\n', at) + 1;
        return doc.substr(start, doc.find('\n', at) - start);
    };
    // The README's table names the models as people do.
    const std::map<std::string, std::string> readmeRows{
        {"kokoro-82m-v1.0-q8", "| Kokoro 82M v1.0, 8-bit |"},
        {"kokoro-82m-v1.0-fp32", "| Kokoro 82M v1.0, full precision |"},
        {"parakeet-tdt-0.6b-v2-int8", "| Parakeet TDT 0.6B v2, 8-bit encoder |"},
        {"parakeet-tdt-0.6b-v3-int8", "| Parakeet TDT 0.6B v3, 8-bit encoder |"},
        {"silero-vad-onnx", "| Silero VAD |"},
    };
    for (const auto& m : publishedModels()) {
        SCOPED_TRACE(m.id);
        const std::string size = m.downloadSizeText();
        // The models document's line naming the id in backticks inside parentheses must show "|
        // <size>:".
        EXPECT_NE(lineWith(models, "(`" + m.id + "`)").find("| " + size + ":"), std::string::npos);
        ASSERT_TRUE(readmeRows.contains(m.id));
        // The README row must show the size between table bars.
        EXPECT_NE(lineWith(readme, readmeRows.at(m.id)).find("| " + size + " |"), std::string::npos);
    }
    // Pins the shown text for 92,364,613 bytes.
    EXPECT_EQ(findPublishedModel("kokoro-82m-v1.0-q8")->downloadSizeText(), "92 MB");
}

// Only the first path component of each bundle folder is compared. No model id may equal one.
TEST(PublishedModelsTest, ModelFoldersStayClearOfTheBundleFolders) {
    std::set<std::string> bundleFolders;
    for (Repo repo : Repo::allCases()) {
        const std::string folder(repo.folderName());
        bundleFolders.insert(folder.substr(0, folder.find('/')));
    }
    for (const auto& m : publishedModels()) EXPECT_FALSE(bundleFolders.contains(m.id)) << m.id;
}

// Each fault is applied to a copy of a valid row and must be refused in the "PublishedModels"
// domain.
TEST(PublishedModelsTest, AFaultyRowIsRefusedWithItsFault) {
    const PublishedModel good = *findPublishedModel("silero-vad-onnx");
    ASSERT_TRUE(validatePublishedModel(good));
    const std::vector<std::pair<std::string, std::function<void(PublishedModel&)>>> faults{
        {"a branch for a revision", [](PublishedModel& m) { m.revision = "main"; }},
        {"a short revision", [](PublishedModel& m) { m.revision = "e71cae9"; }},
        {"upper-case hex", [](PublishedModel& m) { m.revision = "E71CAE966052B992A7ECA6B17738916CE0ECA4EC"; }},
        {"an id with a slash", [](PublishedModel& m) { m.id = "a/b"; }},
        {"a hidden id", [](PublishedModel& m) { m.id = ".downloads"; }},
        {"no owner", [](PublishedModel& m) { m.repository = "silero-vad"; }},
        {"no files", [](PublishedModel& m) { m.files.clear(); }},
        {"a parent path", [](PublishedModel& m) { m.files[0].path = "../model.onnx"; }},
        {"an absolute path", [](PublishedModel& m) { m.files[0].path = "/tmp/model.onnx"; }},
        {"an empty part", [](PublishedModel& m) { m.files[0].path = "onnx//model.onnx"; }},
        {"a hidden file", [](PublishedModel& m) { m.files[0].path = "onnx/.model.onnx.auralith-download"; }},
        {"a file twice", [](PublishedModel& m) { m.files.push_back(m.files[0]); }},
        {"no size", [](PublishedModel& m) { m.files[0].size = 0; }},
        {"sizes adding up past any download",
         [](PublishedModel& m) {
             // int64 max plus 1 passes the limit of any download. The second file copies the role
             // and checksum, so only the sum is at fault.
             m.files[0].size = std::numeric_limits<std::int64_t>::max();
             m.files.push_back({"extra.bin", m.files[0].role, 1, m.files[0].sha256});
         }},
        {"a short checksum", [](PublishedModel& m) { m.files[0].sha256 = std::string(63, 'a'); }},
        {"an upper-case checksum", [](PublishedModel& m) { m.files[0].sha256 = std::string(64, 'A'); }},
    };
    for (const auto& [what, spoil] : faults) {
        // A fresh copy for each case keeps one fault from hiding another.
        PublishedModel m = good;
        spoil(m);
        const auto status = validatePublishedModel(m);
        ASSERT_FALSE(status) << what;
        EXPECT_EQ(status.error().domain, "PublishedModels") << what;
    }
    // A row may leave a checksum to the hub's listing.
    PublishedModel open = good;
    // A row with no checksum is still valid.
    open.files[0].sha256.reset();
    EXPECT_TRUE(validatePublishedModel(open));
}

}  // namespace
}  // namespace auralith
