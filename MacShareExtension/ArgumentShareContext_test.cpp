/*
 * Checks how ArgumentAttachment sorts arguments and what each registered type loads, and how
 * ArgumentShareContext turns arguments into items. Files are written into a temporary directory,
 * and relative arguments are resolved against that directory. Loading is a coroutine, so each load
 * is spawned on a ManualExecutor and drained with runUntilIdle before its result is read.
 */
#include "MacShareExtension/ArgumentShareContext.h"

#include <sys/stat.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/runtime/ManualExecutor.h"
#include "platform/testsupport/TempHome.h"

namespace parlowen {
namespace {

using Kind = ArgumentAttachment::Kind;
using ::testing::ElementsAre;

// Renders a loaded item as "url …" or "text …" so one string can state both the alternative held
// and its value.
std::string describe(const SharedItem& item) {
    if (const auto* url = std::get_if<platform::Url>(&item)) return "url " + url->absoluteString();
    if (const auto* text = std::get_if<std::string>(&item)) return "text " + *text;
    return "other";
}

// Every file must exist before classify runs, since classify checks existence and reads contents.
// Each case names the expected kind, the registered types in order, and what the first of those
// types loads.
TEST(ArgumentShareContextTest, ClassifiesEachArgumentAndLoadsItsTypes) {
    testsupport::TempDir dir;
    std::ofstream(dir / "page.html") << "<html></html>";
    const std::string absolute = (dir / "page.html").string();
    struct Case {
        std::string argument;
        Kind kind;
        std::vector<std::string> types;
        std::string firstLoad;  // what the first registered type loads as
    };
    // What a file manager hands over: link files and saved pages stand for their address.
    std::ofstream(dir / "article.url") << "[InternetShortcut]\r\nURL=https://example.com/shortcut\r\n";
    // A saved page counts through its canonical link, even though the HTML is left unclosed.
    std::ofstream(dir / "saved.html") << "<html><head><link rel=\"canonical\" href=\"https://example.com/saved\">";
    // Leading spaces and a trailing newline still leave a text file that is a link.
    std::ofstream(dir / "note.txt") << "  https://example.com/note\n";
    // A readable file with no link stays a file URL and carries no problem.
    std::ofstream(dir / "words.txt") << "no link in here";
    std::ofstream(dir / "app.desktop") << "[Desktop Entry]\nType=Application\nExec=true\n";
    const std::string shortcut = (dir / "article.url").string();
    const std::vector<Case> cases = {
        {"https://example.com/a?b=1", Kind::link, {kTypeURL, kTypePlainText}, "url https://example.com/a?b=1"},
        {"file://" + shortcut, Kind::link, {kTypeURL, kTypePlainText}, "url https://example.com/shortcut"},
        {shortcut, Kind::link, {kTypeURL, kTypePlainText}, "url https://example.com/shortcut"},
        {"saved.html", Kind::link, {kTypeURL, kTypePlainText}, "url https://example.com/saved"},
        {"note.txt", Kind::link, {kTypeURL, kTypePlainText}, "url https://example.com/note"},
        {"words.txt", Kind::fileURL, {kTypeFileURL}, "url file://" + (dir / "words.txt").string()},
        {"app.desktop", Kind::fileURL, {kTypeFileURL}, "url file://" + (dir / "app.desktop").string()},
        {"HTTP://Example.com/", Kind::link, {kTypeURL, kTypePlainText}, "url http://Example.com/"},
        {"file:///etc/hostname", Kind::fileURL, {kTypeFileURL}, "url file:///etc/hostname"},
        {absolute, Kind::fileURL, {kTypeFileURL}, "url file://" + absolute},
        {"page.html", Kind::fileURL, {kTypeFileURL}, "url file://" + absolute},
        {"ftp://example.com/x", Kind::plainText, {kTypePlainText}, "text ftp://example.com/x"},
        {"a few words", Kind::plainText, {kTypePlainText}, "text a few words"},
        {"", Kind::plainText, {kTypePlainText}, "text "},
    };
    // loadItem returns a task, so it only finishes when this executor is drained.
    platform::ManualExecutor executor;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argument);
        const auto attachment = ArgumentAttachment::classify(c.argument, dir.path());
        EXPECT_EQ(attachment->kind(), c.kind);
        EXPECT_EQ(attachment->registeredTypeIdentifiers(), c.types);
        auto load = platform::spawn(executor, attachment->loadItem(c.types.front()));
        executor.runUntilIdle();
        // The first registered type must always load; a missing value here would mean the
        // registered list and the conformance check disagree.
        ASSERT_TRUE(load.value());
        EXPECT_EQ(describe(*load.value()), c.firstLoad);
    }
}

