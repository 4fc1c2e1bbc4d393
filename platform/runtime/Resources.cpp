/*
 * Finds bundled resource files and tells whether a program runs from its own build folder.
 * buildTreeOf walks up from the executable to the nearest CMakeCache.txt. It accepts that cache
 * only when it belongs to the project and was written for the folder it sits in. resourcePath
 * tries the override folder, then share/parlowen beside the program, then the source tree's
 * resources folder, and returns the first path that exists.
 */
#include "platform/runtime/Resources.h"

#include <fstream>
#include <sstream>
#include <string_view>
#include <system_error>
#include <vector>

namespace platform {

namespace {

// The value of `key` (with its type, "CMAKE_HOME_DIRECTORY:INTERNAL") in a
// CMake cache, or nothing.
std::optional<std::string> cacheValue(const std::string& cache, std::string_view key) {
    std::size_t at = 0;
    while (at < cache.size()) {
        auto end = cache.find('\n', at);
        if (end == std::string::npos) end = cache.size();
        std::string_view line(cache.data() + at, end - at);
        // The key must be followed directly by '=', so a key that only starts with `key` does not
        // match.
        if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == '=')
            return std::string(line.substr(key.size() + 1));
        // After the last line, at is past the end and the loop stops.
        at = end + 1;
    }
    return std::nullopt;
}

std::filesystem::path canonicalOr(const std::filesystem::path& p) {
    std::error_code ec;
    auto canonical = std::filesystem::weakly_canonical(p, ec);
    // When canonicalisation fails, the path is still normalised lexically, so "a/./b" still
    // compares equal to "a/b".
    return ec ? p.lexically_normal() : canonical;
}

}  // namespace

std::optional<BuildTree> buildTreeOf(const std::filesystem::path& executable) {
    if (executable.empty()) return std::nullopt;
    const auto program = canonicalOr(executable);
    // Only the nearest cache counts: a cache that fails the checks ends the search instead of
    // letting it go on upward.
    for (auto dir = program.parent_path(); !dir.empty(); dir = dir.parent_path()) {
        std::ifstream in(dir / "CMakeCache.txt");
        if (in) {
            std::stringstream text;
            text << in.rdbuf();
            const std::string cache = text.str();
            // A cache copied elsewhere, or another project's, is no build tree of this program.
            if (cacheValue(cache, "CMAKE_PROJECT_NAME:STATIC") != "Parlowen") return std::nullopt;
            const auto binary = cacheValue(cache, "CMAKE_CACHEFILE_DIR:INTERNAL");
            const auto source = cacheValue(cache, "CMAKE_HOME_DIRECTORY:INTERNAL");
            // Both sides of the comparison are canonical, so a cache copied from root/build into
            // root/copied fails here.
            if (!binary || !source || canonicalOr(*binary) != dir) return std::nullopt;
            return BuildTree{dir, canonicalOr(*source)};
        }
        // The parent of the root is the root itself, so the loop would never end without this
        // check.
        if (dir == dir.root_path()) break;
    }
    return std::nullopt;
}

const std::optional<BuildTree>& ownBuildTree() {
    // A function-local static, so the lookup runs once, on first use.
    static const std::optional<BuildTree> tree = buildTreeOf(executablePath());
    return tree;
}

std::filesystem::path executablePath() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    // On failure this returns an empty path, and then resourcePath skips both the folder beside
    // the program and the build tree.
    return ec ? std::filesystem::path() : p;
}

std::optional<std::filesystem::path> resourcePath(const std::string& name, const Environment& env) {
    return resourcePath(name, env, executablePath());
}

std::optional<std::filesystem::path> resourcePath(const std::string& name, const Environment& env,
                                                  const std::filesystem::path& executable) {
    std::vector<std::filesystem::path> roots;
    // An empty override is ignored.
    if (auto dir = env.get("PARLOWEN_RESOURCE_DIR"); dir && !dir->empty()) roots.emplace_back(*dir);
    // For /usr/bin/Parlowen this gives /usr/share/parlowen.
    if (!executable.empty()) roots.push_back(executable.parent_path().parent_path() / "share/parlowen");
    if (auto tree = buildTreeOf(executable)) roots.push_back(tree->sourceDir / "resources");
    for (const auto& root : roots) {
        std::error_code ec;
        auto candidate = root / name;
        // An error while checking counts as absent, and the first root holding the file wins.
        if (std::filesystem::exists(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

}  // namespace platform
