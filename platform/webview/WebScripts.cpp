/*
 * Supports script evaluation and HTML loading for pages. wrap turns a script into an expression
 * that returns a JSON-tagged string, and readAnswer turns that string back into a WebScriptValue
 * or a scriptFailed error. withBase adds a base tag to an HTML string, and dataUrlLength sizes its
 * percent-encoded form. PendingAnswers hands out numbered Slots that awaitAnswer waits on, and
 * resolve or cancelAll sends to them.
 */
#include "platform/webview/WebScripts.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "platform/values/Json.h"

namespace platform {

// Codes outside the switch still give an error, under the name "unknown".
Error toError(WebViewError code, std::string detail) {
    switch (code) {
        case WebViewError::scriptFailed:
            return Error::make(kWebViewErrorDomain, static_cast<int>(code), "scriptFailed", std::move(detail));
    }
    return Error::make(kWebViewErrorDomain, static_cast<int>(code), "unknown", std::move(detail));
}

namespace webscripts {

namespace {

// The indirect call (0, eval) runs the script in global scope, not in the wrapper's function. Its
// var declarations therefore stay as globals for later scripts.
constexpr std::string_view kWrapperHead = R"JS((function () {
  try {
    var value = (0, eval)()JS";

// Tags null or undefined, strings, other values as JSON, and thrown errors by their message. Other
// values fall back to String() when JSON.stringify throws or gives no string, as for a function.
constexpr std::string_view kWrapperTail = R"JS();
    if (value === null || value === undefined) return JSON.stringify({kind: "null"});
    if (typeof value === "string") return JSON.stringify({kind: "string", value: value});
    var text;
    try { text = JSON.stringify(value); } catch (ignored) { text = undefined; }
    if (typeof text !== "string") text = String(value);
    return JSON.stringify({kind: "other", value: text});
  } catch (e) {
    var message = (e !== null && typeof e === "object" && "message" in e) ? String(e.message) : String(e);
    return JSON.stringify({kind: "error", message: message});
  }
})())JS";

// Lowers ASCII only and keeps the length, so positions found in the result are valid in the input.
std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Position just after the '>' of the first tag `name` (as "<name>" or "<name ..."), if any.
std::optional<std::size_t> afterTag(const std::string& lowered, std::string_view name) {
    std::string open = "<" + std::string(name);
    for (std::size_t at = lowered.find(open); at != std::string::npos; at = lowered.find(open, at + 1)) {
        std::size_t next = at + open.size();
        if (next >= lowered.size()) return std::nullopt;
        char c = lowered[next];
        // Requires '>', '/' or a space after the name, so "<header" does not count as "<head".
        if (c != '>' && c != '/' && !std::isspace(static_cast<unsigned char>(c))) continue;
        std::size_t close = lowered.find('>', next);
        if (close == std::string::npos) return std::nullopt;
        return close + 1;
    }
    return std::nullopt;
}

// Escapes the characters that could end the quoted attribute or the tag.
std::string escapeAttribute(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace

// The script goes in as a JSON string literal, which JavaScript reads back as the same text.
// Invalid UTF-8 is replaced instead of throwing. For example, 1 + 1 becomes eval("1 + 1").
std::string wrap(std::string_view script) {
    const auto source =
        nlohmann::json(std::string(script)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    std::string out;
    out.reserve(kWrapperHead.size() + source.size() + kWrapperTail.size());
    out.append(kWrapperHead).append(source).append(kWrapperTail);
    return out;
}

// A missing answer, text that is not a tagged object, and an unknown kind each give scriptFailed.
// A missing or non-string member reads as empty text.
Result<WebScriptValue> readAnswer(const std::optional<std::string>& answer) {
    if (!answer) return fail(toError(WebViewError::scriptFailed, "The page gave no answer to the script"));
    const auto tagged = decodeJsonSorted(*answer).value_or(nlohmann::json());
    if (!tagged.is_object() || !tagged.contains("kind") || !tagged["kind"].is_string())
        return fail(toError(WebViewError::scriptFailed, "The page gave an unreadable answer to the script"));
    const auto kind = tagged["kind"].get<std::string>();
    auto text = [&](const char* member) {
        auto it = tagged.find(member);
        return it != tagged.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    if (kind == "null") return WebScriptValue::null();
    if (kind == "string") return WebScriptValue::string(text("value"));
    if (kind == "other") return WebScriptValue::other(text("value"));
    if (kind == "error") return fail(toError(WebViewError::scriptFailed, text("message")));
    return fail(toError(WebViewError::scriptFailed, "The page gave an unreadable answer to the script"));
}

// Unreserved characters count 1 and every other byte counts 3, as %XX. For example, "<p>" gives 3
// + 1 + 3 = 7.
std::size_t dataUrlLength(std::string_view html) {
    std::size_t n = 0;
    for (unsigned char c : html) n += (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') ? 1 : 3;
    return n;
}

std::string withBase(std::string_view html, std::string_view baseURL) {
    const std::string lowered = lower(html);
    // A document with its own base keeps it and is returned unchanged.
    if (afterTag(lowered, "base")) return std::string(html);
    const std::string base = "<base href=\"" + escapeAttribute(baseURL) + "\">";
    std::size_t at = 0;
    // The base goes after the head tag, else after html, else after the doctype, else at position
    // 0.
    if (auto head = afterTag(lowered, "head")) {
        at = *head;
    } else if (auto root = afterTag(lowered, "html")) {
        at = *root;
    } else if (auto doctype = afterTag(lowered, "!doctype")) {
        at = *doctype;  // before it, the document would fall into quirks mode
    }
    std::string out(html);
    out.insert(at, base);
    return out;
}

// Ids come from a counter, so each slot gets a new one.
std::pair<std::uint64_t, PendingAnswers::Slot> PendingAnswers::open() {
    const auto id = next_++;
    auto [it, inserted] = slots_.emplace(id, Slot{});
    return {id, it->second};
}

// Unknown or already resolved ids are ignored, so a second answer is dropped. The slot is removed
// before sending.
void PendingAnswers::resolve(std::uint64_t id, Result<WebScriptValue> answer) {
    auto it = slots_.find(id);
    if (it == slots_.end()) return;
    Slot slot = std::move(it->second);
    slots_.erase(it);
    slot.send(std::move(answer));
}

void PendingAnswers::cancelAll() {
    // Empties the map first, so slots opened while sending are not cancelled.
    auto slots = std::exchange(slots_, {});
    for (auto& [id, slot] : slots) slot.send(fail(Error::cancelled()));
}

Task<std::vector<WebCookie>> readyCookies(std::vector<WebCookie> cookies) { co_return cookies; }

// An error from next() is passed on, and a next() with no value counts as cancellation.
Task<Result<WebScriptValue>> awaitAnswer(PendingAnswers::Slot slot) {
    auto next = co_await slot.next();
    if (!next) co_return fail(next.error());
    if (!*next) co_return fail(Error::cancelled());
    co_return std::move(**next);
}

}  // namespace webscripts
}  // namespace platform
