// The Debian package as the package manager and a desktop take it: its
// name and version, what it depends on, what it holds, how large its
// programs are, whether the desktop's and the software centres' tools
// accept its entries and data, and what lintian says of it. The package is
// the one scripts/package made from this build (the package_build fixture).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QColor>
#include <QImage>

#include <algorithm>
#include <map>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "platform/testsupport/Process.h"
#include "platform/testsupport/TempHome.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

const fs::path kPackageDir = PARLOWEN_PACKAGE_DIR;
const fs::path kSource = PARLOWEN_SOURCE_DIR;
const std::vector<int> kIconSizes{16, 22, 24, 32, 48, 64, 128, 256, 512};

testsupport::RunResult run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = 60s) {
    return testsupport::runProcess(argv, platform::Environment::fromProcess(), {.timeout = timeout});
}

std::string readText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The value of `key` in a desktop entry's main group.
std::string desktopValue(const std::string& entry, const std::string& key) {
    for (const auto& line : linesOf(entry))
        if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
    return {};
}

std::string buildNumber() {
    std::string number = readText(PARLOWEN_BUILD_NUMBER_FILE);
    number.erase(number.find_last_not_of('\n') + 1);
    return number;
}

// The version About shows this build as: "0.1.0 (build 20261214.093015)" is
// "0.1.0+20261214.093015".
std::string expectedVersion() { return std::string(PARLOWEN_VERSION) + "+" + buildNumber(); }

class Package : public ::testing::Test {
protected:
    // The one package in the folder, unpacked once for all tests.
    static void SetUpTestSuite() {
        std::vector<fs::path> found;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(kPackageDir, ec))
            if (entry.path().extension() == ".deb") found.push_back(entry.path());
        ASSERT_EQ(found.size(), 1u) << "one package expected in " << kPackageDir;
        deb_ = found[0];
        root_ = new testsupport::TempDir;
        const auto r = run({"dpkg-deb", "-x", deb_.string(), root_->path().string()});
        ASSERT_TRUE(r.ok()) << r.describe();
    }
    static void TearDownTestSuite() {
        delete root_;
        root_ = nullptr;
    }
    void SetUp() override {
        if (deb_.empty() || !root_) GTEST_SKIP() << "no package (see the suite's set-up)";
    }

    static std::string field(const std::string& name) {
        auto r = run({"dpkg-deb", "--field", deb_.string(), name});
        EXPECT_TRUE(r.ok()) << r.describe();
        r.out.erase(r.out.find_last_not_of('\n') + 1);
        return r.out;
    }
    static fs::path unpacked(const std::string& path) { return root_->path() / fs::path(path).relative_path(); }

    static fs::path deb_;
    static testsupport::TempDir* root_;
};
fs::path Package::deb_;
testsupport::TempDir* Package::root_ = nullptr;

// Updates are the package manager's: the version must grow with every build
// and say what About says.
TEST_F(Package, ItsNameAndVersionAreThoseAboutShows) {
    const std::string version = expectedVersion();
    EXPECT_EQ(field("Package"), "parlowen");
    EXPECT_EQ(field("Version"), version);
    EXPECT_EQ(field("Architecture"), "amd64");
    EXPECT_EQ(deb_.filename(), "parlowen_" + version + "_amd64.deb");
    EXPECT_THAT(field("Maintainer"), HasSubstr("<hello@parlowen.app>"));
}

