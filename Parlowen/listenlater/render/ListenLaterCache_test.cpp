/*
 * Checks the render cache against a real temporary caches folder: how names are built from
 * identifiers, which entries pruning and staging-file removal take and which they keep, and that a
 * missing or unmakeable folder is tolerated. The fixture owns a fresh cache per test; touch
 * creates files by raw name or by a cache URL, and remaining lists what is left, sorted so
 * expectations can be written as fixed vectors. A last test checks the renderer error texts and
 * their conversion to a platform error.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "Parlowen/listenlater/render/ListenLaterCache.h"
#include "Parlowen/listenlater/render/ListenLaterRenderer.h"
#include "platform/testsupport/TempHome.h"

using namespace parlowen;
using platform::Uuid;
namespace fs = std::filesystem;

namespace {

// Fixed identifiers, so the expected names can be written out in the assertions.
const Uuid kLive = *Uuid::fromString("11111111-1111-4111-8111-111111111111");
const Uuid kGone = *Uuid::fromString("22222222-2222-4222-8222-222222222222");
const Uuid kOther = *Uuid::fromString("33333333-3333-4333-8333-333333333333");

class ListenLaterCacheTest : public ::testing::Test {
protected:
    testsupport::TempDir caches;
    ListenLaterCache cache{caches.path()};

    // Going through directory() creates the folder first; each file holds its own name.
    void touch(const std::string& name) { std::ofstream(cache.directory() / name) << name; }
    void touch(const platform::Url& url) { std::ofstream(url.filePath()) << url.absoluteString(); }
    std::vector<std::string> remaining() const {
        std::vector<std::string> names;
        // This iterator throws if the folder is missing, so remaining is only used after something
        // has created it.
        for (const auto& e : fs::directory_iterator(caches / "com.kelvatrum.Parlowen/listen-later"))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(ListenLaterCacheTest, NamesEveryFileAfterTheUpperCaseIdentifier) {
    // Parsed from lower-case text, yet every name below is expected in upper case.
    const Uuid id = *Uuid::fromString("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    const fs::path folder = caches / "com.kelvatrum.Parlowen" / "listen-later";
    // Nothing is created on disk until a name is asked for.
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(cache.audioFileURL(id, "caf").filePath(), folder / "E621E1F8-C36C-495A-93FC-0C247A3E6E5F.caf");
    EXPECT_TRUE(fs::is_directory(folder));  // asking for a name creates the folder
    EXPECT_EQ(cache.heroImageURL(id, "webp").filePath(), folder / "E621E1F8-C36C-495A-93FC-0C247A3E6E5F-hero.webp");
    EXPECT_EQ(cache.podcastAudioFileURL(id).filePath(), folder / "E621E1F8-C36C-495A-93FC-0C247A3E6E5F-podcast.caf");
    EXPECT_TRUE(cache.audioFileURL(id, "caf").isFileURL());
}

TEST_F(ListenLaterCacheTest, PruneRemovesOnlyFilesOfIdentifiersThatAreNotLive) {
    touch(cache.audioFileURL(kLive, "caf"));
    touch(cache.heroImageURL(kLive, "webp"));
    touch(cache.podcastAudioFileURL(kLive));
    touch(cache.audioFileURL(kGone, "caf"));
    touch(cache.heroImageURL(kGone, "jpg"));
    touch(cache.podcastAudioFileURL(kGone));
    touch(".DS_Store");                                    // shorter than an identifier
    touch("not-an-identifier-but-forty-chars-long");      // 40 characters, no identifier
    touch("11111111-1111-4111-8111-11111111111x.caf");     // almost an identifier
    // 35 characters: one short of an identifier, so it is kept.
    touch(std::string("11111111-1111-4111-8111-111111111111").substr(0, 35));
    fs::create_directory(cache.directory() / (kGone.uuidString() + "-parts"));  // a folder goes too
    // A file inside the folder checks that remove_all takes a non-empty folder.
    std::ofstream(cache.directory() / (kGone.uuidString() + "-parts") / "chunk") << "x";

    // 4 = kGone's audio, hero and podcast files plus its "-parts" folder.
    EXPECT_EQ(cache.pruneOrphans({kLive}), 4u);
    EXPECT_EQ(remaining(), (std::vector<std::string>{
                               ".DS_Store", "11111111-1111-4111-8111-11111111111",
                               "11111111-1111-4111-8111-111111111111-hero.webp",
                               "11111111-1111-4111-8111-111111111111-podcast.caf",
                               "11111111-1111-4111-8111-111111111111.caf",
                               "11111111-1111-4111-8111-11111111111x.caf",
                               "not-an-identifier-but-forty-chars-long"}));
}

TEST_F(ListenLaterCacheTest, PruneComparesTheCanonicalUpperCaseText) {
    const Uuid id = *Uuid::fromString("AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA");
    touch("aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa.caf");
    touch(cache.audioFileURL(id, "caf"));
    // Of the two files, only the lower-case one is pruned: its text is not the live identifier's
    // canonical form.
    EXPECT_EQ(cache.pruneOrphans({id}), 1u);
    EXPECT_EQ(remaining(), std::vector<std::string>{"AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA.caf"});
}

TEST_F(ListenLaterCacheTest, PruneWithNoLiveItemsKeepsOnlyNamesWithoutIdentifiers) {
    touch(cache.audioFileURL(kLive, "caf"));
    touch(cache.heroImageURL(kOther, "png"));
    touch("notes.txt");
    // 2 = kLive's audio and kOther's hero image; with no live items only the name without an
    // identifier survives.
    EXPECT_EQ(cache.pruneOrphans({}), 2u);
    EXPECT_EQ(remaining(), std::vector<std::string>{"notes.txt"});
}

TEST_F(ListenLaterCacheTest, PruneAndRemoveDoNothingWithoutAFolder) {
    // The folder was never created, so listing fails and nothing is counted.
    EXPECT_EQ(cache.pruneOrphans({}), 0u);
    cache.removeFiles(kLive);
    // removeFiles on a missing folder neither fails nor creates anything.
    EXPECT_FALSE(fs::exists(caches / "com.kelvatrum.Parlowen" / "listen-later" / kLive.uuidString()));
}

TEST_F(ListenLaterCacheTest, RemoveFilesTakesEveryFileOfOneItemAndNothingElse) {
    touch(cache.audioFileURL(kLive, "caf"));
    touch(cache.heroImageURL(kLive, "gif"));
    touch(cache.podcastAudioFileURL(kLive));
    touch(cache.audioFileURL(kOther, "caf"));
    touch("keep.txt");
    cache.removeFiles(kLive);
    EXPECT_EQ(remaining(), (std::vector<std::string>{"33333333-3333-4333-8333-333333333333.caf", "keep.txt"}));
    // An identifier with no files is a no-op.
    cache.removeFiles(kGone);  // no files: nothing happens
    EXPECT_EQ(remaining().size(), 2u);
}

// At start no render runs: every staging file is left from one an earlier
// run did not finish, articles' and podcasts' alike. The finished audio stays.
TEST_F(ListenLaterCacheTest, RemovingUnfinishedRendersTakesOnlyTheirStagingFiles) {
    touch(cache.audioFileURL(kLive, "caf"));
    touch(kLive.uuidString() + ".caf.rendering");
    touch(cache.podcastAudioFileURL(kLive));
    touch(kLive.uuidString() + "-podcast.caf.rendering");
    touch(kOther.uuidString() + ".caf.rendering");  // an item that has no audio yet
    touch("notes.rendering");                        // no identifier: not the cache's
    touch(kOther.uuidString() + ".rendering.caf");
    // 3 = the three names that begin with an identifier and end in ".rendering"; the
    // ".rendering.caf" name and "notes.rendering" stay.
    EXPECT_EQ(cache.removeUnfinishedRenders(), 3u);
    EXPECT_EQ(remaining(), (std::vector<std::string>{"11111111-1111-4111-8111-111111111111-podcast.caf",
                                                     "11111111-1111-4111-8111-111111111111.caf",
                                                     "33333333-3333-4333-8333-333333333333.rendering.caf",
                                                     "notes.rendering"}));
    // Running it again finds nothing left to remove.
    EXPECT_EQ(cache.removeUnfinishedRenders(), 0u);
}

TEST(ListenLaterCacheFolder, AFolderThatCannotBeMadeIsIgnored) {
    testsupport::TempDir dir;
    // A plain file where the caches folder should be makes creating the cache folder fail.
    std::ofstream(dir / "caches") << "a file where the folder should be";
    ListenLaterCache cache(dir / "caches");
    // The path is still composed even though the folder could not be made.
    const auto url = cache.audioFileURL(kLive, "caf");  // does not throw or fail
    EXPECT_EQ(url.filePath(), dir / "caches" / "com.kelvatrum.Parlowen" / "listen-later" / (kLive.uuidString() + ".caf"));
    // Listing fails, so pruning reports 0 rather than an error.
    EXPECT_EQ(cache.pruneOrphans({}), 0u);
}

TEST(ListenLaterRendererError, DescriptionsArePrefixAndDetail) {
    EXPECT_EQ(ListenLaterRendererError::engineUnavailable("no model").description(), "Engine unavailable: no model");
    EXPECT_EQ(ListenLaterRendererError::synthesisFailed("no audio").description(), "Synthesis failed: no audio");
    EXPECT_EQ(ListenLaterRendererError::fileWriteFailed("disk full").description(), "File write failed: disk full");
    // toError carries the domain, the case name and the same description.
    const platform::Error e = toError(ListenLaterRendererError::synthesisFailed("x"));
    EXPECT_EQ(e.domain, "ListenLaterRendererError");
    EXPECT_EQ(e.caseName, "synthesisFailed");
    EXPECT_EQ(e.description, "Synthesis failed: x");
}

}  // namespace
