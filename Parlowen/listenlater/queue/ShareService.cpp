/*
 * Uploads a queue item's rendered audio, together with its title, duration and optional source
 * facts, as one JSON POST, and returns the share id and two links from the reply. share hands the
 * work to a coroutine that first gets the upload secret. It tries the keychain, and otherwise
 * takes the defaults value and moves it into the keychain. The coroutine then hops to the worker
 * executor to read the file, check the size cap and build the body, and hops back to the main
 * executor to send. Every failure comes back as a ShareError in kDomain, except a transport
 * cancellation, which passes through unchanged. A reply is accepted only when id, shareURL and
 * audioURL are all strings and both links have the scheme written exactly as https.
 */
#include "Parlowen/listenlater/queue/ShareService.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "Parlowen/services/KeychainStore.h"
#include "platform/log/Log.h"
#include "platform/text/Unicode.h"
#include "platform/values/Files.h"
#include "platform/values/Json.h"

namespace parlowen {

namespace {

namespace fs = std::filesystem;
using platform::Bytes;

// A function-local static, so the logger is built once, on first use, and shared by every call.
const platform::Logger& logger() {
    static const platform::Logger log("com.kelvatrum.Parlowen", "share-service");
    return log;
}

// Each failure path goes through here, so all errors returned by this service carry ShareError's
// domain, code and text.
platform::Error failure(ShareError e) { return e.toError(); }

// The secret as it goes into the header: trimmed at both ends; none when
// nothing is left or a control character remains (a header cannot carry it).
std::optional<std::string> usableSecret(std::string_view text) {
    // The control check runs after trimming, so only characters inside the secret reject it. For
    // example, "s3\x01cret" gives none, while a trailing newline is simply trimmed away.
    std::string secret = platform::text::trim(text);
    if (secret.empty()) return std::nullopt;
    for (unsigned char c : secret)
        if (c < 0x20 || c == 0x7f) return std::nullopt;
    return secret;
}

// A link in the service's reply, judged as a URL parser that also takes
// relative references would: nothing when the text is no URL at all; else
// its scheme as written (none for a reference without one) and, when it is
// absolute, the parsed URL.
struct ReplyLink {
    std::optional<std::string> scheme;
    std::optional<platform::Url> url;
};

// Empty text is not a link. A value that fails here makes the whole reply an unexpectedResponse
// carrying the raw body.
std::optional<ReplyLink> readLink(std::string_view text) {
    if (text.empty()) return std::nullopt;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c <= 0x20 || c >= 0x7f || std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) != std::string_view::npos)
            return std::nullopt;
        // A '%' needs two hex digits after it. The i + 2 >= size test catches a '%' at either of
        // the last two positions before they are read.
        if (c == '%' && (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
                         !std::isxdigit(static_cast<unsigned char>(text[i + 2]))))
            return std::nullopt;
    }
    ReplyLink link;
    std::size_t end = 0;
    // Scans a scheme candidate: a letter, then letters, digits, '+', '-' or '.'. It counts as a
    // scheme only when a ':' follows. "share.example/a" stops at '/', so it is kept as a relative
    // reference with neither scheme nor url.
    if (std::isalpha(static_cast<unsigned char>(text[0]))) {
        end = 1;
        while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '+' ||
                                     text[end] == '-' || text[end] == '.'))
            ++end;
    }
    // The scheme keeps its case as written, so "HTTPS" is reported and later rejected by the exact
    // "https" comparison. A url is set only together with a scheme, so a link whose scheme is
    // https always has one.
    if (end > 0 && end < text.size() && text[end] == ':') {
        link.scheme = std::string(text.substr(0, end));
        link.url = platform::Url::parse(text);
        if (!link.url) return std::nullopt;
    }
    return link;
}

// Used for the unexpected-response detail. Bytes that are not valid UTF-8 are replaced by the
// marker instead of being copied into the message.
std::string bodyDetail(const Bytes& body) {
    std::string text(body.begin(), body.end());
    return platform::text::isValidUtf8(text) ? text : "<binary>";
}

struct PreparedUpload {
    Bytes body;
    // The raw file size, kept only for the begin log line, because the body holds the base64 form.
    std::uintmax_t audioBytes = 0;
};

// Worker side: the file, the cap and the body.
platform::Result<PreparedUpload> prepareUpload(const QueueItem& item) {
    // Callers check audioFileURL before calling, so dereferencing it here assumes it is set.
    const fs::path path = item.audioFileURL->filePath();
    std::error_code ec;
    // With the error_code overload, a failing status check also returns false, so an unreadable
    // path is reported as missing audio.
    if (!fs::exists(path, ec)) return platform::fail(failure(ShareError::missingAudio()));
    auto audio = platform::readFile(path);
    if (!audio) return platform::fail(failure(ShareError::audioReadFailed(audio.error().description)));
    // The message uses integer division, so 26214401 bytes reads "25 MB" and 30 MiB plus 5 bytes
    // reads "30 MB".
    if (audio->size() > ShareService::kMaxAudioBytes)
        return platform::fail(failure(ShareError::uploadFailed("Audio is " + std::to_string(audio->size() / 1048576) +
                                                               " MB; current cap is 25 MB. Try a shorter article.")));
    std::string extension = path.extension().string();
    // Drops the leading dot: "item.CAF" becomes "CAF", which audioMime lowercases.
    if (!extension.empty()) extension.erase(0, 1);
    auto body = ShareService::makeBody(item, extension, *audio);
    if (!body) return platform::fail(body.error());
    return PreparedUpload{std::move(*body), audio->size()};
}

