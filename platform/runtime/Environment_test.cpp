#include <gtest/gtest.h>

#include <fstream>

#include "platform/runtime/Environment.h"
#include "platform/runtime/Resources.h"
#include "platform/testsupport/TempHome.h"

using namespace platform;

TEST(Environment, ReadsValuesAndFallbacksWithoutTouchingTheProcess) {
    Environment env({{"A", "1"}, {"EMPTY", ""}});
    EXPECT_EQ(env.get("A"), "1");
    EXPECT_EQ(env.get("EMPTY"), "");  // present but empty is not absent
    EXPECT_EQ(env.get("B"), std::nullopt);
    EXPECT_EQ(env.value("B", "x"), "x");
    auto changed = env.with("B", "2").without("A");
    EXPECT_EQ(changed.get("B"), "2");
    EXPECT_FALSE(changed.has("A"));
    EXPECT_TRUE(env.has("A"));
    EXPECT_TRUE(Environment::fromProcess().has("HOME"));
}

TEST(Environment, TellsAWaylandSessionFromAnX11One) {
    using platform::DesktopSessionKind;
    struct Case {
        std::map<std::string, std::string> vars;
        DesktopSessionKind expected;
    } cases[] = {
        {{{"DISPLAY", ":0"}}, DesktopSessionKind::x11},
        {{{"DISPLAY", ":0"}, {"XDG_SESSION_TYPE", "x11"}}, DesktopSessionKind::x11},
        {{{"DISPLAY", ":0"}, {"WAYLAND_DISPLAY", "wayland-0"}}, DesktopSessionKind::wayland},
        // A Wayland session whose program was started without its socket still is one.
        {{{"DISPLAY", ":1"}, {"XDG_SESSION_TYPE", "wayland"}}, DesktopSessionKind::wayland},
        {{{"WAYLAND_DISPLAY", ""}, {"XDG_SESSION_TYPE", "tty"}}, DesktopSessionKind::x11},
        {{}, DesktopSessionKind::x11},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::desktopSessionKind(platform::Environment(c.vars)), c.expected)
            << ::testing::PrintToString(c.vars);
}

TEST(Resources, OverrideFolderComesFirstThenTheSourceTree) {
    testsupport::TempDir dir;
    std::ofstream(dir / "thing.txt") << "x";
    Environment env({{"PARLOWEN_RESOURCE_DIR", dir.path().string()}});
    EXPECT_EQ(resourcePath("thing.txt", env), dir / "thing.txt");
    EXPECT_EQ(resourcePath("missing.txt", env), std::nullopt);
    EXPECT_TRUE(resourcePath("README.md", Environment()).has_value());  // the source tree
}

// An installed or unpacked program finds what came with it beside itself,
// and never the source tree it was built from, which would hide a file
// the install lacks; a program inside the build tree still finds the sources'.
TEST(Resources, AProgramOutsideItsBuildTreeFindsOnlyWhatCameWithIt) {
    testsupport::TempDir root;
    const auto program = root / "usr/bin/Parlowen";
    std::filesystem::create_directories(root / "usr/share/parlowen");
    std::ofstream(root / "usr/share/parlowen/thing.txt") << "x";
    EXPECT_EQ(resourcePath("thing.txt", Environment(), program), root / "usr/share/parlowen/thing.txt");
    EXPECT_EQ(resourcePath("README.md", Environment(), program), std::nullopt);

    testsupport::TempDir override;
    std::ofstream(override / "thing.txt") << "y";
    Environment env({{"PARLOWEN_RESOURCE_DIR", override.path().string()}});
    EXPECT_EQ(resourcePath("thing.txt", env, program), override / "thing.txt");

    ASSERT_FALSE(executablePath().empty());
    EXPECT_TRUE(resourcePath("README.md", Environment(), executablePath()).has_value()) << executablePath();
    EXPECT_EQ(resourcePath("README.md", Environment(), std::filesystem::path()), std::nullopt);
}

// A program knows its build tree from the build folder's own cache, so its
// bytes name no folder; only a cache of this project, written for the very
// folder it lies in, makes a build tree.
TEST(Resources, ABuildTreeIsAFolderAboveWithThisProjectsCacheWrittenForIt) {
    testsupport::TempDir root;
    const auto sources = root / "sources";
    std::filesystem::create_directories(sources / "resources");
    std::ofstream(sources / "resources/thing.txt") << "x";
    const auto cache = [&](const std::filesystem::path& folder, const std::string& project,
                           const std::filesystem::path& writtenFor) {
        std::filesystem::create_directories(folder / "Parlowen/shell");
        std::ofstream(folder / "CMakeCache.txt") << "# This is the CMakeCache file.\n"
                                                 << "CMAKE_CACHEFILE_DIR:INTERNAL=" << writtenFor.string() << "\n"
                                                 << "CMAKE_HOME_DIRECTORY:INTERNAL=" << sources.string() << "\n"
                                                 << "CMAKE_PROJECT_NAME:STATIC=" << project << "\n";
        return folder / "Parlowen/shell/Parlowen";
    };
    const auto built = cache(root / "build", "Parlowen", root / "build");
    const auto tree = buildTreeOf(built);
    ASSERT_TRUE(tree);
    EXPECT_EQ(tree->binaryDir, std::filesystem::weakly_canonical(root / "build"));
    EXPECT_EQ(tree->sourceDir, std::filesystem::weakly_canonical(sources));
    EXPECT_EQ(resourcePath("thing.txt", Environment(), built),
              std::filesystem::weakly_canonical(sources) / "resources/thing.txt");

    EXPECT_FALSE(buildTreeOf(cache(root / "copied", "Parlowen", root / "build")));
    EXPECT_FALSE(buildTreeOf(cache(root / "other", "SomethingElse", root / "other")));
    EXPECT_EQ(resourcePath("thing.txt", Environment(), cache(root / "copied", "Parlowen", root / "build")),
              std::nullopt);
    EXPECT_FALSE(buildTreeOf(root / "usr/bin/Parlowen"));
    EXPECT_TRUE(ownBuildTree()) << "this test runs from its build tree";
}