// A user who clones only the last commit (as CI services and many guides
// do) must get the version a full clone gets, not a lower one the package
// manager would refuse as a downgrade.
TEST(PackageVersion, AShallowCloneOfTheCommitBuildsTheSameVersion) {
    const auto head = run({"git", "-C", kSource.string(), "rev-parse", "HEAD"});
    if (!head.ok()) GTEST_SKIP() << "the sources are no git checkout";
    testsupport::TempDir dir;
    const auto shallow = dir / "shallow";
    const auto git = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"git", "-C", shallow.string()});
        const auto r = run(args);
        EXPECT_TRUE(r.ok()) << r.describe();
        return r.out;
    };
    ASSERT_TRUE(run({"git", "init", "-q", shallow.string()}).ok());
    git({"fetch", "-q", "--depth", "1", "file://" + kSource.string(), head.out.substr(0, head.out.find('\n'))});
    git({"checkout", "-q", "FETCH_HEAD"});
    ASSERT_EQ(git({"rev-list", "--count", "HEAD"}), "1\n") << "not a shallow clone";
    const auto number = dir / "number";
    const auto r = run({PARLOWEN_CMAKE_COMMAND, "-DSOURCE_DIR=" + shallow.string(), "-DOUTPUT=" + (dir / "n.cpp").string(),
                        std::string("-DFALLBACK=") + PARLOWEN_VERSION, "-DGIT=git",
                        "-DNUMBER_FILE=" + number.string(),
                        "-DCOMMIT_TIME_FILE=" + (shallow / "packaging/commit-time").string(), "-P",
                        (shallow / "cmake/BuildNumber.cmake").string()});
    ASSERT_TRUE(r.ok()) << r.describe();
    EXPECT_EQ(readText(number), buildNumber() + "\n");
}

