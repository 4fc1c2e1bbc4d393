#include "Parlowen/services/BundleInfo.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "Parlowen/services/BundleLocation.h"
#include "platform/testsupport/TempHome.h"

namespace parlowen {
namespace {

// The build always knows its number: the time of the sources' commit in UTC
// ("20261214.093015", so later commits always number higher), or the version
// itself when it was built from sources with no commit to read. About shows
// it, so it is never left out for a question mark to stand in.
TEST(BundleInfo, ThisBuildCarriesItsBuildNumber) {
    const BundleInfo own = BundleInfo::thisBuild();
    ASSERT_TRUE(own.shortVersion.has_value());
    ASSERT_TRUE(own.bundleVersion.has_value()) << "the build gave no build number";
    const std::string& number = *own.bundleVersion;
    const bool commitTime = std::regex_match(number, std::regex(R"(20[0-9]{6}\.[0-9]{6})"));
    EXPECT_TRUE(commitTime || number == *own.shortVersion) << "build number \"" << number << "\"";

    // A setting left empty is no address: nothing offers a companion app the build does not name.
    EXPECT_NE(own.companionListingURL, std::optional<std::string>(""));

    const InfoDictionary info = mainBundleInfoDictionary();
    ASSERT_TRUE(info.contains("CFBundleVersion"));
    EXPECT_EQ(std::get<std::string>(info.at("CFBundleVersion")), number);
    EXPECT_EQ(std::get<std::string>(info.at("CFBundleShortVersionString")), *own.shortVersion);
}

// The uninstall shows the program where it was installed: a package's
// /usr/bin, a per-user install's ~/.local/bin, chosen at install time; a
// development build or a stray copy shows where the build installs.
TEST(BundleInfo, TheInstalledProgramIsTheRunningCopyWhenItRunsFromAnInstall) {
    for (const char* path : {"/usr/bin/Parlowen", "/opt/parlowen/bin/Parlowen", "/home/ann/.local/bin/Parlowen"})
        EXPECT_EQ(installedProgramPath(locateExecutable(path, "/home/ann", "/src/build")), path);
    for (const char* path : {"/src/build/Parlowen/shell/Parlowen", "/tmp/unpacked/usr/bin/Parlowen"})
        EXPECT_EQ(installedProgramPath(locateExecutable(path, "/home/ann", "/src/build")), PARLOWEN_INSTALLED_PROGRAM)
            << path;
}

// Whether the package manager put the program there, as the package
// database of the system it lies in says: the real one, or that of a root
// the package was installed into.
TEST(BundleInfo, ThePackageOfAProgramIsWhatThePackageDatabaseBesideItRecords) {
    testsupport::TempDir root;
    const auto write = [&](const std::string& list, const std::string& text) {
        std::filesystem::create_directories(root / "var/lib/dpkg/info");
        std::ofstream(root / "var/lib/dpkg/info" / list) << text;
    };
    const auto program = root / "usr/bin/Parlowen";
    EXPECT_EQ(debianPackageOf(program), std::nullopt) << "no package database";
    write("parlowen.list", "/.\n/usr\n/usr/bin\n/usr/bin/ParlowenMacShareExtension\n");
    EXPECT_EQ(debianPackageOf(program), std::nullopt) << "the package holds another program";
    write("parlowen:amd64.list", "/usr/bin/Parlowen\n");
    EXPECT_EQ(debianPackageOf(program), "parlowen");
    write("parlowen.list", "/.\n/usr/bin/Parlowen\n");
    EXPECT_EQ(debianPackageOf(program), "parlowen");
    EXPECT_EQ(debianPackageOf(root / "usr/local/bin/Parlowen"), std::nullopt);
    EXPECT_EQ(debianPackageOf(root / "Parlowen"), std::nullopt);
}

}  // namespace
}  // namespace parlowen
