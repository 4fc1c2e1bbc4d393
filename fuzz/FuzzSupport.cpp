/*
 * Implements the shared fuzz helpers: a once-per-process log setup, aborting checks, input
 * slicing, a scratch folder, an executor loop and the scripted HTTP client. The scratch folder is
 * a function-local static, made with mkdtemp on first use and removed by its destructor at process
 * exit; freshScratchFolder empties that same folder for each input. drive alternates running ready
 * jobs with 50 ms steps of virtual time and aborts once the virtual limit passes or nothing is
 * left that could finish the task. FuzzedHttpClient's three request methods all take their
 * answers, in script order, from next(), which counts every request, including those made after
 * the script runs out.
 */
#include "fuzz/FuzzSupport.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>

#include "platform/http/PartialFile.h"
#include "platform/log/LogSink.h"

namespace parlowen::fuzz {

namespace fs = std::filesystem;

namespace {

// Accepts every level, so each log call formats its text as it would in the
// program, and keeps nothing.
class DiscardingSink final : public platform::LogSink {
public:
    void write(const platform::LogRecord&) override {}
};

// mkdtemp rewrites the trailing XXXXXX in place inside pattern's buffer, so pattern holds the
// created name afterwards; the destructor passes an error_code so a failed removal at exit cannot
// throw.
struct ScratchFolder {
    fs::path path;
    ScratchFolder() {
        fs::path base = fs::temp_directory_path();
        std::string pattern = (base / "parlowen-fuzz-XXXXXX").string();
        if (!mkdtemp(pattern.data())) fail("cannot make a scratch folder");
        path = pattern;
    }
    ~ScratchFolder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

}  // namespace

// runOneOf calls this for every input, but the static's initializer runs only on the first call,
// so the sinks are installed once per process.
void setUp() {
    static const bool done = [] {
        platform::setStandardErrorLogging(false);
        platform::setLogSinks({std::make_shared<DiscardingSink>()});
        return true;
    }();
    (void)done;
}

// std::abort skips the stdio flushing a normal exit does, so the message is flushed first.
void fail(std::string_view what) {
    std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
    std::fflush(stderr);
    std::abort();
}

bool Input::contains(std::uint8_t byte) const {
    for (std::size_t i = 0; i < size; ++i)
        if (data[i] == byte) return true;
    return false;
}

// count must be nonzero. For example, a first byte of 7 with count 3 picks variant 1, and the rest
// of the input is everything after that byte.
std::pair<unsigned, Input> Input::select(unsigned count) const {
    if (size == 0) return {0, Input{data, 0}};
    return {static_cast<unsigned>(data[0] % count), Input{data + 1, size - 1}};
}

// With "," and maxParts 2, "a,b,c" gives "a" and "b,c"; a maxParts of 0 or 1 gives the whole text
// as one part.
std::vector<std::string_view> Input::split(std::string_view separator, std::size_t maxParts) const {
    std::vector<std::string_view> parts;
    std::string_view rest = text();
    while (parts.size() + 1 < maxParts) {
        auto at = rest.find(separator);
        if (at == std::string_view::npos) break;
        parts.push_back(rest.substr(0, at));
        rest.remove_prefix(at + separator.size());
    }
    parts.push_back(rest);
    return parts;
}

const fs::path& scratchFolder() {
    static ScratchFolder folder;
    return folder.path;
}

// Errors land in ec and are ignored, so a partly emptied folder is still returned.
fs::path freshScratchFolder() {
    const fs::path& root = scratchFolder();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root, ec)) fs::remove_all(entry.path(), ec);
    // A driver may have left the folder without write permission.
    fs::permissions(root, fs::perms::owner_all, ec);
    return root;
}

// Any earlier content is truncated; a failed create_directories shows up only as the stream
// failing below.
void writeFile(const fs::path& path, std::string_view bytes) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) fail("cannot write a scratch file");
}

// A missing or unreadable file reads as an empty string, the same as an empty file.
std::string readFileOrEmpty(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::pair<fs::path, std::string>> filesBelow(const fs::path& folder) {
    std::vector<std::pair<fs::path, std::string>> files;
    std::error_code ec;
    // The walk ends at its first error instead of skipping the failing entry.
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_regular_file(ec)) files.emplace_back(it->path(), readFileOrEmpty(it->path()));
    }
    return files;
}