// Sources without their commit would make a package whose version does not
// grow: the script says so before it sets up or builds anything (the build
// takes most of an hour on two cores), and goes on where the build will have
// a number: a git archive's commit time, or one the build folder was given.
TEST(PackageScript, RefusesSourcesWithoutTheirCommitBeforeItBuildsAnything) {
    struct Case {
        const char* what;
        std::string commitTime;   // packaging/commit-time
        std::string cachedNumber;  // PARLOWEN_BUILD_NUMBER in the build folder
        bool refused;
    };
    const std::vector<Case> cases = {
        {"a copy of the files alone", "$Format:%ct$\n", "", true},
        {"an archive made by git archive", "1765791015\n", "", false},
        {"a build folder given a number", "$Format:%ct$\n", "20261214.1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::TempDir dir;
        const fs::path sources = dir / "sources";
        for (const char* file : {"scripts/package", "cmake/BuildNumber.cmake"}) {
            fs::create_directories((sources / file).parent_path());
            fs::copy_file(kSource / file, sources / file);
        }
        fs::create_directories(sources / "packaging");
        std::ofstream(sources / "packaging/commit-time") << c.commitTime;
        // Stand-ins that only say they ran.
        for (const char* step : {"setup", "configure"}) {
            std::ofstream(sources / "scripts" / step) << "#!/bin/sh\ntouch \"" << (dir / step).string() << "-ran\"\n";
            fs::permissions(sources / "scripts" / step, fs::perms::owner_all);
        }
        const fs::path build = dir / "build";
        if (!c.cachedNumber.empty()) {
            fs::create_directories(build);
            std::ofstream(build / "CMakeCache.txt") << "PARLOWEN_BUILD_NUMBER:STRING=" << c.cachedNumber << "\n";
        }
        const auto r = testsupport::runProcess(
            {"bash", (sources / "scripts/package").string()},
            platform::Environment::fromProcess().with("PARLOWEN_BUILD_DIR", build.string()), {.timeout = 60s});
        EXPECT_FALSE(r.timedOut);
        EXPECT_EQ(r.err.find("these sources carry no commit") != std::string::npos, c.refused) << r.describe();
        EXPECT_EQ(fs::exists(dir / "setup-ran"), !c.refused) << r.describe();
        EXPECT_EQ(fs::exists(dir / "configure-ran"), !c.refused) << r.describe();
        if (c.refused) {
            EXPECT_EQ(r.exitCode, 1) << r.describe();
        }
    }
}

// Every library the programs load is a dependency, found here independently
// of dpkg-shlibdeps: the Debian package that holds each library the
// programs name. So is the data they read at run time, which no library names.
TEST_F(Package, ItDependsOnTheProgramsLibrariesAndTheDataTheyNeedAtRunTime) {
    const std::string depends = field("Depends");
    std::set<std::string> named;
    std::regex name(R"((^|[,|]\s*)([a-z0-9][a-z0-9.+-]+))");
    for (auto it = std::sregex_iterator(depends.begin(), depends.end(), name); it != std::sregex_iterator(); ++it)
        named.insert((*it)[2]);

    // The file each library the programs name resolves to, as the loader finds it.
    std::map<std::string, std::string> files;  // soname -> path
    for (const char* program : {"/usr/bin/Parlowen", "/usr/bin/ParlowenMacShareExtension"}) {
        const auto needed = run({"readelf", "-d", unpacked(program).string()});
        ASSERT_TRUE(needed.ok()) << needed.describe();
        const auto resolved = run({"ldd", unpacked(program).string()});
        ASSERT_TRUE(resolved.ok()) << resolved.describe();
        std::regex neededLine(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
        for (auto it = std::sregex_iterator(needed.out.begin(), needed.out.end(), neededLine);
             it != std::sregex_iterator(); ++it) {
            const std::string soname = (*it)[1];
            const std::string quoted = std::regex_replace(soname, std::regex(R"([.+])"), R"(\$&)");
            // "libx.so.1 => /lib/.../libx.so.1 (0x...)", or the loader's own "/lib64/ld-linux....so.2 (0x...)".
            std::smatch where;
            ASSERT_TRUE(std::regex_search(resolved.out, where, std::regex("\\s" + quoted + R"( => (\S+))")) ||
                        std::regex_search(resolved.out, where, std::regex(R"(\s(/\S*/)" + quoted + R"()\s)")))
                << program << " cannot load " << soname << "\n" << resolved.out;
            files[soname] = where[1];
        }
    }
    // The Debian package of each, asked once for all (by the path the loader
    // used, and by the file it leads to, which is what a package may list).
    std::vector<std::string> query{"dpkg-query", "-S"};
    for (const auto& [soname, path] : files) {
        query.push_back(path);
        query.push_back(fs::canonical(path).string());
    }
    const auto owners = run(query, 120s);
    std::map<std::string, std::string> ownerOf;  // path -> package
    for (const auto& line : linesOf(owners.out)) {
        const auto colon = line.find(": ");
        if (colon == std::string::npos) continue;
        const std::string package = line.substr(0, line.find_first_of(":,"));
        ownerOf[line.substr(colon + 2)] = package;
    }
    std::set<std::string> holders;
    for (const auto& [soname, path] : files) {
        const auto found = ownerOf.contains(path) ? ownerOf.find(path) : ownerOf.find(fs::canonical(path).string());
        ASSERT_NE(found, ownerOf.end()) << "no Debian package holds " << path << " (" << soname << ")\n" << owners.describe();
        holders.insert(found->second);
    }
    EXPECT_THAT(holders, ::testing::Contains("libqt6widgets6"));
    // A library behind the system's alternatives (OpenBLAS's builds) is named
    // by the package that lets the user choose among them.
    std::vector<std::string> asked{"dpkg-query", "-W", "-f", "${Package}\t${Depends}\n"};
    asked.insert(asked.end(), named.begin(), named.end());
    const auto chooserLines = linesOf(run(asked, 120s).out);
    const auto chosenThrough = [&](const std::string& holder) {
        const std::regex alternative("(^|[,|]\\s*)" + std::regex_replace(holder, std::regex(R"([.+])"), R"(\$&)") +
                                     "(\\s|,|\\||$)");
        for (const auto& line : chooserLines) {
            const auto tab = line.find('\t');
            if (tab != std::string::npos && line.find('|', tab) != std::string::npos &&
                std::regex_search(line.substr(tab + 1), alternative))
                return true;
        }
        return false;
    };
    for (const auto& holder : holders)
        EXPECT_TRUE(named.contains(holder) || chosenThrough(holder)) << holder << " is missing from: " << depends;
    for (const char* data : {"pocketsphinx-en-us", "espeak-ng-data", "at-spi2-core", "dbus-session-bus", "libqt6svg6",
                             "adwaita-icon-theme", "libqt6webenginecore6-bin"})
        EXPECT_TRUE(named.contains(data)) << data << " is missing from: " << depends;
    // Each package once: a repeated one is an error in lintian's eyes too.
    std::vector<std::string> all;
    for (auto it = std::sregex_iterator(depends.begin(), depends.end(), name); it != std::sregex_iterator(); ++it)
        all.push_back((*it)[2]);
    EXPECT_EQ(all.size(), named.size()) << depends;
}

// Installing changes nothing but the files the package lists (no maintainer
// scripts), so removing it leaves nothing behind but the user's own data.
TEST_F(Package, ItHoldsTheProgramsTheirEntriesTheIconTheMetainfoAndOnnxRuntimeAndNoScripts) {
    const auto contents = run({"dpkg-deb", "--contents", deb_.string()});
    ASSERT_TRUE(contents.ok()) << contents.describe();
    std::set<std::string> paths;
    std::map<std::string, std::string> links;
    for (const auto& line : linesOf(contents.out)) {
        // "-rwxr-xr-x root/root 123 2025-01-01 00:00 ./usr/bin/Parlowen"
        std::istringstream in(line);
        std::string mode, owner, size, date, time, path, arrow, target;
        in >> mode >> owner >> size >> date >> time >> path >> arrow >> target;
        EXPECT_EQ(owner, "root/root") << line;
        EXPECT_TRUE(path == "./" || path.starts_with("./usr/")) << "outside /usr: " << line;
        EXPECT_FALSE(path.starts_with("./usr/local/")) << line;
        paths.insert(path);
        if (arrow == "->") links[path] = target;
    }
    std::vector<std::string> expected{
        "./usr/bin/Parlowen",
        "./usr/bin/ParlowenMacShareExtension",
        "./usr/share/applications/com.kelvatrum.Parlowen.desktop",
        "./usr/share/applications/parlowen-share-extension.desktop",
        "./usr/share/metainfo/com.kelvatrum.Parlowen.metainfo.xml",
        "./usr/lib/parlowen/onnxruntime/libonnxruntime.so.1",
        "./usr/share/doc/parlowen/copyright",
        "./usr/share/doc/parlowen/changelog.gz",
        "./usr/share/doc/parlowen/onnxruntime-ThirdPartyNotices.txt.gz",
        "./usr/share/man/man1/Parlowen.1.gz",
        "./usr/share/man/man1/ParlowenMacShareExtension.1.gz",
        "./usr/share/parlowen/Readability.js",
        "./usr/share/parlowen/cmudict.dict",
        "./usr/share/parlowen/voices/af_heart.bin",
    };
    for (int size : kIconSizes)
        expected.push_back("./usr/share/icons/hicolor/" + std::to_string(size) + "x" + std::to_string(size) +
                           "/apps/com.kelvatrum.Parlowen.png");
    for (const auto& path : expected) EXPECT_TRUE(paths.contains(path)) << path << " is missing";

    // ONNX Runtime's library under its full version, found through its soname's link.
    ASSERT_TRUE(links.contains("./usr/lib/parlowen/onnxruntime/libonnxruntime.so.1"));
    const std::string library = links["./usr/lib/parlowen/onnxruntime/libonnxruntime.so.1"];
    EXPECT_TRUE(paths.contains("./usr/lib/parlowen/onnxruntime/" + library)) << library;
    EXPECT_TRUE(library.starts_with("libonnxruntime.so.1.")) << library;
    // Its licence is in the copyright file.
    const std::string copyright = readText(unpacked("/usr/share/doc/parlowen/copyright"));
    EXPECT_THAT(copyright, HasSubstr("Files: usr/lib/parlowen/onnxruntime/*"));
    EXPECT_THAT(copyright, HasSubstr("Copyright (c) Microsoft Corporation"));
    // The dictionary is pocketsphinx-en-us's (a dependency), linked where an install puts it.
    EXPECT_EQ(links["./usr/share/parlowen/cmudict.dict"], "../pocketsphinx/model/en-us/cmudict-en-us.dict");
    int voices = 0;
    for (const auto& path : paths)
        if (path.starts_with("./usr/share/parlowen/voices/") && path.ends_with(".bin")) ++voices;
    EXPECT_EQ(voices, 28);

    const auto control = run({"sh", "-c", "dpkg-deb --ctrl-tarfile \"$0\" | tar -t", deb_.string()});
    ASSERT_TRUE(control.ok()) << control.describe();
    std::set<std::string> members;
    for (const auto& line : linesOf(control.out)) members.insert(line);
    EXPECT_EQ(members, (std::set<std::string>{"./", "./control", "./md5sums"}));
}

// What a user installs is lean: no debug information, no symbol tables.
TEST_F(Package, TheProgramsCarryNoDebugInformationAndTogetherTakeUnder30MB) {
    std::uintmax_t total = 0;
    for (const char* program : {"/usr/bin/Parlowen", "/usr/bin/ParlowenMacShareExtension"}) {
        const auto sections = run({"readelf", "-S", "--wide", unpacked(program).string()});
        ASSERT_TRUE(sections.ok()) << sections.describe();
        EXPECT_THAT(sections.out, ::testing::Not(HasSubstr(".debug_"))) << program;
        EXPECT_THAT(sections.out, ::testing::Not(HasSubstr(".symtab"))) << program;
        total += fs::file_size(unpacked(program));
        ::testing::Test::RecordProperty(fs::path(program).filename().string() + "_bytes",
                                        std::to_string(fs::file_size(unpacked(program))));
    }
    EXPECT_LT(total, 30'000'000u) << "the two programs take " << total << " bytes";
}

// The desktop's menu takes the entries, and a software centre the metainfo;
// the menu entry starts the packaged program and names the packaged icon.
TEST_F(Package, TheDesktopEntriesAndTheMetainfoValidateAndNameWhatThePackageHolds) {
    const auto entryFile = unpacked("/usr/share/applications/com.kelvatrum.Parlowen.desktop");
    const auto shareFile = unpacked("/usr/share/applications/parlowen-share-extension.desktop");
    for (const auto& file : {entryFile, shareFile}) {
        const auto r = run({"desktop-file-validate", file.string()});
        EXPECT_TRUE(r.ok()) << r.describe();
        EXPECT_THAT(r.out + r.err, ::testing::Not(HasSubstr("error:"))) << file;
    }
    const std::string entry = readText(entryFile);
    EXPECT_EQ(desktopValue(entry, "Name"), "Parlowen");
    EXPECT_EQ(desktopValue(entry, "Type"), "Application");
    EXPECT_EQ(desktopValue(entry, "Terminal"), "false");
    EXPECT_EQ(desktopValue(entry, "Exec"), "/usr/bin/Parlowen");
    EXPECT_FALSE(desktopValue(entry, "Comment").empty());
    EXPECT_THAT(desktopValue(entry, "Categories"), HasSubstr("Utility;"));
    const std::string icon = desktopValue(entry, "Icon");
    for (int size : kIconSizes)
        EXPECT_TRUE(fs::exists(unpacked("/usr/share/icons/hicolor/" + std::to_string(size) + "x" +
                                        std::to_string(size) + "/apps/" + icon + ".png")))
            << icon << " at " << size;
    const std::string shareExec = desktopValue(readText(shareFile), "Exec");
    EXPECT_EQ(shareExec, "/usr/bin/ParlowenMacShareExtension %U");
    EXPECT_TRUE(fs::exists(unpacked(shareExec.substr(0, shareExec.find(' '))))) << shareExec;

    const auto metainfo = unpacked("/usr/share/metainfo/com.kelvatrum.Parlowen.metainfo.xml");
    const auto r = run({"appstreamcli", "validate", "--no-net", "--pedantic", metainfo.string()});
    EXPECT_TRUE(r.ok()) << r.describe();
    // A software centre shows what the newest release is: this version.
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("releases-info-missing")));
    const std::string xml = readText(metainfo);
    EXPECT_THAT(xml, HasSubstr("<releases>\n    <release version=\"" PARLOWEN_VERSION "\""));
    EXPECT_THAT(xml, HasSubstr("<id>com.kelvatrum.Parlowen</id>"));
    EXPECT_THAT(xml, HasSubstr("<launchable type=\"desktop-id\">com.kelvatrum.Parlowen.desktop</launchable>"));
    EXPECT_THAT(xml, HasSubstr("<content_rating type=\"oars-1.1\""));
    EXPECT_THAT(xml, HasSubstr("<project_license>"));
}

