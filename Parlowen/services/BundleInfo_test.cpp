#include "Parlowen/services/BundleInfo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "Parlowen/services/BundleLocation.h"

namespace parlowen {
namespace {

// The build always knows its number: the checkout's commit count, or the
// version itself when it was built from sources outside a checkout. About
// shows it, so it is never left out for a question mark to stand in.
TEST(BundleInfo, ThisBuildCarriesItsBuildNumber) {
    const BundleInfo own = BundleInfo::thisBuild();
    ASSERT_TRUE(own.shortVersion.has_value());
    ASSERT_TRUE(own.bundleVersion.has_value()) << "the build gave no build number";
    const std::string& number = *own.bundleVersion;
    const bool commitCount = !number.empty() && std::all_of(number.begin(), number.end(), [](unsigned char c) {
        return std::isdigit(c) != 0;
    });
    EXPECT_TRUE(commitCount || number == *own.shortVersion) << "build number \"" << number << "\"";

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

}  // namespace
}  // namespace parlowen
