#include "platform/runtime/Resources.h"

#include <system_error>
#include <vector>

namespace platform {

namespace {

// Whether `executable` lies inside the build tree these sources were built in.
bool runsFromBuildTree(const std::filesystem::path& executable) {
    static const std::filesystem::path tree = [] {
        std::error_code ec;
        auto canonical = std::filesystem::weakly_canonical(PARLOWEN_BUILD_TREE, ec);
        return ec ? std::filesystem::path(PARLOWEN_BUILD_TREE) : canonical;
    }();
    if (executable.empty()) return false;
    const auto relative = executable.lexically_normal().lexically_relative(tree);
    return !relative.empty() && *relative.begin() != "..";
}

}  // namespace

std::filesystem::path executablePath() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : p;
}

std::optional<std::filesystem::path> resourcePath(const std::string& name, const Environment& env) {
    return resourcePath(name, env, executablePath());
}

std::optional<std::filesystem::path> resourcePath(const std::string& name, const Environment& env,
                                                  const std::filesystem::path& executable) {
    std::vector<std::filesystem::path> roots;
    if (auto dir = env.get("PARLOWEN_RESOURCE_DIR"); dir && !dir->empty()) roots.emplace_back(*dir);
    if (!executable.empty()) roots.push_back(executable.parent_path().parent_path() / "share/parlowen");
    if (runsFromBuildTree(executable)) roots.emplace_back(PARLOWEN_SOURCE_RESOURCES);
    for (const auto& root : roots) {
        std::error_code ec;
        auto candidate = root / name;
        if (std::filesystem::exists(candidate, ec)) return candidate;
    }
    return std::nullopt;
}

}  // namespace platform