// Installing Parlowen never changes which program opens a user's text files,
// web pages or desktop entries: its share entry declares only what nothing
// else opens, a browser's web archive. Asked in a clean root as the desktop's
// tools ask (xdg-mime, and GIO as GNOME and most file managers do), with no
// program for them and with a text editor whose name sorts after the entry's,
// before and after the install (the MIME cache rebuilt each time, as the
// desktop's package trigger does).
TEST(PackageInstall, TheDefaultProgramsForTextWebPagesAndDesktopEntriesStayAsTheyWere) {
    fs::path deb;
    for (const auto& entry : fs::directory_iterator(kPackageDir))
        if (entry.path().extension() == ".deb") deb = entry.path();
    ASSERT_FALSE(deb.empty()) << "no package in " << kPackageDir;
    const std::vector<std::string> types{"text/plain", "text/html", "application/xhtml+xml", "application/x-desktop",
                                         "application/x-mswinurl"};
    for (const bool editor : {false, true}) {
        SCOPED_TRACE(editor ? "with a text editor" : "with no program for text");
        testsupport::TempDir dir;
        const fs::path root = dir / "root";
        const fs::path applications = root / "usr/share/applications";
        fs::create_directories(applications);
        for (const char* folder : {"var/lib/dpkg/info", "var/lib/dpkg/updates", "etc/xdg"})
            fs::create_directories(root / folder);
        for (const char* file : {"var/lib/dpkg/status", "var/lib/dpkg/available"}) std::ofstream(root / file);
        if (editor)
            std::ofstream(applications / "text-editor.desktop")
                << "[Desktop Entry]\nType=Application\nName=Text Editor\nExec=true %F\nMimeType=text/plain;\n";
        // The machine's MIME database alone (what a file is a kind of), none of its programs.
        fs::create_directories(dir / "mime-only");
        fs::create_directory_symlink("/usr/share/mime", dir / "mime-only/mime");
        const auto environment = platform::Environment()
                                      .with("PATH", "/usr/bin:/bin")
                                      .with("HOME", (dir / "home").string())
                                      .with("XDG_CONFIG_HOME", (dir / "home/.config").string())
                                      .with("XDG_DATA_HOME", (dir / "home/.local/share").string())
                                      .with("XDG_CONFIG_DIRS", (root / "etc/xdg").string())
                                      .with("XDG_DATA_DIRS", (root / "usr/share").string() + ":" +
                                                                 (dir / "mime-only").string());
        const auto ask = [&](std::vector<std::string> argv) {
            const auto r = testsupport::runProcess(argv, environment, {.timeout = 60s});
            EXPECT_TRUE(r.ok()) << r.describe();
            return r.out;
        };
        // Each type's default as xdg-mime and GIO name it.
        const auto defaults = [&] {
            ask({"update-desktop-database", applications.string()});
            std::map<std::string, std::string> found;
            for (const auto& type : types) {
                found["xdg-mime " + type] = ask({"xdg-mime", "query", "default", type});
                const auto gio = linesOf(ask({"gio", "mime", type}));
                found["gio " + type] = gio.empty() ? "" : gio.front();
            }
            return found;
        };
        const auto before = defaults();
        if (editor) {
            EXPECT_EQ(before.at("xdg-mime text/plain"), "text-editor.desktop\n");
        }

        const auto installed = run({"dpkg", "--root=" + root.string(), "--force-not-root", "--force-script-chrootless",
                                    "--log=/dev/null", "--force-depends", "--install", deb.string()},
                                   120s);
        ASSERT_TRUE(installed.ok()) << installed.describe();
        // GIO passes over an entry whose program it cannot find: the root's
        // entries start its programs, as they would with the root at /.
        for (const char* name : {"parlowen-share-extension.desktop", "com.kelvatrum.Parlowen.desktop"}) {
            const fs::path entry = applications / name;
            ASSERT_TRUE(fs::exists(entry)) << entry;
            const std::string text = readText(entry);
            std::ofstream(entry) << std::regex_replace(text, std::regex("\nExec=/usr/bin/"),
                                                        "\nExec=" + (root / "usr/bin/").string());
        }
        EXPECT_EQ(defaults(), before);
        // What nothing else opens, a saved web archive, the entry is offered for.
        EXPECT_EQ(ask({"xdg-mime", "query", "default", "application/x-mimearchive"}),
                  "parlowen-share-extension.desktop\n");
        EXPECT_THAT(ask({"gio", "mime", "application/x-mimearchive"}), HasSubstr("parlowen-share-extension.desktop"));
    }
}

