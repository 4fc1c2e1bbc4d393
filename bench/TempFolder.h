#pragma once

// A temporary folder for a benchmark's generated files, made on first use and
// removed with everything in it when the program ends.

#include <cstdlib>
#include <filesystem>
#include <string>

namespace bench {

// One folder per program; `prefix` names it in the system's temporary folder.
inline const std::filesystem::path& tempFolder(const char* prefix) {
    struct Folder {
        std::filesystem::path path;
        explicit Folder(const char* prefix) {
            std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
            if (mkdtemp(pattern.data())) path = pattern;
        }
        ~Folder() {
            std::error_code ec;
            if (!path.empty()) std::filesystem::remove_all(path, ec);
        }
    };
    static Folder f(prefix);
    return f.path;
}

}  // namespace bench
