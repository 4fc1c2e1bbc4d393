#include "MacShareExtension/SharedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/testsupport/TempHome.h"

namespace parlowen {
namespace {

using Links = std::vector<std::string>;

// Each kind of file a desktop may hand over, as browsers, file managers and
// desktops write them.
TEST(SharedFileTest, EachKindOfFileGivesTheAddressesItNamesInOrder) {
    struct Case {
        const char* what;
        std::string content;
        Links links;
    };
    const std::vector<Case> cases = {
        {"an Internet shortcut with a byte-order mark and CRLF",
         "\xEF\xBB\xBF[InternetShortcut]\r\nURL=https://example.com/a\r\nIconIndex=0\r\n", {"https://example.com/a"}},
        {"an Internet shortcut without its URL", "[InternetShortcut]\nIconIndex=0\n", {}},
        {"a desktop link", "[Desktop Entry]\nName=A\nType=Link\nURL=https://example.com/b\n", {"https://example.com/b"}},
        {"KDE's desktop link", "[Desktop Entry]\nEncoding=UTF-8\nType=Link\nURL[$e]=https://example.com/k\n",
         {"https://example.com/k"}},
        {"an application's entry", "[Desktop Entry]\nType=Application\nExec=true\nURL=https://example.com/x\n", {}},
        {"a browser's web archive",
         "From: <Saved by Blink>\r\nSnapshot-Content-Location: https://example.com/c\r\nSubject: C\r\n"
         "MIME-Version: 1.0\r\nContent-Type: multipart/related;\r\n\ttype=\"text/html\";\r\n\tboundary=\"--b\"\r\n\r\n"
         "----b\r\nContent-Type: text/html\r\nContent-Location: https://example.com/c\r\n\r\n<html></html>",
         {"https://example.com/c", "https://example.com/c"}},
        {"an archive that names only its first part",
         "MIME-Version: 1.0\nContent-Type: Multipart/Related; boundary=\"x\"\n\n--x\nContent-Location: "
         "https://example.com/d\n\n<html>",
         {"https://example.com/d"}},
        {"a saved page: canonical, og:url, then the browser's note",
         "<!DOCTYPE html>\n<!-- saved from url=(0021)https://example.com/n -->\n<html><head>"
         "<meta property=\"og:url\" content=\"https://example.com/og\">"
         "<link rel=\"Canonical\" href=\"https://example.com/canonical\"></head><body><p>Text</p></body></html>",
         {"https://example.com/canonical", "https://example.com/og", "https://example.com/n"}},
        {"a page with none of them", "<html><body><a href=\"https://example.com/other\">x</a></body></html>", {}},
        {"a page whose link is only an alternate", "<html><head><link rel=\"alternate\" href=\"https://e.x/\">", {}},
        {"text", "  https://example.com/t\n", {"  https://example.com/t\n"}},
    };
    for (const auto& c : cases) EXPECT_EQ(linksInContent(c.content).value_or(Links{"<failed>"}), c.links) << c.what;
}

// One start tag of `count` distinct attributes.
std::string elementWithAttributes(std::size_t count) {
    std::string tag = "<meta";
    for (std::size_t i = 0; i < count; ++i) tag += " a" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
    return tag + ">";
}

// The parser compares each attribute of an element with all before it: a
// page is read only up to an element that carries more than any page needs,
// so such a page ends at once. What it named before is kept; else the
// answer says why nothing was found. Elements as real pages carry them, and
// big ones (an inline image), are read through.
TEST(SharedFileTest, APageIsReadOnlyUpToAnElementWithTooManyAttributes) {
    const std::string crowded = elementWithAttributes(20'000);
    const auto before = linksInContent("<html><head><link rel=canonical href=https://example.com/before>" + crowded +
                                       "<meta property=og:url content=https://example.com/after></head></html>");
    EXPECT_EQ(before.value_or(Links{}), Links{"https://example.com/before"});

    const auto nothing =
        linksInContent("<html><head>" + crowded + "<link rel=canonical href=https://example.com/after></head></html>");
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().description,
              "The page is too complex to read: one of its elements carries more than 64 attributes.");

    // As many as allowed, in an element split over many pieces by a long value; then an inline image.
    std::string fine = elementWithAttributes(kMaxPageAttributes - 1);
    fine.insert(fine.size() - 1, " data-long=\"" + std::string(100'000, 'x') + " a b c d e f g h\"");
    const std::string image = "<link rel=icon href=\"data:image/png;base64," + std::string(300'000, 'A') + "\">";
    EXPECT_EQ(linksInContent("<html><head>" + fine + image + "<link rel=canonical href=https://example.com/c>")
                  .value_or(Links{}),
              Links{"https://example.com/c"});
}

// What is no regular file is refused at once, without waiting on it: a
// pipe's open would wait for a writer for ever. Each answer names the file
// and what it is.
TEST(SharedFileTest, WhatIsNoRegularFileIsRefusedWithoutWaitingOnIt) {
    testsupport::TempDir dir;
    const auto pipe = dir / "pipe.html";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    std::filesystem::create_symlink(pipe, dir / "link.url");
    std::filesystem::create_directory(dir / "Saved pages");
    // Were the reader to open the pipe and wait, this writer lets it through,
    // so that the test ends either way (with an empty read, not a refusal).
    std::jthread writer([&pipe] {
        const int fd = ::open(pipe.c_str(), O_WRONLY);
        if (fd >= 0) ::close(fd);
    });
    struct Case {
        std::filesystem::path file;
        std::string description;
    };
    const std::vector<Case> cases = {
        {pipe, "\u201Cpipe.html\u201D is a pipe, not a file, so it was not read."},
        {dir / "link.url", "\u201Clink.url\u201D is a pipe, not a file, so it was not read."},
        {dir / "Saved pages", "\u201CSaved pages\u201D is a folder, not a file, so it was not read."},
        {"/dev/null", "\u201Cnull\u201D is a device, not a file, so it was not read."},
    };
    for (const auto& c : cases) {
        const auto links = linksInFile(c.file);
        ASSERT_FALSE(links) << c.file;
        EXPECT_EQ(links.error().description, c.description);
    }
    // The writer waits for a reader until one comes.
    const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
    writer.join();
    if (reader >= 0) ::close(reader);
}

TEST(SharedFileTest, AFileIsReadUpToItsLimitAndAMissingOneFails) {
    testsupport::TempDir dir;
    std::ofstream(dir / "page.html") << "<html><head><link rel=canonical href=https://example.com/p></head>"
                                     << std::string(kMaxSharedFileBytes, ' ');
    EXPECT_EQ(linksInFile(dir / "page.html").value_or(Links{}), Links{"https://example.com/p"});
    const auto missing = linksInFile(dir / "gone.url");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().description.find("gone.url"), std::string::npos) << missing.error().description;
}

}  // namespace
}  // namespace parlowen