// The icon is the mascot, drawn at each size its folder names: mostly the
// brand's amber, on transparency.
TEST_F(Package, TheIconIsTheMascotAtTheSizeOfItsFolder) {
    for (int size : kIconSizes) {
        SCOPED_TRACE(size);
        const auto file = unpacked("/usr/share/icons/hicolor/" + std::to_string(size) + "x" + std::to_string(size) +
                                   "/apps/com.kelvatrum.Parlowen.png");
        QImage image;
        ASSERT_TRUE(image.load(QString::fromStdString(file.string()), "PNG")) << file;
        EXPECT_EQ(image.width(), size);
        EXPECT_EQ(image.height(), size);
        ASSERT_TRUE(image.hasAlphaChannel());
        int transparent = 0, amber = 0;
        const QColor brand(0xE8, 0xA0, 0x4C);
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x) {
                const QColor c = image.pixelColor(x, y);
                if (c.alpha() == 0) ++transparent;
                if (c.alpha() == 255 && std::abs(c.red() - brand.red()) < 12 && std::abs(c.green() - brand.green()) < 12 &&
                    std::abs(c.blue() - brand.blue()) < 12)
                    ++amber;
            }
        EXPECT_GT(transparent, size * size / 10);
        EXPECT_GT(amber, size * size / 10);
    }
}

