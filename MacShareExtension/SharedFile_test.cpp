#include "MacShareExtension/SharedFile.h"

#include <fstream>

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
    for (const auto& c : cases) EXPECT_EQ(linksInContent(c.content), c.links) << c.what;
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
