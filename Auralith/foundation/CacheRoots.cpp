/*
 * Derives where models and caches live from the XDG folders of an environment, and creates the
 * cache folders on demand. It also turns file-system failures into the platform's error values,
 * with the system's error number chained underneath, and vets relative paths that come from
 * outside. The cache roots go through `ensureFolder`, which accepts anything already present and
 * otherwise calls `createFolders`. `posixCause` walks the chain that `posixError` starts, so
 * callers can recognise a full disk without parsing text.
 */
#include "Auralith/foundation/CacheRoots.h"

#include <fmt/format.h>

#include <cstring>
#include <system_error>

#include "platform/values/Files.h"
#include "platform/values/XdgDirs.h"

namespace auralith {

namespace fs = std::filesystem;

fs::path MLModelConfigurationUtils::defaultModelsDirectory(const platform::Environment& environment,
                                                          std::optional<std::string_view> repositoryFolder) {
    // Pure path arithmetic on the XDG data home, e.g. <data home>/Auralith/Models/<folder>;
    // nothing is checked or created.
    fs::path dir = platform::XdgDirs(environment).dataHome() / "Auralith" / "Models";
    if (repositoryFolder) dir /= fs::path(*repositoryFolder);
    return dir;
}

platform::ml::ModelConfiguration MLModelConfigurationUtils::defaultConfiguration(
    platform::ml::ComputeUnits computeUnits) {
    return platform::ml::ModelConfiguration{computeUnits, true};
}

platform::Status createFolders(const fs::path& folder) {
    std::error_code ec;
    // The error_code form keeps failures out of exceptions; an already existing folder leaves `ec`
    // clear.
    fs::create_directories(folder, ec);
    if (ec)
        return platform::fail(platform::fileError(platform::FileErrorCode::writeFailed,
                                                  fmt::format("Cannot create the folder {}: {}", folder.string(),
                                                              ec.message()))
                                  .withUnderlying(posixError(ec.value())));
    return platform::ok();
}

platform::Error posixError(int code) {
    // The domain string here is the one `posixCause` compares against, so the two must stay in
    // step.
    return platform::Error::make("NSPOSIXErrorDomain", code, "posix", std::strerror(code));
}

const platform::Error* posixCause(const platform::Error& error) {
    // Walks from the error itself through each underlying error; for a write error whose
    // underlying error came from `posixError`, the second link is returned.
    for (const platform::Error* e = &error; e; e = e->underlying.get())
        if (e->domain == "NSPOSIXErrorDomain") return e;
    return nullptr;
}

bool existsAt(const fs::path& path) {
    std::error_code ec;
    // `symlink_status` does not follow a link, so a dangling link still reports as existing.
    return fs::exists(fs::symlink_status(path, ec));
}

bool isSafeRelativePath(std::string_view path) {
    // An empty string, an absolute path and an embedded NUL are rejected before splitting.
    if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) return false;
    std::size_t start = 0;
    while (true) {
        const auto slash = path.find('/', start);
        // Splits on each "/"; "a//b" yields an empty middle segment, "a/" an empty last one, and
        // "a/../b" a "..", and each of these is rejected, while "Enc/weights/weight.bin" passes.
        const auto segment = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (segment.empty() || segment == "." || segment == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

namespace {
platform::Result<fs::path> ensureFolder(fs::path path) {
    // Anything already at the path is accepted as it is, even a file where a folder is expected.
    if (existsAt(path)) return path;
    if (auto made = createFolders(path); !made) return platform::fail(made.error());
    return path;
}
}  // namespace

platform::Result<fs::path> ttsCacheRoot(const platform::Environment& environment) {
    return ensureFolder(platform::XdgDirs(environment).homeDir() / ".cache" / "auralith");
}

platform::Result<fs::path> ttsModelsCacheDirectory(const platform::Environment& environment) {
    return ensureFolder(platform::XdgDirs(environment).homeDir() / ".cache" / "auralith" / "Models");
}

}  // namespace auralith
