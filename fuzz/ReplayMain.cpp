// Runs a fuzz driver once over each file it is given (folders: every file in
// them, in name order), without fuzzing: CI replays the seeds and the inputs
// of faults found earlier this way, and a crash found by the fuzzer is
// reproduced with it.
//
// A file whose name ends in ".gen" is a recipe for an input too large to keep
// in the repository: each line is "<count>*<text>" and adds the text that many
// times, with the escapes \\ \n \r \t \0 and \xHH; lines starting with "#" are
// comments.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"

namespace fs = std::filesystem;

namespace {

[[noreturn]] void usage(const std::string& why) {
    std::fprintf(stderr, "replay: %s\nusage: <driver> <file or folder>...\n", why.c_str());
    std::exit(2);
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string unescape(const std::string& text, const fs::path& file) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (++i == text.size()) usage("a recipe line ends in a backslash: " + file.string());
        switch (text[i]) {
            case '\\': out += '\\'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case '0': out += '\0'; break;
            case 'x': {
                int hi = i + 1 < text.size() ? hexDigit(text[i + 1]) : -1;
                int lo = i + 2 < text.size() ? hexDigit(text[i + 2]) : -1;
                if (hi < 0 || lo < 0) usage("\\x needs two hex digits: " + file.string());
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                break;
            }
            default: usage(std::string("unknown escape \\") + text[i] + " in " + file.string());
        }
    }
    return out;
}

std::string expandRecipe(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::string out;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        auto star = line.find('*');
        if (star == std::string::npos || star == 0) usage("a recipe line is not <count>*<text>: " + file.string());
        std::size_t count = 0;
        for (std::size_t i = 0; i < star; ++i) {
            if (line[i] < '0' || line[i] > '9') usage("a recipe count is not a number: " + file.string());
            count = count * 10 + static_cast<std::size_t>(line[i] - '0');
            if (count > 100'000'000) usage("a recipe count is too large: " + file.string());
        }
        const std::string piece = unescape(line.substr(star + 1), file);
        out.reserve(out.size() + piece.size() * count);
        for (std::size_t i = 0; i < count; ++i) out += piece;
    }
    return out;
}

std::string readInput(const fs::path& file) {
    if (file.extension() == ".gen") return expandRecipe(file);
    std::ifstream in(file, std::ios::binary);
    if (!in) usage("cannot read " + file.string());
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) usage("nothing to replay");
    std::vector<fs::path> files;
    for (int i = 1; i < argc; ++i) {
        fs::path path = argv[i];
        std::error_code ec;
        if (fs::is_directory(path, ec)) {
            std::vector<fs::path> inside;
            for (const auto& entry : fs::directory_iterator(path, ec))
                if (entry.is_regular_file() && entry.path().filename().string()[0] != '.') inside.push_back(entry.path());
            if (inside.empty()) usage("no input in " + path.string());
            std::sort(inside.begin(), inside.end());
            files.insert(files.end(), inside.begin(), inside.end());
        } else if (fs::is_regular_file(path, ec)) {
            files.push_back(path);
        } else {
            usage("no such file or folder: " + path.string());
        }
    }
    for (const auto& file : files) {
        const std::string input = readInput(file);
        std::printf("replaying %s (%zu bytes)\n", file.string().c_str(), input.size());
        std::fflush(stdout);
        LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    }
    std::printf("%zu inputs replayed\n", files.size());
    return 0;
}
