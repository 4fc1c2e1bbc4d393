/*
 * Renders a two-host podcast dialogue to an audio file with one request to the Gemini
 * multi-speaker speech service. renderOn runs on the worker executor: it reads the API key, builds
 * the JSON body from the dialogue's turns and the two host voices, and sends one HTTP POST. It
 * then parses the reply in place under a depth limit, checks its shape, base64-decodes the first
 * part's inline audio and writes it as 16-bit mono at 24000 Hz to a staged file committed over the
 * item's podcast path. Progress goes to the store on the main executor at 0.05, 0.1, 0.7, 0.95 and
 * 1.0, each hop returning to the worker.
 */
#include "Parlowen/listenlater/render/GeminiPodcastRenderer.h"

#include <limits>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include "Parlowen/listenlater/render/AudioDuration.h"
#include "Parlowen/listenlater/render/StagedFile.h"
#include "Parlowen/services/KeychainStore.h"
#include "platform/audio/AudioFile.h"
#include "platform/log/Log.h"
#include "platform/text/Unicode.h"
#include "platform/values/Json.h"

namespace parlowen {

namespace {

namespace fs = std::filesystem;
using platform::Bytes;
using platform::Error;
using platform::Result;
using platform::Status;

// Built once on first use.
const platform::Logger& geminiLog() {
    static const platform::Logger log("com.kelvatrum.Parlowen", "podcast-render-gemini");
    return log;
}

// Hops to the main executor to update the store, then back to the worker so the caller carries on
// there; the pointers must stay valid across both hops.
platform::Task<void> reportProgress(platform::Executor* main, platform::Executor* worker, RenderProgressStore* store,
                                    platform::Uuid id, double fraction) {
    co_await platform::resumeOn(*main);
    store->update(id, fraction);
    co_await platform::resumeOn(*worker);
}

using JsonValue = rapidjson::Value;

// RapidJSON's in-place stream over a buffer that simply ends, where its own
// wants a NUL after the text (adding one could mean moving the whole reply).
// Strings are unescaped where they stand and the document points at them.
struct BoundedInsituStream {
    using Ch = char;
    // Read position, advanced by Take.
    Ch* src;
    // One past the last byte of the body.
    Ch* end;
    // Start of the body, so Tell gives offsets from the first byte for error messages.
    Ch* head;
    // Write position for a string being unescaped in place.
    Ch* dst = nullptr;

    // Gives NUL at the end, which the reader takes as the end of input; a NUL inside the body
    // stops it the same way, which extractPCM checks afterwards.
    Ch Peek() const { return src != end ? *src : '\0'; }
    Ch Take() { return src != end ? *src++ : '\0'; }
    std::size_t Tell() const { return static_cast<std::size_t>(src - head); }
    // Unescaped text starts where its source starts and is never longer than it, so writes stay
    // behind the read position.
    Ch* PutBegin() { return dst = src; }
    void Put(Ch c) { *dst++ = c; }
    std::size_t PutEnd(Ch* begin) { return static_cast<std::size_t>(dst - begin); }
    void Flush() {}
    Ch* Peek4() const { return nullptr; }
};

// Passes the reader's events on to the document, refusing nesting deeper than
// every JSON reader here accepts: the reader recurses once per level.
struct DepthLimitedHandler {
    // The document receiving the events; depth counts the containers open now.
    rapidjson::Document& document;
    int depth = 0;
    // Set when the limit, not a syntax error, stopped the parse.
    bool tooDeep = false;