// item is taken by value and services by copy, so both live in the coroutine frame across its
// suspensions. self is a raw pointer, so the service must outlive the task.
platform::Task<platform::Result<ShareResult>> shareOn(ShareService* self, ShareService::Services services,
                                                      QueueItem item) {
    // The secret is checked before the audio, so a missing secret reports notConfigured even for
    // an item with no audio.
    auto secret = co_await self->uploadSecret();
    if (!secret) co_return platform::fail(failure(ShareError::notConfigured()));
    if (!item.audioFileURL) co_return platform::fail(failure(ShareError::missingAudio()));

    // Tens of megabytes of base64 would hold the main thread up.
    co_await platform::resumeOn(services.worker);
    auto prepared = prepareUpload(item);
    // The hop back happens before any result is inspected, so every later step, including the
    // error return, runs on the main executor.
    co_await platform::resumeOn(services.main);
    if (!prepared) co_return platform::fail(prepared.error());

    platform::HttpRequest request;
    request.method = "POST";
    request.url = self->endpoint().absoluteString();
    request.timeout = ShareService::kTimeout;
    request.headers.add("Content-Type", "application/json");
    request.headers.add("X-Share-Secret", *secret);
    request.body = std::move(prepared->body);

    logger().info("share upload begin: {} bytes={}", item.id.uuidString(), prepared->audioBytes);
    auto reply = co_await services.http.send(std::move(request));
    if (!reply) {
        // A cancellation is returned as is, so callers can tell it apart from a real upload
        // failure.
        if (reply.error().isCancellation()) co_return platform::fail(reply.error());
        co_return platform::fail(failure(ShareError::uploadFailed(reply.error().description)));
    }

    if (!reply->isSuccess()) {
        std::string detail = "HTTP " + std::to_string(reply->status);
        // A body that fails to decode becomes a null JSON value, which is not an object, so the
        // detail stays as "HTTP <status>". A non-string "error" member is ignored.
        const auto json = platform::decodeJsonSorted(platform::ByteView(reply->body)).value_or(nlohmann::json());
        if (json.is_object()) {
            auto message = json.find("error");
            if (message != json.end() && message->is_string()) detail += " \u2014 " + message->get<std::string>();
        }
        co_return platform::fail(failure(ShareError::uploadFailed(std::move(detail))));
    }

    const auto json = platform::decodeJsonSorted(platform::ByteView(reply->body)).value_or(nlohmann::json());
    std::optional<ReplyLink> shareLink, audioLink;
    std::string id;
    if (json.is_object()) {
        auto text = [&](const char* key) -> const nlohmann::json* {
            auto it = json.find(key);
            return it != json.end() && it->is_string() ? &*it : nullptr;
        };
        const auto *idValue = text("id"), *shareValue = text("shareURL"), *audioValue = text("audioURL");
        // All three members must be strings. Otherwise both links stay empty and the whole body is
        // reported. Unknown extra members are ignored.
        if (idValue && shareValue && audioValue) {
            id = idValue->get<std::string>();
            shareLink = readLink(shareValue->get_ref<const std::string&>());
            audioLink = readLink(audioValue->get_ref<const std::string&>());
        }
    }
    if (!shareLink || !audioLink)
        co_return platform::fail(failure(ShareError::unexpectedResponse(bodyDetail(reply->body))));
    if (shareLink->scheme != "https" || audioLink->scheme != "https")
        co_return platform::fail(failure(ShareError::unexpectedResponse(
            "Server returned a non-https URL (shareURL=" + shareLink->scheme.value_or("<none>") +
            ", audioURL=" + audioLink->scheme.value_or("<none>") + ")")));

    logger().info("share upload done: {} shareURL={}", item.id.uuidString(),
                  platform::priv(shareLink->url->absoluteString()));
    co_return ShareResult{std::move(id), std::move(*shareLink->url), std::move(*audioLink->url)};
}

}  // namespace

std::string ShareError::description() const {
    switch (kind) {
        case Kind::audioReadFailed: return "Couldn't read the audio file: " + detail;
        case Kind::uploadFailed: return "Upload failed: " + detail;
        case Kind::unexpectedResponse: return "Server returned an unexpected response: " + detail;
        case Kind::missingAudio:
            return "This item doesn't have rendered audio yet. Wait for it to finish, then try again.";
        case Kind::notConfigured:
            return "Share upload isn't configured. From Terminal, run:\n\ndefaults write com.kelvatrum.Parlowen "
                   "shareUploadSecret <secret>\n\nwhere <secret> matches the SHARE_UPLOAD_SECRET env var on the "
                   "Vercel project. Then relaunch Parlowen.";
    }
    // Reached only for a kind value outside the listed cases.
    return {};
}

