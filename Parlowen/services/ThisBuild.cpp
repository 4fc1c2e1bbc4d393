/*
 * Fills BundleInfo from values fixed at build time, treating a missing or empty value as absent.
 * It then exposes the two version fields under the info dictionary's keys.
 */
#include "Parlowen/services/BuildNumber.h"
#include "Parlowen/services/BundleInfo.h"

namespace parlowen {
namespace {
// Both a null pointer and empty text give nullopt.
std::optional<std::string> nonEmpty(const char* text) {
    if (!text || !*text) return std::nullopt;
    return std::string(text);
}
}  // namespace

BundleInfo BundleInfo::thisBuild() {
    return BundleInfo{
        .shortVersion = nonEmpty(PARLOWEN_BUNDLE_SHORT_VERSION),
        .bundleVersion = nonEmpty(kBuildNumber),
        .crashReporterEndpoint = nonEmpty(PARLOWEN_CRASH_REPORTER_ENDPOINT),
        .companionListingURL = nonEmpty(PARLOWEN_COMPANION_LISTING_URL),
    };
}

InfoDictionary mainBundleInfoDictionary() {
    const BundleInfo build = BundleInfo::thisBuild();
    InfoDictionary info;
    // Keys are set only for present values, so an empty build value leaves its key out.
    if (build.shortVersion) info["CFBundleShortVersionString"] = *build.shortVersion;
    if (build.bundleVersion) info["CFBundleVersion"] = *build.bundleVersion;
    return info;
}

}  // namespace parlowen
