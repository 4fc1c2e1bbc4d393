#pragma once

// What the fuzz drivers share. Each driver is one LLVMFuzzerTestOneInput over
// one parser of data the program does not control; these helpers give it a
// scratch folder of its own, a way to split an input into the pieces a
// parser needs, a synchronous run of a task, an HTTP client that answers
// with the input, and checks that abort with a message (a sanitizer-style
// crash the fuzzer and the replay both report).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/http/HttpClient.h"
#include "platform/runtime/KeepResult.h"
#include "platform/runtime/ManualExecutor.h"
#include "platform/runtime/Task.h"
#include "platform/values/Bytes.h"

namespace parlowen::fuzz {

// Once per process: log entries are formatted (so formatting runs) and dropped,
// the journal and standard error stay quiet.
void setUp();

// Aborts with "fuzz check failed: <what>" on standard error.
[[noreturn]] void fail(std::string_view what);
inline void check(bool condition, std::string_view what) {
    if (!condition) fail(what);
}

// The input seen as bytes and as text.
struct Input {
    const std::uint8_t* data = nullptr;
    std::size_t size = 0;

    std::string_view text() const { return {reinterpret_cast<const char*>(data), size}; }
    platform::ByteView bytes() const { return platform::ByteView(data, size); }
    platform::Bytes copy() const { return platform::Bytes(data, data + size); }
    bool contains(std::uint8_t byte) const;

    // The first byte picks one of `count` variants and the rest is the
    // variant's input; an empty input picks variant 0 with nothing.
    std::pair<unsigned, Input> select(unsigned count) const;
    // The input cut at each occurrence of `separator` (at most `maxParts`
    // pieces; the last one keeps the rest, separators and all).
    std::vector<std::string_view> split(std::string_view separator, std::size_t maxParts) const;
};

// A driver of several parsers: the input's first byte picks one of `parsers`,
// which reads the rest.
using Parser = void (*)(const Input&);
inline int runOneOf(const std::uint8_t* data, std::size_t size, std::initializer_list<Parser> parsers) {
    setUp();
    auto [which, rest] = Input{data, size}.select(static_cast<unsigned>(parsers.size()));
    parsers.begin()[which](rest);
    return 0;
}

// A folder of this process's own under the temporary folder, removed at exit.
// `fresh()` empties it and returns it, so every input starts from nothing.
const std::filesystem::path& scratchFolder();
std::filesystem::path freshScratchFolder();
// Writes `bytes` to `path` (making its folder).
void writeFile(const std::filesystem::path& path, std::string_view bytes);
std::string readFileOrEmpty(const std::filesystem::path& path);
// Every regular file below `folder`, read whole.
std::vector<std::pair<std::filesystem::path, std::string>> filesBelow(const std::filesystem::path& folder);

// Runs `task` to its end on `executor`, moving virtual time on for its waits.
// A task still running after `virtualLimit` of virtual time is a hang.
void drive(platform::ManualExecutor& executor, const std::function<bool()>& done,
           platform::Duration virtualLimit = std::chrono::hours(2));

template <class T>
T run(platform::ManualExecutor& executor, platform::Task<T> task,
      platform::Duration virtualLimit = std::chrono::hours(2)) {
    if constexpr (std::is_void_v<T>) {
        auto handle = platform::spawn(executor, std::move(task));
        drive(executor, [&] { return handle.done(); }, virtualLimit);
    } else {
        std::optional<T> out;
        auto handle = platform::spawn(executor, platform::keepResult(std::move(task), &out));
        drive(executor, [&] { return handle.done(); }, virtualLimit);
        check(out.has_value(), "the task ended without a result");
        return std::move(*out);
    }
}

// An HTTP client that answers every request from a script that the input
// wrote: each answer is a status and a body, handed out in order; once the
// script is used up, requests fail as a dropped connection would. Bodies of
// streams come in the chunks the script gives. Requests are counted so a
// driver can bound what a client may ask.
class FuzzedHttpClient final : public platform::HttpClient {
public:
    struct Answer {
        int status = 200;
        platform::HttpHeaders headers;
        std::vector<platform::Bytes> chunks;
    };
    explicit FuzzedHttpClient(std::vector<Answer> answers) : answers_(std::move(answers)) {}

    // Answers cut from the input: pieces separated by "\n--\n"; a piece that
    // starts with three digits and a line break takes them as its status
    // (else 200); "\n~~\n" inside a body cuts it into chunks.
    static std::vector<Answer> fromInput(std::string_view input, const platform::HttpHeaders& headers = {});

    platform::Task<platform::Result<platform::HttpResponse>> send(platform::HttpRequest request) override;
    platform::Task<platform::Result<platform::HttpStream>> stream(platform::HttpRequest request) override;
    platform::Task<platform::Result<platform::DownloadResult>> download(platform::HttpRequest request,
                                                                        std::filesystem::path destination,
                                                                        ProgressCallback progress = {}) override;

    std::size_t requestCount() const { return requests_; }

private:
    std::optional<Answer> next();
    std::vector<Answer> answers_;
    std::size_t used_ = 0;
    std::size_t requests_ = 0;
};

}  // namespace parlowen::fuzz

// The entry point every driver defines.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