platform::Error ShareError::toError() const {
    static constexpr const char* names[] = {"", "audioReadFailed", "uploadFailed", "unexpectedResponse",
                                            "missingAudio", "notConfigured"};
    // The code is the kind's integer value, and the case name comes from the table at that same
    // index.
    return platform::Error::make(kDomain, static_cast<int>(kind), names[static_cast<int>(kind)], description());
}

ShareService::ShareService(platform::Url endpoint, Services services)
    : endpoint_(std::move(endpoint)), services_(services) {}

// Trailing slashes are dropped before kPath is appended, so a base with any number of trailing '/'
// gives the same endpoint.
std::optional<platform::Url> ShareService::endpointFor(std::string_view baseURL) {
    std::string base(baseURL);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return platform::Url::parse(base + kPath);
}

std::string ShareService::audioMime(std::string_view extension) {
    // Only "caf", in any letter case, maps to audio/x-caf. Every other extension, including an
    // empty one, is sent as audio/mp4.
    return platform::text::lowercased(extension) == "caf" ? "audio/x-caf" : "audio/mp4";
}

platform::Result<Bytes> ShareService::makeBody(const QueueItem& item, std::string_view audioExtension,
                                               platform::ByteView audio) {
    // Rejected up front because the JSON library would write a non-finite number as null instead
    // of failing the dump.
    if (!std::isfinite(item.durationSec))
        return platform::fail(failure(ShareError::uploadFailed("JSON encode failed: Invalid number value in JSON write")));
    // The small members through the JSON library; the audio's base64 needs no
    // escaping and is written straight into the body.
    nlohmann::ordered_json rest = nlohmann::ordered_json::object();
    rest["audioMime"] = audioMime(audioExtension);
    rest["title"] = item.title;
    rest["duration"] = item.durationSec;
    if (item.sourceURL) rest["sourceURL"] = item.sourceURL->absoluteString();
    if (item.sourceApp) rest["siteName"] = *item.sourceApp;
    if (!item.voiceID.empty()) rest["voiceName"] = item.voiceID;
    std::string members;
    try {
        members = rest.dump();
    } catch (const nlohmann::json::exception& e) {
        return platform::fail(failure(ShareError::uploadFailed(std::string("JSON encode failed: ") + e.what())));
    }
    static constexpr std::string_view head = "{\"audio\":\"";
    const std::size_t encodedLength = platform::base64EncodedLength(audio.size());
    // The size is exact: the head, the base64, a quote and a comma, then members without their
    // leading '{'. For 3 audio bytes that is 10 + 4 + 2 + (members.size() - 1), giving
    // {"audio":"XXXX","audioMime":...}.
    Bytes body(head.size() + encodedLength + 2 + members.size() - 1);
    auto* out = reinterpret_cast<char*>(body.data());
    out = std::copy(head.begin(), head.end(), out);
    platform::base64EncodeInto(audio, out);
    // Advances past the base64 by hand, on the assumption that base64EncodeInto writes exactly
    // encodedLength characters.
    out += encodedLength;
    *out++ = '"';
    *out++ = ',';
    std::copy(members.begin() + 1, members.end(), out);  // past the members' own "{"
    return body;
}

platform::Task<std::optional<std::string>> ShareService::uploadSecret() {
    auto stored = co_await services_.keychain.readAsync(KeychainStore::Key::shareUpload);
    // A stored keychain value that trims to nothing or holds a control character is ignored, and
    // the defaults are tried next.
    if (stored)
        if (auto secret = usableSecret(*stored)) co_return secret;
    auto fromDefaults = services_.defaults.stringForKey(kSecretDefaultsKey);
    if (!fromDefaults) co_return std::nullopt;
    auto secret = usableSecret(*fromDefaults);
    if (!secret) co_return std::nullopt;
    // The defaults hold the only copy until the keychain has it.
    auto written = co_await services_.keychain.writeAsync(KeychainStore::Key::shareUpload, *secret);
    if (written) {
        // The defaults key is removed only after a successful write. A later call then reads the
        // keychain, and any new defaults value is left untouched.
        services_.defaults.remove(kSecretDefaultsKey);
        logger().info("migrated share-upload secret from UserDefaults to Keychain");
    } else {
        // On failure the defaults keep their untrimmed value and the upload still uses the secret.
        // The log line never includes the secret itself.
        logger().error("share-upload secret left in UserDefaults: keychain write failed: {}",
                       written.error().description);
    }
    co_return secret;
}

platform::Task<platform::Result<ShareResult>> ShareService::share(QueueItem item) {
    return shareOn(this, services_, std::move(item));
}

}  // namespace parlowen
