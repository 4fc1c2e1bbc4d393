#include "platform/values/Url.h"

#include <unordered_set>

#include <gtest/gtest.h>

namespace {

using platform::Url;
using platform::UrlCharacterSet;

TEST(Url, ParseTable) {
    const struct {
        const char* text;
        const char* absolute;
        const char* scheme;
        std::optional<std::string> host;
        std::optional<int> port;
        const char* path;
        std::optional<std::string> query;
        std::optional<std::string> fragment;
    } cases[] = {
        {"https://api.example.com/v1/models", "https://api.example.com/v1/models", "https", "api.example.com", {},
         "/v1/models", {}, {}},
        {"HTTPS://Example.COM", "https://Example.COM/", "https", "Example.COM", {}, "/", {}, {}},
        {"http://127.0.0.1:8080/a%20b/c?x=1&y=%2F#top", "http://127.0.0.1:8080/a%20b/c?x=1&y=%2F#top", "http",
         "127.0.0.1", 8080, "/a b/c", "x=1&y=%2F", "top"},
        {"http://host:80/x", "http://host:80/x", "http", "host", 80, "/x", {}, {}},
        {"https://[::1]:8443/", "https://[::1]:8443/", "https", "::1", 8443, "/", {}, {}},
        {"https://h/dir/", "https://h/dir/", "https", "h", {}, "/dir", {}, {}},
        {"https://h/a/../b/./c", "https://h/b/c", "https", "h", {}, "/b/c", {}, {}},
        {"myapp://callback/done?ok=1", "myapp://callback/done?ok=1", "myapp", "callback", {}, "/done", "ok=1", {}},
        {"file:///tmp/a%20b/c.txt", "file:///tmp/a%20b/c.txt", "file", {}, {}, "/tmp/a b/c.txt", {}, {}},
        {"file://localhost/etc/hosts", "file:///etc/hosts", "file", {}, {}, "/etc/hosts", {}, {}},
        {"mailto:?subject=Hi%20there&body=x", "mailto:?subject=Hi%20there&body=x", "mailto", {}, {}, "",
         "subject=Hi%20there&body=x", {}},
        {"x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone",
         "x-apple.systempreferences:com.apple.preference.security?Privacy_Microphone", "x-apple.systempreferences",
         {}, {}, "com.apple.preference.security", "Privacy_Microphone", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto url = Url::parse(c.text);
        ASSERT_TRUE(url);
        EXPECT_EQ(url->absoluteString(), c.absolute);
        EXPECT_EQ(url->scheme(), c.scheme);
        EXPECT_EQ(url->host(), c.host);
        EXPECT_EQ(url->port(), c.port);
        EXPECT_EQ(url->path(), c.path);
        EXPECT_EQ(url->query(), c.query);
        EXPECT_EQ(url->fragment(), c.fragment);
        // What we print parses back to the same URL.
        EXPECT_EQ(Url::parse(url->absoluteString()), url);
    }
}

TEST(Url, RejectsRelativeAndMalformedText) {
    for (const char* bad : {"", "relative/path", "/absolute/path", "//host/x", "https://host/a b", "https://host/%zz",
                            "https://host/%4", "http://", "http://host:99999/", "http://ex ample.com/", "https:host",
                            "https://host/\n", "1http://host/", "https://host/\xC3(", " https://host/"})
        EXPECT_FALSE(Url::parse(bad)) << bad;
}

// curl rewrites these into text it refuses to read: a stored URL must survive a
// write and a read, so they are refused at once.
TEST(Url, RejectsTextWhoseWrittenFormDoesNotReadBack) {
    for (const char* odd : {"file:C//tmp/a.caf", "file:D//x", "FILE:host//y", "https:/@exb7e-%f1a3b4D5d6f",
                            "https://ex%41mple.com/", "https://%e2%80%8b.com/"}) {
        auto url = Url::parse(odd);
        EXPECT_TRUE(!url || Url::parse(url->absoluteString()) == url) << odd;
    }
    EXPECT_FALSE(Url::parse("file:C//tmp/a.caf"));
    EXPECT_FALSE(Url::parse("https:/@exb7e-%f1a3b4D5d6f"));
}

TEST(Url, UserAndPasswordAreDecoded) {
    auto url = Url::parse("https://ann:p%40ss@host/");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->user(), "ann");
    EXPECT_EQ(url->password(), "p@ss");
    EXPECT_EQ(Url::parse("https://host/")->user(), std::nullopt);
}

TEST(Url, FileUrlsRoundTripLocalPaths) {
    const auto url = Url::fromFilePath("/home/ann/My Files/100%/café#1?.txt");
    EXPECT_TRUE(url.isFileURL());
    EXPECT_EQ(url.absoluteString(), "file:///home/ann/My%20Files/100%25/caf%C3%A9%231%3F.txt");
    EXPECT_EQ(url.filePath(), "/home/ann/My Files/100%/café#1?.txt");
    EXPECT_EQ(url.lastPathComponent(), "café#1?.txt");
    EXPECT_EQ(url.query(), std::nullopt);

    EXPECT_EQ(Url::fromFilePath("/tmp/folder/").filePath(), "/tmp/folder");
    const auto relative = Url::fromFilePath("notes.txt");
    EXPECT_EQ(relative.filePath(), std::filesystem::current_path() / "notes.txt");
    EXPECT_FALSE(Url::parse("https://h/x")->isFileURL());
}

TEST(Url, AppendingPathComponent) {
    const auto base = *Url::parse("https://huggingface.co/org?x=1#f");
    EXPECT_EQ(base.appendingPathComponent("model").absoluteString(), "https://huggingface.co/org/model?x=1#f");
    EXPECT_EQ(base.appendingPathComponent("a b/c%d").absoluteString(), "https://huggingface.co/org/a%20b/c%25d?x=1#f");
    EXPECT_EQ(Url::parse("https://h")->appendingPathComponent("v1").absoluteString(), "https://h/v1");
    EXPECT_EQ(Url::parse("https://h/dir/")->appendingPathComponent("/x").absoluteString(), "https://h/dir/x");
    const auto file = Url::fromFilePath("/data/cache").appendingPathComponent("usage.json");
    EXPECT_EQ(file.filePath(), "/data/cache/usage.json");
    EXPECT_EQ(file.lastPathComponent(), "usage.json");
}

TEST(Url, ResolvingReferences) {
    const auto base = *Url::parse("https://h/a/b/c?x#y");
    const std::pair<const char*, const char*> cases[] = {
        {"d", "https://h/a/b/d"},       {"../d", "https://h/a/d"},          {"/root", "https://h/root"},
        {"?q2", "https://h/a/b/c?q2"},  {"#f2", "https://h/a/b/c?x#f2"},    {"//other/x", "https://other/x"},
        {"http://abs/", "http://abs/"}, {"", "https://h/a/b/c?x"},
    };
    for (const auto& [ref, expected] : cases) {
        auto resolved = base.resolving(ref);
        ASSERT_TRUE(resolved) << ref;
        EXPECT_EQ(resolved->absoluteString(), expected) << ref;
    }
    EXPECT_FALSE(base.resolving("a b"));
    EXPECT_FALSE(Url::parse("mailto:x@y")->resolving("z"));
}

TEST(PercentEncoding, QueryAndPathSets) {
    const std::string body = "Download Parlowen on the App Store: https://example.com/app?id=1&x=ü";
    EXPECT_EQ(platform::percentEncode(body, UrlCharacterSet::query),
              "Download%20Parlowen%20on%20the%20App%20Store:%20https://example.com/app?id=1&x=%C3%BC");
    EXPECT_EQ(platform::percentEncode("a/b;c?d#e", UrlCharacterSet::path), "a/b%3Bc%3Fd%23e");
    EXPECT_EQ(platform::percentEncode("a/b c~", UrlCharacterSet::unreserved), "a%2Fb%20c~");
    EXPECT_EQ(platform::percentEncode("ann@x:y", UrlCharacterSet::user), "ann%40x%3Ay");

    EXPECT_EQ(platform::percentDecode("a%20b%2Fc%C3%BC"), "a b/cü");
    EXPECT_EQ(platform::percentDecode("%E2%82%ac"), "€");
    EXPECT_FALSE(platform::percentDecode("100%"));
    EXPECT_FALSE(platform::percentDecode("%G0"));
    EXPECT_FALSE(platform::percentDecode("%FF"));  // not UTF-8
}

TEST(Url, EqualityAndHashFollowTheText) {
    std::unordered_set<Url> set{*Url::parse("HTTPS://h/x"), *Url::parse("https://h/x"), *Url::parse("https://H/x")};
    EXPECT_EQ(set.size(), 2u);
}

}  // namespace