// A file URL names its file by bytes: a name that is not UTF-8 (Latin-1
// "café") is found as its plain path is. A link file whose address has a
// scheme that only begins with "http" stays a file.
TEST(ArgumentShareContextTest, AFileURLIsDecodedToTheBytesOfItsNameAndOnlyWebLinksCount) {
    testsupport::TempDir dir;
    // The raw byte 0xE9 in the name makes a file name that is not valid UTF-8.
    const std::string latin1 = (dir / "caf\xE9.url").string();
    std::ofstream(latin1) << "[InternetShortcut]\r\nURL=https://example.com/cafe\r\n";
    // The scheme begins with "http" but is not http(s), so the shortcut names no web link and the
    // file stays a file URL.
    std::ofstream(dir / "odd.url") << "[InternetShortcut]\r\nURL=httpx://example.com/odd\r\n";
    // The same holds for a text file whose only line has such a scheme.
    std::ofstream(dir / "odd.txt") << "https2://example.com/two";
    platform::ManualExecutor executor;
    struct Case {
        std::string argument;
        Kind kind;
    };
    // The percent-encoded URL and the raw Latin-1 path must both reach the same shortcut.
    // "http-evil:run" parses with an http-like scheme but is neither a web link nor an existing
    // path, so it stays plain text.
    const std::vector<Case> cases = {
        {"file://" + dir.path().string() + "/caf%E9.url", Kind::link},
        {latin1, Kind::link},
        {"file://" + dir.path().string() + "/odd.url", Kind::fileURL},
        {"odd.txt", Kind::fileURL},
        {"http-evil:run", Kind::plainText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argument);
        const auto attachment = ArgumentAttachment::classify(c.argument, dir.path());
        EXPECT_EQ(attachment->kind(), c.kind);
        // None of these files fails to read, so no case may carry a problem.
        EXPECT_FALSE(attachment->problem());
        // Only link cases are loaded; both of them point at the same shortcut address.
        if (c.kind != Kind::link) continue;
        auto load = platform::spawn(executor, attachment->loadItem(kTypeURL));
        executor.runUntilIdle();
        ASSERT_TRUE(load.value());
        EXPECT_EQ(describe(*load.value()), "url https://example.com/cafe");
    }
}

// A file that cannot be read (here a pipe, which is not waited on) stays a
// file, and its item carries why for the panel.
TEST(ArgumentShareContextTest, AFileThatCannotBeReadGivesItsItemTheProblem) {
    testsupport::TempDir dir;
    // A FIFO exists as a path but is not a regular file, which drives the unreadable branch
    // without blocking on a read.
    ASSERT_EQ(::mkfifo((dir / "pipe.html").c_str(), 0600), 0);
    ArgumentShareContext context({"pipe.html", "https://a.example/"}, dir.path(), [] {});
    const auto items = context.inputItems();
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 2u);
    // The problem text, with its curly quotes, reaches the item unchanged.
    EXPECT_EQ((*items)[0].problem, "\u201Cpipe.html\u201D is a pipe, not a file, so it was not read.");
    // The unreadable file still registers only the file URL type.
    EXPECT_EQ((*items)[0].attachments.at(0)->registeredTypeIdentifiers(), std::vector<std::string>{kTypeFileURL});
    // A failure in one argument leaves the items of the other arguments untouched.
    EXPECT_FALSE((*items)[1].problem);
}

TEST(ArgumentShareContextTest, BroaderTypesConformAndOthersFailToLoad) {
    // The file may not exist; either way it is a file URL, which conforms to the broader URL type
    // but not to text.
    const auto file = ArgumentAttachment::classify("file:///tmp/x", "/");
    EXPECT_TRUE(file->hasItemConformingTo(kTypeURL));
    EXPECT_FALSE(file->hasItemConformingTo(kTypeText));
    const auto text = ArgumentAttachment::classify("words", "/");
    EXPECT_TRUE(text->hasItemConformingTo(kTypeText));
    EXPECT_FALSE(text->hasItemConformingTo(kTypeURL));
    platform::ManualExecutor executor;
    // A type outside the registered and widened sets makes loadItem return an error rather than
    // any item.
    auto load = platform::spawn(executor, text->loadItem(kTypeWebArchive));
    executor.runUntilIdle();
    EXPECT_FALSE(load.value());
}

// Each argument makes exactly one item with one attachment and no attributed content text, and
// completing runs the callback once per call.
TEST(ArgumentShareContextTest, EachArgumentIsOneItemAndCompletingCallsBack) {
    int completions = 0;
    ArgumentShareContext context({"https://a.example/", "words"}, "/", [&] { ++completions; });
    const auto items = context.inputItems();
    ASSERT_TRUE(items);
    ASSERT_EQ(items->size(), 2u);
    for (const auto& item : *items) {
        EXPECT_EQ(item.attachments.size(), 1u);
        EXPECT_FALSE(item.attributedContentText);
    }
    context.completeRequest();
    EXPECT_EQ(completions, 1);
}

}  // namespace
}  // namespace parlowen