void drive(platform::ManualExecutor& executor, const std::function<bool()>& done, platform::Duration virtualLimit) {
    const auto end = executor.elapsed() + virtualLimit;
    // Ready jobs run before any time moves, so a task that never waits finishes at its starting
    // virtual time.
    executor.runUntilIdle();
    while (!done()) {
        if (executor.elapsed() >= end) fail("a task is still running after its virtual time limit (a hang)");
        // With no timers and no ready jobs, only another thread can make progress; runUntil gives
        // it up to 2000 ms of real time before the wait is called a hang.
        if (executor.pendingTimers() == 0 && executor.readyJobs() == 0) {
            // Work on another thread (a pool the code under test made) may still post back.
            executor.runUntil(done, std::chrono::milliseconds(2000));
            if (!done() && executor.pendingTimers() == 0 && executor.readyJobs() == 0)
                fail("a task waits for something that never comes (a hang)");
            continue;
        }
        // Timers due within each 50 ms step fire, so a timer 120 ms away fires on the third step.
        executor.advance(std::chrono::milliseconds(50));
    }
}

// For example, "404\nhi\n~~\nyo\n--\nok" gives a 404 answer with chunks "hi" and "yo", then a 200
// answer with the single chunk "ok"; an empty input gives one 200 answer with one empty chunk.
std::vector<FuzzedHttpClient::Answer> FuzzedHttpClient::fromInput(std::string_view input,
                                                                     const platform::HttpHeaders& headers) {
    std::vector<Answer> answers;
    auto cut = [](std::string_view text, std::string_view separator) {
        std::vector<std::string_view> parts;
        for (;;) {
            auto at = text.find(separator);
            if (at == std::string_view::npos) break;
            parts.push_back(text.substr(0, at));
            text.remove_prefix(at + separator.size());
        }
        parts.push_back(text);
        return parts;
    };
    for (std::string_view piece : cut(input, "\n--\n")) {
        Answer answer;
        answer.headers = headers;
        // The digits count as a status only when a line break follows the third one, so "2000\n"
        // stays in the body.
        if (piece.size() >= 4 && piece[3] == '\n' && std::isdigit(static_cast<unsigned char>(piece[0])) &&
            std::isdigit(static_cast<unsigned char>(piece[1])) && std::isdigit(static_cast<unsigned char>(piece[2]))) {
            answer.status = (piece[0] - '0') * 100 + (piece[1] - '0') * 10 + (piece[2] - '0');
            piece.remove_prefix(4);
        }
        for (std::string_view chunk : cut(piece, "\n~~\n")) answer.chunks.emplace_back(chunk.begin(), chunk.end());
        answers.push_back(std::move(answer));
    }
    return answers;
}

// Returns a copy, so answers_ stays intact; requests_ also counts the calls that find the script
// used up.
std::optional<FuzzedHttpClient::Answer> FuzzedHttpClient::next() {
    ++requests_;
    if (used_ >= answers_.size()) return std::nullopt;
    return answers_[used_++];
}

platform::Task<platform::Result<platform::HttpResponse>> FuzzedHttpClient::send(platform::HttpRequest) {
    auto answer = next();
    if (!answer) co_return platform::fail(platform::toError(platform::HttpError::transport, "connection dropped"));
    platform::HttpResponse response{answer->status, answer->headers, {}};
    for (const auto& chunk : answer->chunks) response.body.insert(response.body.end(), chunk.begin(), chunk.end());
    co_return response;
}

// All chunks are queued and the channel is finished before the stream is returned, so a reader
// gets the whole body without waiting.
platform::Task<platform::Result<platform::HttpStream>> FuzzedHttpClient::stream(platform::HttpRequest) {
    auto answer = next();
    if (!answer) co_return platform::fail(platform::toError(platform::HttpError::transport, "connection dropped"));
    std::stop_token stop = co_await platform::currentStopToken();
    platform::Channel<platform::Bytes> body;
    for (auto& chunk : answer->chunks) body.send(std::move(chunk));
    body.finish();
    co_return platform::HttpStream(answer->status, answer->headers, body, stop);
}

platform::Task<platform::Result<platform::DownloadResult>> FuzzedHttpClient::download(
    platform::HttpRequest, fs::path destination, ProgressCallback progress) {
    auto answer = next();
    if (!answer) co_return platform::fail(platform::toError(platform::HttpError::transport, "connection dropped"));
    auto file = platform::PartialFile::create(destination);
    if (!file) co_return platform::fail(file.error());
    // The total is summed up front so that each progress call can report it as the expected size;
    // empty chunks cause no progress call.
    std::int64_t expected = 0;
    for (const auto& chunk : answer->chunks) expected += static_cast<std::int64_t>(chunk.size());
    platform::DownloadResult result{answer->status, answer->headers, 0, false};
    for (const auto& chunk : answer->chunks) {
        if (auto written = file->write(chunk.data(), chunk.size()); !written) co_return platform::fail(written.error());
        result.bytesReceived += static_cast<std::int64_t>(chunk.size());
        if (progress && !chunk.empty()) progress(result.bytesReceived, expected);
    }
    // Only then is the file committed and stored set; otherwise stored stays false.
    if (result.isSuccess()) {
        auto committed = file->commit();
        if (!committed) co_return platform::fail(committed.error());
        result.stored = true;
    }
    co_return result;
}

}  // namespace parlowen::fuzz