// The menu entry starts the program in the prefix it was installed to, also
// a per-user one that is not on the desktop's PATH, with a path the entry's
// quoting rules must carry.
TEST(DesktopEntryInstall, ExecNamesTheProgramInTheInstallPrefixQuotedWhereItMustBe) {
    testsupport::TempDir dir;
    for (const std::string prefix : {"/home/ann/.local", "/home/ann/my apps 100%"}) {
        SCOPED_TRACE(prefix);
        const auto r = testsupport::runProcess(
            {PARLOWEN_CMAKE_COMMAND, "-DCMAKE_INSTALL_PREFIX=" + prefix,
             "-DDESKTOP_ENTRY_SOURCE=" + (kSource / "packaging/com.kelvatrum.Parlowen.desktop.in").string(), "-P",
             (kSource / "packaging/InstallDesktopEntry.cmake").string()},
            platform::Environment::fromProcess().with("DESTDIR", dir.path().string()), {.timeout = 60s});
        ASSERT_TRUE(r.ok()) << r.describe();
        const auto file = dir / fs::path(prefix).relative_path() / "share/applications/com.kelvatrum.Parlowen.desktop";
        const auto valid = run({"desktop-file-validate", file.string()});
        EXPECT_TRUE(valid.ok()) << valid.describe();
        const std::string exec = desktopValue(readText(file), "Exec");
        if (prefix.find(' ') == std::string::npos)
            EXPECT_EQ(exec, prefix + "/bin/Parlowen");
        else
            EXPECT_EQ(exec, "\"/home/ann/my apps 100%%/bin/Parlowen\"");
    }
}

