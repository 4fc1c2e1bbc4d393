#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace parlowen {

// What the application bundle's information list would say about this build:
// its version texts and deployment settings. All come from the build (the
// project's version; the build number, see BuildNumber.h;
// PARLOWEN_CRASH_REPORTER_ENDPOINT and PARLOWEN_COMPANION_LISTING_URL in
// CMake); empty values count as absent.
struct BundleInfo {
    std::optional<std::string> shortVersion;   // "1.4.2"
    std::optional<std::string> bundleVersion;  // the build number, "57"
    std::optional<std::string> crashReporterEndpoint;
    // Where a phone companion app that this build's distributor offers is
    // listed; absent (the default) when there is none to offer.
    std::optional<std::string> companionListingURL;

    // In parlowen_build_info, which carries the build number.
    static BundleInfo thisBuild();
};

// The application's information dictionary, as a bundle's information list
// would hold it: values of any of these types under their keys. The build's
// holds "CFBundleShortVersionString" and "CFBundleVersion" (when set); tests
// build their own, with keys left out or values that are not text.
using InfoValue = std::variant<std::string, std::int64_t, double, bool>;
using InfoDictionary = std::map<std::string, InfoValue, std::less<>>;

// This build's dictionary (in parlowen_build_info, like `thisBuild`).
InfoDictionary mainBundleInfoDictionary();

struct ExecutableLocation;

// Where the installed program lies: what the uninstall shows in the file
// manager. The running copy when it runs from an install location (a package
// under /usr, an install under ~/.local, whatever prefix it was installed
// to); otherwise, as for a development build, the configured install
// prefix's "bin/Parlowen".
std::string installedProgramPath(const ExecutableLocation& running);
// The same for this process (its executable and HOME).
std::string installedProgramPath();

// The Debian package that installed `program`, as the package database of
// the system it lies in records it: /var/lib/dpkg for /usr/bin/Parlowen,
// <root>/var/lib/dpkg for a package installed into another root. None for
// a program put in place any other way (a build, `cmake --install`).
inline constexpr std::string_view kDebianPackage = "parlowen";
std::optional<std::string> debianPackageOf(const std::filesystem::path& program);

}  // namespace parlowen
