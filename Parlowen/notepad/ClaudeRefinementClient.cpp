/*
 * Refines text through one Anthropic Messages request and maps every failure into the
 * RefinementError domain. refine reads the key from the keychain, then builds a POST with
 * requestBody, the fixed headers and transferTimeout, and sends it through the injected
 * HttpClient. It then sorts transport failures, non-success statuses and malformed or empty
 * answers into distinct errors, using errorBodyText and answerText. Elapsed time comes from the
 * coroutine's executor clock and goes into the logs.
 */
#include "Parlowen/notepad/ClaudeRefinementClient.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "platform/log/Log.h"
#include "platform/text/Unicode.h"
#include "platform/values/Json.h"

namespace parlowen {
namespace {

using platform::Error;
using platform::Json;
using platform::Result;
using platform::Task;
using ClaudeClient = ClaudeRefinementClient;

// A function-local static, so the logger is built once, on first use.
const platform::Logger& claudeLog() {
    static const platform::Logger log("com.kelvatrum.Parlowen", "claude");
    return log;
}

// The error's code is the enum's number; for example, timedOut gives code 5 in kErrorDomain.
Error claudeError(ClaudeClient::RefinementError code, const char* caseName, std::string description) {
    return Error::make(ClaudeClient::kErrorDomain, static_cast<int>(code), caseName, std::move(description));
}

// Turns an error body into text fit to carry and log. Bytes that are not valid UTF-8 give a fixed
// placeholder. Text is cut by graphemes so no character is split: a 600-grapheme body keeps its
// first 500 graphemes plus "…".
std::string errorBodyText(const platform::Bytes& body) {
    std::string text(body.begin(), body.end());
    if (!platform::text::isValidUtf8(text)) return "(non-utf8 body)";
    if (platform::text::graphemeCount(text) <= ClaudeClient::kMaxErrorBodyChars) return text;
    return platform::text::graphemePrefix(text, ClaudeClient::kMaxErrorBodyChars) + "…";
}

// The text blocks joined; one malformed block of any type fails the whole answer.
Result<std::string> answerText(const platform::Bytes& body) {
    // The body must decode as JSON and hold a "content" array; anything else fails here.
    auto json = platform::decodeJson(platform::ByteView(body.data(), body.size()));
    if (!json) return platform::fail(json.error());
    auto content = platform::requireArray(*json, "content");
    if (!content) return platform::fail(content.error());
    std::string joined;
    for (const auto& block : **content) {
        auto type = platform::requireString(block, "type");
        if (!type) return platform::fail(type.error());
        // A block may lack "text", but a "text" that is present and not a string fails the whole
        // answer.
        auto text = platform::optionalString(block, "text");
        if (!text) return platform::fail(text.error());
        // Blocks of other types contribute nothing: text "a", a non-text block, then text "b" join
        // to "ab".
        if (*type == "text" && *text) joined += **text;
    }
    return joined;
}

// The request's idle limit. Zero would mean no limit at all, so a limit of
// nothing (or not a number) becomes the shortest one; decades mean none.
platform::Duration transferTimeout(double timeout) {
    // Written as !(timeout > 0) so that NaN, as well as zero and negatives, becomes the one-unit
    // minimum.
    if (!(timeout > 0)) return platform::Duration(1);
    if (timeout > 1e9) return platform::Duration::zero();
    // 2.5 s becomes 2.5e9 units; a tiny positive value that truncates to 0 is raised to 1 so it
    // can't mean no limit.
    return std::max(platform::Duration(1), platform::Duration(static_cast<std::int64_t>(timeout * 1e9)));
}

}  // namespace

// Keeps the transport error both in the description text and as the underlying error.
Error ClaudeClient::network(Error underlying) {
    return claudeError(RefinementError::network, "network", "Network error: " + underlying.description)
        .withUnderlying(std::move(underlying));
}
// The body is expected already shortened by errorBodyText before it gets here.
Error ClaudeClient::serverError(int status, std::string body) {
    return claudeError(RefinementError::serverError, "serverError", "Claude API " + std::to_string(status) + ": " + body);
}
Error ClaudeClient::badResponse(std::string detail) {
    return claudeError(RefinementError::badResponse, "badResponse", "Unexpected Claude response: " + detail);
}
Error ClaudeClient::missingKey() { return claudeError(RefinementError::missingKey, "missingKey", "No Anthropic API key configured"); }
Error ClaudeClient::timedOut() { return claudeError(RefinementError::timedOut, "timedOut", "Claude request timed out"); }

ClaudeRefinementClient::ClaudeRefinementClient(Model model, const KeychainStore& keychain, platform::HttpClient& http,
                                               std::string baseUrl)
    : model_(model), keychain_(keychain), http_(http), baseUrl_(std::move(baseUrl)) {}

// Marks the system block with ephemeral cache_control, so a repeated system prompt can be served
// from the API's prompt cache.
std::string ClaudeRefinementClient::requestBody(Model model, std::string_view systemPrompt, std::string_view text) {
    Json systemBlock = Json::object();
    systemBlock["type"] = "text";
    systemBlock["text"] = std::string(systemPrompt);
    systemBlock["cache_control"] = Json::object({{"type", "ephemeral"}});
    Json message = Json::object();
    message["role"] = "user";
    message["content"] = std::string(text);

    Json body = Json::object();
    body["model"] = std::string(rawValue(model));
    body["max_tokens"] = kMaxTokens;
    body["system"] = Json::array({systemBlock});
    body["messages"] = Json::array({message});
    // Text that is not valid UTF-8 goes out with U+FFFD in place of the bad bytes.
    return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Task<Result<std::string>> ClaudeRefinementClient::refine(std::string text, std::string systemPrompt, double timeout) {
    // The executor is fetched before any await so that the request can be timed on its clock.
    platform::Executor& executor = co_await platform::currentExecutor();
    auto key = co_await keychain_.readAsync(KeychainStore::Key::anthropic);
    if (!key) {
        auto keychainFailure = keychainError(key.error());
        // Only a missing key becomes missingKey; every other keychain failure is returned
        // unchanged.
        if (keychainFailure && keychainFailure->kind == KeychainError::Case::missing)
            co_return platform::fail(missingKey());
        co_return platform::fail(key.error());
    }

    platform::HttpRequest request;
    request.method = "POST";
    // The base URL is joined directly with the path, which is why it must have no trailing slash.
    request.url = baseUrl_ + kMessagesPath;
    request.headers.add("content-type", "application/json");
    request.headers.add("x-api-key", *key);
    request.headers.add("anthropic-version", kApiVersion);
    std::string body = requestBody(model_, systemPrompt, text);
    request.body.assign(body.begin(), body.end());
    request.timeout = transferTimeout(timeout);

    auto start = executor.now();
    auto response = co_await http_.send(std::move(request));
    if (!response) {
        const Error& e = response.error();
        if (platform::isHttpError(e, platform::HttpError::timedOut)) co_return platform::fail(timedOut());
        // A cancellation counts as the caller's only if this task's own stop was requested;
        // otherwise it falls through to a network error.
        if (e.isCancellation() && (co_await platform::currentStopToken()).stop_requested())
            co_return platform::fail(Error::cancelled());
        co_return platform::fail(network(e));
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(executor.now() - start).count();

    if (!response->isSuccess()) {
        std::string shown = errorBodyText(response->body);
        // The error body is marked private in the log, as it may echo request content.
        claudeLog().error("claude {} in {}ms: {}", response->status, ms, platform::priv(shown));
        co_return platform::fail(serverError(response->status, std::move(shown)));
    }
    auto answer = answerText(response->body);
    if (!answer) co_return platform::fail(badResponse("decode failed: " + answer.error().description));
    // A well-formed answer with no text blocks, or only empty ones, is refused as empty content.
    if (answer->empty()) co_return platform::fail(badResponse("empty content"));
    // The log records the model identifier, the elapsed milliseconds and the answer's length in
    // graphemes.
    claudeLog().info("claude {} in {}ms ({} chars)", rawValue(model_), ms, platform::text::graphemeCount(*answer));
    co_return std::move(*answer);
}

}  // namespace parlowen