// What `cmake --install` puts in a prefix of the user's: the programs
// without debug information or symbol tables, the menu entry that starts the
// program there, its icon and the metainfo.
TEST(Install, PutsStrippedProgramsAMenuEntryForThemTheIconAndTheMetainfoInThePrefix) {
    testsupport::TempDir prefix;
    const auto r = run({PARLOWEN_CMAKE_COMMAND, "--install", PARLOWEN_BINARY_DIR, "--prefix", prefix.path().string()},
                       300s);
    ASSERT_TRUE(r.ok()) << r.describe();
    for (const char* program : {"bin/Parlowen", "bin/ParlowenMacShareExtension"}) {
        const auto sections = run({"readelf", "-S", "--wide", (prefix / program).string()});
        ASSERT_TRUE(sections.ok()) << sections.describe();
        EXPECT_THAT(sections.out, ::testing::Not(HasSubstr(".debug_"))) << program;
        EXPECT_THAT(sections.out, ::testing::Not(HasSubstr(".symtab"))) << program;
    }
    const auto entry = prefix / "share/applications/com.kelvatrum.Parlowen.desktop";
    EXPECT_EQ(desktopValue(readText(entry), "Exec"), (prefix / "bin/Parlowen").string());
    const auto valid = run({"desktop-file-validate", entry.string()});
    EXPECT_TRUE(valid.ok()) << valid.describe();
    const auto shareEntry = prefix / "share/applications/parlowen-share-extension.desktop";
    EXPECT_EQ(desktopValue(readText(shareEntry), "Exec"), (prefix / "bin/ParlowenMacShareExtension").string() + " %U");
    const auto shareValid = run({"desktop-file-validate", shareEntry.string()});
    EXPECT_TRUE(shareValid.ok()) << shareValid.describe();
    EXPECT_TRUE(fs::exists(prefix / "share/icons/hicolor/48x48/apps/com.kelvatrum.Parlowen.png"));
    EXPECT_TRUE(fs::exists(prefix / "share/metainfo/com.kelvatrum.Parlowen.metainfo.xml"));
}

