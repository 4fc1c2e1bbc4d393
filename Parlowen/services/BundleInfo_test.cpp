#include "Parlowen/services/BundleInfo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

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

    const InfoDictionary info = mainBundleInfoDictionary();
    ASSERT_TRUE(info.contains("CFBundleVersion"));
    EXPECT_EQ(std::get<std::string>(info.at("CFBundleVersion")), number);
    EXPECT_EQ(std::get<std::string>(info.at("CFBundleShortVersionString")), *own.shortVersion);
}

}  // namespace
}  // namespace parlowen