    bool Null() { return document.Null(); }
    bool Bool(bool b) { return document.Bool(b); }
    bool Int(int i) { return document.Int(i); }
    bool Uint(unsigned u) { return document.Uint(u); }
    bool Int64(std::int64_t i) { return document.Int64(i); }
    bool Uint64(std::uint64_t u) { return document.Uint64(u); }
    bool Double(double d) { return document.Double(d); }
    bool RawNumber(const char* s, rapidjson::SizeType n, bool copy) { return document.RawNumber(s, n, copy); }
    bool String(const char* s, rapidjson::SizeType n, bool copy) { return document.String(s, n, copy); }
    bool Key(const char* s, rapidjson::SizeType n, bool copy) { return document.Key(s, n, copy); }
    // Counted before the document sees the container, so the document never holds a level beyond
    // the limit.
    bool StartObject() { return enter() && document.StartObject(); }
    bool EndObject(rapidjson::SizeType members) {
        --depth;
        return document.EndObject(members);
    }
    bool StartArray() { return enter() && document.StartArray(); }
    bool EndArray(rapidjson::SizeType elements) {
        --depth;
        return document.EndArray(elements);
    }
    // With kMaxJsonDepth containers open, the next object or array is refused; returning false
    // ends the parse.
    bool enter() {
        if (depth == platform::kMaxJsonDepth) {
            tooDeep = true;
            return false;
        }
        ++depth;
        return true;
    }
};

// A missing member and an explicit null both give nullptr.
const JsonValue* member(const JsonValue& object, const char* name) {
    auto it = object.FindMember(name);
    return it == object.MemberEnd() || it->value.IsNull() ? nullptr : &it->value;
}

// The reply's shape as the decoder requires it: every candidate has content
// with parts, and a part's inlineData (when present) has a string "data".
// Returns the first problem found.
std::optional<std::string> shapeProblem(const JsonValue& root) {
    // Walks every candidate and every part, not only the first, so any malformed one rejects the
    // whole reply; parts without inlineData are allowed.
    if (!root.IsObject()) return "expected an object at the top level";
    const JsonValue* candidates = member(root, "candidates");
    if (!candidates) return "no value for key \"candidates\"";
    if (!candidates->IsArray()) return "\"candidates\" is not an array";
    for (rapidjson::SizeType c = 0; c < candidates->Size(); ++c) {
        const JsonValue& candidate = (*candidates)[c];
        const std::string at = "candidates[" + std::to_string(c) + "]";
        if (!candidate.IsObject()) return at + " is not an object";
        const JsonValue* content = member(candidate, "content");
        if (!content) return "no value for key \"content\" in " + at;
        if (!content->IsObject()) return at + ".content is not an object";
        const JsonValue* parts = member(*content, "parts");
        if (!parts) return "no value for key \"parts\" in " + at + ".content";
        if (!parts->IsArray()) return at + ".content.parts is not an array";
        for (rapidjson::SizeType p = 0; p < parts->Size(); ++p) {
            const JsonValue& part = (*parts)[p];
            const std::string partAt = at + ".content.parts[" + std::to_string(p) + "]";
            if (!part.IsObject()) return partAt + " is not an object";
            const JsonValue* inlineData = member(part, "inlineData");
            if (!inlineData) continue;
            if (!inlineData->IsObject()) return partAt + ".inlineData is not an object";
            const JsonValue* data = member(*inlineData, "data");
            if (!data) return "no value for key \"data\" in " + partAt + ".inlineData";
            if (!data->IsString()) return partAt + ".inlineData.data is not a string";
        }
    }
    return std::nullopt;
}

// Only errors in the HTTP domain are wrapped as network errors, keeping the original as the cause;
// a cancellation passes unchanged so callers still see a stop.
Error networkOrPassedOn(const Error& error) {
    if (error.isCancellation() || error.domain != platform::kHttpErrorDomain) return error;
    return GeminiRenderError::network(error).toError();
}

}  // namespace

// A network error without a cause reads "Network error: " with nothing after it.
std::string GeminiRenderError::description() const {
    switch (kind) {
        case Kind::http: return "Gemini API " + std::to_string(status) + ": " + text;
        case Kind::network: return "Network error: " + (cause ? cause->description : std::string());
        case Kind::decodeFailed: return "Couldn't decode Gemini response: " + text;
        case Kind::missingKey: return "No Google AI Studio API key configured";
        case Kind::noAudioData: return "Gemini response contained no audio data";
    }
    return {};
}

Error GeminiRenderError::toError() const {
    // Indexed by the kind's integer value after an empty first entry, so this order must match the
    // enumeration's.
    static constexpr const char* names[] = {"", "http", "network", "decodeFailed", "missingKey", "noAudioData"};
    Error e = Error::make(kDomain, static_cast<int>(kind), names[static_cast<int>(kind)], description());
    // The cause, when set, is attached as the underlying error.
    if (cause) e = e.withUnderlying(*cause);
    return e;
}

GeminiPodcastRenderer::GeminiPodcastRenderer(APIKeyProvider apiKeyProvider, Dependencies dependencies)
    : apiKeyProvider_(std::move(apiKeyProvider)), deps_(std::move(dependencies)) {}

// The provider refers to the keychain, which must outlive it and every renderer given it; each
// call reads the key afresh.
GeminiPodcastRenderer::APIKeyProvider GeminiPodcastRenderer::keychainKeyProvider(const KeychainStore& keychain) {
    return [&keychain] { return keychain.read(KeychainStore::Key::googleAIStudio); };
}

platform::PcmFormat GeminiPodcastRenderer::outputFormat() { return platform::PcmFormat::int16(24000, 1, true); }

// Traced: turns "Hi" and "Hello" with labels Host and Guest give "Host: Hi\nGuest: Hello", with no
// newline after the last turn; no turns give "".
std::string GeminiPodcastRenderer::makeScriptText(const PodcastDialogue& dialogue) {
    std::string script;
    for (std::size_t i = 0; i < dialogue.turns.size(); ++i) {
        const PodcastTurn& turn = dialogue.turns[i];
        if (i > 0) script += '\n';
        script += dialogue.host(turn.role).promptLabel;
        script += ": ";
        script += turn.text;
    }
    return script;
}

// ordered_json keeps keys in insertion order; the speaker labels are the same promptLabels that
// open each script line, which ties each line to a voice.
std::string GeminiPodcastRenderer::requestBody(const PodcastDialogue& dialogue, std::string_view hostAVoice,
                                               std::string_view hostBVoice) {
    using Json = nlohmann::ordered_json;
    auto speaker = [](const PodcastHost& host, std::string_view voice) {
        Json prebuilt = Json::object();
        prebuilt["voiceName"] = std::string(voice);
        Json voiceConfig = Json::object();
        voiceConfig["prebuiltVoiceConfig"] = std::move(prebuilt);
        Json config = Json::object();
        config["speaker"] = host.promptLabel;
        config["voiceConfig"] = std::move(voiceConfig);
        return config;
    };
    Json part = Json::object();
    part["text"] = makeScriptText(dialogue);
    Json content = Json::object();
    content["parts"] = Json::array({std::move(part)});
    Json multiSpeaker = Json::object();
    multiSpeaker["speakerVoiceConfigs"] =
        Json::array({speaker(dialogue.hostA, hostAVoice), speaker(dialogue.hostB, hostBVoice)});
    Json speech = Json::object();
    speech["multiSpeakerVoiceConfig"] = std::move(multiSpeaker);
    Json generation = Json::object();
    generation["responseModalities"] = Json::array({"AUDIO"});
    generation["speechConfig"] = std::move(speech);
    Json body = Json::object();
    body["contents"] = Json::array({std::move(content)});
    body["generationConfig"] = std::move(generation);
    // A script is the model's text; should it hold broken UTF-8, the service
    // gets replacement characters rather than the render failing here.
    return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Taken by value because parsing rewrites the body: strings are unescaped in place and the
// document points into it, so it must live as long as root is used.
Result<Bytes> GeminiPodcastRenderer::extractPCM(Bytes body) {
    auto decodeFailed = [](const std::string& why) {
        return platform::fail(GeminiRenderError::decodeFailed("JSON decode failed: " + why).toError());
    };
    // The parser's string lengths are 32-bit.
    if (body.size() >= std::numeric_limits<rapidjson::SizeType>::max()) return decodeFailed("reply too large");
    // Parsed in place, so the audio text (tens of megabytes) is never copied.
    char* text = reinterpret_cast<char*>(body.data());
    BoundedInsituStream stream{text, text + body.size(), text};
    rapidjson::Document root;
    rapidjson::ParseResult parsed;
    bool tooDeep = false;
    // Populate hands the document to this generator; parsed and tooDeep are captured so the
    // outcome can be read afterwards.
    auto parse = [&](rapidjson::Document& document) {
        DepthLimitedHandler handler{document};
        parsed = rapidjson::Reader().Parse<rapidjson::kParseInsituFlag>(stream, handler);
        tooDeep = handler.tooDeep;
        return !parsed.IsError();
    };
    root.Populate(parse);
    // Checked before the parse error, because the depth refusal also reaches the reader as a parse
    // error.
    if (tooDeep)
        return decodeFailed("nested deeper than " + std::to_string(platform::kMaxJsonDepth) + " levels");
    if (parsed.IsError())
        return decodeFailed(std::string(rapidjson::GetParseError_En(parsed.Code())) + " (at offset " +
                            std::to_string(parsed.Offset()) + ")");
    // The reader takes a NUL byte for the end of its input.
    if (stream.src != stream.end)
        return decodeFailed("text after the reply's value (at offset " + std::to_string(stream.Tell()) + ")");
    if (auto problem = shapeProblem(root)) return decodeFailed(*problem);

    // The shape check already proved these members exist with the right types, so only emptiness
    // and a missing inlineData remain.
    const JsonValue& candidates = root["candidates"];
    if (candidates.Empty()) return platform::fail(GeminiRenderError::noAudioData().toError());
    const JsonValue& parts = candidates[0]["content"]["parts"];
    if (parts.Empty()) return platform::fail(GeminiRenderError::noAudioData().toError());
    // Only the first part of the first candidate is read; a first part without inlineData counts
    // as no audio.
    const JsonValue* inlineData = member(parts[0], "inlineData");
    if (!inlineData) return platform::fail(GeminiRenderError::noAudioData().toError());
    const JsonValue& data = (*inlineData)["data"];
    // Decodes straight from the string inside the parsed body, with no copy first.
    auto decoded = platform::base64Decode(std::string_view(data.GetString(), data.GetStringLength()));
    if (!decoded) return platform::fail(GeminiRenderError::decodeFailed("inlineData.data not valid base64").toError());
    return std::move(*decoded);
}

// Fewer than two bytes cannot hold one 16-bit sample, so such data fails as a decode error before
// any file is created.
Status GeminiPodcastRenderer::writeAudioFile(platform::ByteView pcm, const fs::path& to) {
    if (pcm.size() < 2)
        return platform::fail(
            GeminiRenderError::decodeFailed("Couldn't create PCM buffer (" + std::to_string(pcm.size()) + " bytes)")
                .toError());
    const platform::PcmFormat format = outputFormat();
    auto file = platform::AudioFileWriter::create(to, platform::AudioFileType::caf, format.sampleRate,
                                                  format.channelCount, format.sampleType);
    if (!file) return platform::fail(file.error());
    // Rounds down to whole samples: 7 bytes write 6, three samples, dropping the odd byte.
    if (auto written = file->writeInt16LittleEndian(pcm.first(pcm.size() / 2 * 2)); !written)
        return platform::fail(written.error());
    // The close status is returned, so a failure while finishing the file fails the write.
    return file->close();
}

// "(non-utf8)" for invalid UTF-8, the whole text when it fits, otherwise the first kErrorBodyLimit
// characters and an ellipsis.
std::string GeminiPodcastRenderer::errorBodyText(platform::ByteView body) {
    const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
    if (!platform::text::isValidUtf8(text)) return "(non-utf8)";
    // A character is at least one byte: a body this short cannot be too long.
    if (text.size() <= kErrorBodyLimit) return std::string(text);
    // Counted in graphemes: a multi-byte text over the limit in bytes may still have no more
    // characters than the limit, and is then returned whole without an ellipsis.
    std::string kept = platform::text::graphemePrefix(text, kErrorBodyLimit);
    if (kept.size() == text.size()) return kept;
    return kept + "\u2026";
}

namespace {

// Takes everything by value so the coroutine frame owns its inputs after render returns; the
// executor and store pointers below point into this frame's deps.
platform::Task<Result<ListenLaterRenderResult>> renderOn(GeminiPodcastRenderer::APIKeyProvider apiKeyProvider,
                                                         GeminiPodcastRenderer::Dependencies deps,
                                                         PodcastDialogue dialogue, std::string hostAVoice,
                                                         std::string hostBVoice, platform::Uuid itemID) {
    platform::Executor* main = &deps.main;
    platform::Executor* worker = &deps.worker;
    RenderProgressStore* progress = &deps.progress;
    // All the work below, the key read included, runs on the worker.
    co_await platform::resumeOn(*worker);

    // The earlier podcast stays until the new one is complete.
    const platform::Url output = deps.cache.podcastAudioFileURL(itemID);

    std::optional<std::string> key;
    // A provider that throws counts as one that returns none: a missingKey error before any
    // progress is posted.
    try {
        if (auto read = apiKeyProvider()) key = std::move(*read);
    } catch (...) {
    }
    if (!key) co_return platform::fail(GeminiRenderError::missingKey().toError());

    geminiLog().info("gemini render begin: {} turns={} voiceA={} voiceB={}", itemID.uuidString(), dialogue.turns.size(),
                  hostAVoice, hostBVoice);
    co_await reportProgress(main, worker, progress, itemID, 0.05);

    platform::HttpRequest request;
    request.method = "POST";
    request.url = deps.baseURL + GeminiPodcastRenderer::kPath;
    request.timeout = GeminiPodcastRenderer::kTimeout;
    request.headers.add("Content-Type", "application/json");
    request.headers.add("x-goog-api-key", *key);
    const std::string body = GeminiPodcastRenderer::requestBody(dialogue, hostAVoice, hostBVoice);
    request.body.assign(body.begin(), body.end());
    co_await reportProgress(main, worker, progress, itemID, 0.1);

    // Times only the round trip, by the worker's clock.
    const auto started = worker->now();
    auto reply = co_await deps.http.send(std::move(request));
    // A transport failure, with no reply at all.
    if (!reply) co_return platform::fail(networkOrPassedOn(reply.error()));
    if (!reply->isSuccess()) {
        // The error body is shortened, logged as private and carried in the http error along with
        // the status.
        std::string text = GeminiPodcastRenderer::errorBodyText(reply->body);
        geminiLog().error("gemini http {}: {}", reply->status, platform::priv(text));
        co_return platform::fail(GeminiRenderError::http(reply->status, std::move(text)).toError());
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(worker->now() - started);
    geminiLog().info("gemini response {} bytes in {}ms", reply->body.size(), elapsed.count());
    co_await reportProgress(main, worker, progress, itemID, 0.7);

    // The reply body is moved in, since extractPCM rewrites it while parsing.
    auto pcm = GeminiPodcastRenderer::extractPCM(std::move(reply->body));
    if (!pcm) co_return platform::fail(pcm.error());
    // Decoded but empty audio counts as no audio, and no file is created for it.
    if (pcm->empty()) co_return platform::fail(GeminiRenderError::noAudioData().toError());
    // Written to the staging path; only commit replaces the output, so a failure before it leaves
    // the earlier podcast in place.
    StagedFile staged(output.filePath());
    if (auto written = GeminiPodcastRenderer::writeAudioFile(*pcm, staged.path()); !written)
        co_return platform::fail(written.error());
    // Releases the decoded audio's memory before the commit and the duration probe.
    Bytes().swap(*pcm);
    if (auto replaced = staged.commit(); !replaced) co_return platform::fail(replaced.error());
    co_await reportProgress(main, worker, progress, itemID, 0.95);

    // Measured from the committed file.
    const double duration = audioDuration(output);
    co_await reportProgress(main, worker, progress, itemID, 1.0);
    geminiLog().info("gemini render done: {} duration={:f}s", itemID.uuidString(), duration);
    co_return ListenLaterRenderResult{output, duration};
}

}  // namespace

// Passes copies of the key provider and dependencies, so the task does not point at this
// renderer's members.
platform::Task<Result<ListenLaterRenderResult>> GeminiPodcastRenderer::render(PodcastDialogue dialogue,
                                                                              std::string hostAVoice,
                                                                              std::string hostBVoice,
                                                                              platform::Uuid itemID) {
    return renderOn(apiKeyProvider_, deps_, std::move(dialogue), std::move(hostAVoice), std::move(hostBVoice),
                    itemID);
}

}  // namespace parlowen