// Debian's own checker: no error, and no warning the package does not
// answer with an override that says why.
// Its informational tags count too where they speak of hardening.
TEST_F(Package, LintianFindsNoErrorNoUnexplainedWarningAndNoHardeningMissing) {
    const auto r = run({"lintian", "--fail-on", "error,warning", "--display-info", "--no-tag-display-limit",
                        deb_.string()},
                       500s);
    EXPECT_TRUE(r.ok()) << r.describe();
    EXPECT_THAT(r.out, ::testing::Not(HasSubstr("hardening-")));
    RecordProperty("lintian", r.out);
    std::cout << r.out;
}

// Both programs carry Debian's hardening, read from the programs themselves:
// stack protection, fortified functions, read-only relocations bound at
// start, position independence; and no folder of the build they came from.
TEST_F(Package, TheProgramsAreHardenedAndNameNoFolderOfTheirBuild) {
    for (const char* program : {"/usr/bin/Parlowen", "/usr/bin/ParlowenMacShareExtension"}) {
        SCOPED_TRACE(program);
        const auto file = unpacked(program).string();
        const auto header = run({"readelf", "--file-header", "--program-headers", "--dynamic", "--wide", file});
        ASSERT_TRUE(header.ok()) << header.describe();
        EXPECT_THAT(header.out, HasSubstr("DYN (Position-Independent Executable file)"));
        EXPECT_THAT(header.out, HasSubstr("GNU_RELRO"));
        EXPECT_THAT(header.out, ::testing::ContainsRegex("FLAGS_1[^\n]*NOW"));
        const auto symbols = run({"readelf", "--dyn-syms", "--wide", file});
        ASSERT_TRUE(symbols.ok()) << symbols.describe();
        EXPECT_THAT(symbols.out, HasSubstr("__stack_chk_fail"));
        EXPECT_THAT(symbols.out, ::testing::ContainsRegex("__[a-z]+_chk@"));
        const std::string bytes = readText(file);
        for (const char* folder : {PARLOWEN_SOURCE_DIR, PARLOWEN_BINARY_DIR})
            EXPECT_EQ(bytes.find(folder), std::string::npos) << folder;
    }
}

}  // namespace
