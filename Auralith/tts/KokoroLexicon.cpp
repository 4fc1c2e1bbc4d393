/*
 * Reads the Kokoro pronunciation lexicon from JSON into KokoroLexiconCache, keeping only the
 * phoneme tokens of an allowed set, and holds the synthesizer's lexicon operations. A file is
 * decoded by decodeWordMap for each of its two required members, then cleaned by filtered, and
 * loadFromFileOnStrand swaps both maps in under the mutex. The cache's public operations first
 * move onto the cache's strand, so loads and statistics run one at a time, while the accessors
 * take only the mutex and return copies. loadLexicon loads the vocabulary before the cache,
 * because the vocabulary's symbols become the allowed token set.
 */
#include "Auralith/tts/KokoroLexicon.h"

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "Auralith/foundation/CacheRoots.h"
#include "Auralith/tts/Seq2SeqSupport.h"
#include "Auralith/tts/TtsCore.h"
#include "platform/text/Unicode.h"
#include "platform/values/Files.h"
#include "platform/values/Json.h"

namespace auralith {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLexiconFile = "us_lexicon_cache.json";

// The error returned when decodeWordMap finds no member of the given name; the member's name is
// appended to the message.
platform::Error missingMemberError(std::string_view member) {
    return platform::Error::make("JSONSerialization", 4865, "keyNotFound",
                                 "The data couldn't be read because it is missing. (" + std::string(member) + ")");
}

// Requires `member` to be an object whose every value is an array of strings. A missing member
// gives the missing-member error; any other shape gives jsonParseError. The first bad entry ends
// the decode, so a partly valid map is never returned.
platform::Result<LexiconWordMap> decodeWordMap(const nlohmann::json& object, const char* member) {
    const auto it = object.find(member);
    if (it == object.end()) return platform::fail(missingMemberError(member));
    if (!it->is_object()) return platform::fail(jsonParseError());
    LexiconWordMap map;
    for (const auto& [word, tokens] : it->items()) {
        if (!tokens.is_array()) return platform::fail(jsonParseError());
        std::vector<std::string> list;
        list.reserve(tokens.size());
        for (const auto& token : tokens) {
            if (!token.is_string()) return platform::fail(jsonParseError());
            list.push_back(token.get<std::string>());
        }
        map.emplace(word, std::move(list));
    }
    return map;
}

// Drops each token not in `allowed` and keeps token order and duplicates. A word loses no entry
// even when all of its tokens go: {"zz": ["z","z"]} with "z" not allowed becomes {"zz": []}. The
// result is empty only when `map` was.
LexiconWordMap filtered(const LexiconWordMap& map, const KokoroTokenSet& allowed) {
    LexiconWordMap out;
    for (const auto& [word, tokens] : map) {
        std::vector<std::string> kept;
        for (const auto& token : tokens)
            if (allowed.contains(token)) kept.push_back(token);
        out.emplace(word, std::move(kept));
    }
    return out;
}

// Counts UTF-16 code units: 2 for a code point at or above U+10000, else 1. For example, "😀a"
// gives 2 + 1 = 3.
std::int64_t utf16Length(std::string_view text) {
    std::int64_t n = 0;
    for (std::size_t at = 0; at < text.size();) {
        const auto d = platform::text::decodeUtf8(text, at);
        n += d.codePoint >= 0x10000 ? 2 : 1;
        // Advances at least one byte, so a decode that reports length 0 cannot stall the loop.
        at += std::max<std::size_t>(d.length, 1);
    }
    return n;
}

}  // namespace

// ---- CachePayload ---------------------------------------------------------------

platform::Result<KokoroLexiconCache::CachePayload> KokoroLexiconCache::CachePayload::decode(std::string_view json) {
    // A parse failure becomes a null value, which is not an object, so unparsable text and a
    // non-object top level both return jsonParseError.
    const auto document = platform::decodeJsonSorted(json).value_or(nlohmann::json());
    if (!document.is_object()) return platform::fail(jsonParseError());
    // Members other than "lower" and "caseSensitive" are ignored; the first missing or malformed
    // member's error is the one returned.
    auto lower = decodeWordMap(document, "lower");
    if (!lower) return platform::fail(lower.error());
    auto caseSensitive = decodeWordMap(document, "caseSensitive");
    if (!caseSensitive) return platform::fail(caseSensitive.error());
    return CachePayload{std::move(*lower), std::move(*caseSensitive)};
}

std::string KokoroLexiconCache::CachePayload::encode() const {
    // ordered_json keeps insertion order, so the output puts "lower" before "caseSensitive", with
    // no spaces, e.g. {"lower":{"b":["x"]},"caseSensitive":{"A":["y","z"]}}.
    nlohmann::ordered_json document;
    document["lower"] = lower;
    document["caseSensitive"] = caseSensitive;
    return document.dump();
}

// ---- KokoroLexiconCache -----------------------------------------------------------

KokoroLexiconCache::KokoroLexiconCache(platform::Executor& executor) : strand_(executor) {}

// Returns a copy taken under the mutex, so callers never see a map that a later load changes.
LexiconWordMap KokoroLexiconCache::wordToPhonemes() const {
    std::lock_guard lock(mutex_);
    return wordToPhonemes_;
}

LexiconWordMap KokoroLexiconCache::caseSensitiveWordToPhonemes() const {
    std::lock_guard lock(mutex_);
    return caseSensitiveWordToPhonemes_;
}

bool KokoroLexiconCache::isLoaded() const {
    std::lock_guard lock(mutex_);
    return isLoaded_;
}

platform::Task<platform::Status> KokoroLexiconCache::load(fs::path directory, KokoroTokenSet allowed) {
    // Everything after this runs on the strand, so the loaded check and the file read cannot
    // interleave with another load.
    co_await platform::resumeOn(strand_);
    {
        // An empty case-sensitive map lets every call read the file again, as it always has.
        std::lock_guard lock(mutex_);
        if (isLoaded_ && !caseSensitiveWordToPhonemes_.empty()) co_return platform::ok();
    }
    // Every false result (no file, undecodable file, or no lower words) gives the same "Missing
    // lexicon cache" error.
    if (!loadFromFileOnStrand(directory / kLexiconFile, allowed))
        co_return platform::fail(
            toError(TTSError::processingFailed("Missing lexicon cache (expected us_lexicon_cache.json)")));
    co_return platform::ok();
}

platform::Task<bool> KokoroLexiconCache::loadFromFile(fs::path file, KokoroTokenSet allowed) {
    co_await platform::resumeOn(strand_);
    co_return loadFromFileOnStrand(file, allowed);
}

bool KokoroLexiconCache::loadFromFileOnStrand(const fs::path& file, const KokoroTokenSet& allowed) {
    std::error_code ec;
    // The error_code overload means a filesystem error counts as a missing file instead of
    // throwing; the cache is left as it was.
    if (!fs::exists(file, ec)) return false;
    auto payload = [&]() -> platform::Result<CachePayload> {
        auto bytes = platform::readFile(file);
        if (!bytes) return platform::fail(bytes.error());
        return CachePayload::decode(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    }();
    // A read or decode failure empties both maps and clears isLoaded_, so a broken file never
    // leaves an older lexicon in use.
    if (!payload) {
        logger_.warning("Failed to load lexicon cache: " + payload.error().description);
        std::lock_guard lock(mutex_);
        wordToPhonemes_.clear();
        caseSensitiveWordToPhonemes_.clear();
        isLoaded_ = false;
        return false;
    }
    auto lower = filtered(payload->lower, allowed);
    // An empty lower member returns false before the lock, leaving whatever the cache held before
    // untouched.
    if (lower.empty()) return false;
    auto caseSensitive = filtered(payload->caseSensitive, allowed);
    // Only lower words are counted in the log line: three lower words and one case-sensitive word
    // log "3 entries".
    const auto count = lower.size();
    {
        std::lock_guard lock(mutex_);
        wordToPhonemes_ = std::move(lower);
        caseSensitiveWordToPhonemes_ = std::move(caseSensitive);
        isLoaded_ = true;
    }
    logger_.info("Loaded lexicon cache: " + std::to_string(count) + " entries");
    return true;
}

// Sums over both maps: each word is one entry, each token adds to tokenCount, and characters are
// the UTF-16 units of every key and token. With lower {"cat": ["k","æ"]}, this gives 1 entry, 2
// tokens and 3 + 1 + 1 = 5 characters.
platform::Task<KokoroLexiconCache::Statistics> KokoroLexiconCache::statistics() {
    co_await platform::resumeOn(strand_);
    Statistics s;
    std::lock_guard lock(mutex_);
    for (const auto* map : {&wordToPhonemes_, &caseSensitiveWordToPhonemes_}) {
        for (const auto& [word, tokens] : *map) {
            s.entryCount += 1;
            s.tokenCount += static_cast<std::int64_t>(tokens.size());
            s.characterCount += utf16Length(word);
            for (const auto& token : tokens) s.characterCount += utf16Length(token);
        }
    }
    co_return s;
}

// ---- KokoroPackageContext -------------------------------------------------------

KokoroPackageContext::KokoroPackageContext(platform::Executor& executor, const ModelRegistry& registry_,
                                           platform::HttpClient& session_)
    : registry(registry_),
      session(session_),
      g2pModel(executor, registry_.environment()),
      multilingualG2PModel(executor, registry_.environment()),
      vocabulary(executor, registry_, session_),
      lexiconCache(executor),
      multiArrayPool(executor) {}

// ---- KokoroSynthesizer ------------------------------------------------------------

platform::Task<platform::Status> KokoroSynthesizer::loadLexicon(KokoroPackageContext& package) {
    // The model folder comes from the registry's environment, so a failure here ends the call
    // before any vocabulary work.
    auto folder = kokoroModelFolder(package.registry.environment());
    if (!folder) co_return platform::fail(folder.error());
    // A vocabulary failure, such as a failed download, is returned as is and the cache is not
    // touched.
    if (!package.vocabulary.isLoaded()) {
        if (auto loaded = co_await package.vocabulary.load(); !loaded) co_return platform::fail(loaded.error());
    }
    KokoroTokenSet allowed;
    // Only the symbols of the vocabulary are used; its ids are ignored.
    for (const auto& [symbol, id] : package.vocabulary.vocabulary()) allowed.insert(symbol);
    co_return co_await package.lexiconCache.load(*folder, std::move(allowed));
}

platform::Task<platform::Status> KokoroSynthesizer::ensureLexiconAssets(KokoroSynthesisContext context) {
    // A context without a bound manager fails here; bind one with withLexiconAssets.
    if (!context.lexiconAssets)
        co_return platform::fail(toError(TTSError::processingFailed(
            "KokoroSynthesizer requires lexicon assets context. Use KokoroTtsManager or "
            "withLexiconAssets(_:operation:).")));
    // The manager's result is not inspected, so whenever a manager is bound the call returns ok,
    // including offline, where the manager only logs a warning.
    co_await context.lexiconAssets->ensureCoreAssets();
    co_return platform::ok();
}

void KokoroSynthesizer::writeToStandardOutput(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    // Flushing after each line makes it appear at once, even when stdout is buffered.
    std::fflush(stdout);
}

platform::Task<platform::Status> KokoroSynthesizer::checkOutOfVocabularyWords(std::string text,
                                                                             KokoroPackageContext& package,
                                                                             StandardOutput standardOutput) {
    // Scanning stops once eight missing words are collected, so long texts do not build long
    // lists.
    constexpr std::size_t maxWords = 8;
    const std::string lowered = platform::text::lowercased(text);
    // Only the lower-case map is consulted, and only through this copy, so a concurrent load
    // cannot change it mid-scan.
    const auto snapshot = package.lexiconCache.wordToPhonemes();
    std::vector<std::string> missing;
    std::string piece;
    const auto consider = [&](const std::string& raw) {
        std::string word;
        const std::string lower = platform::text::lowercased(raw);
        for (std::size_t at = 0; at < lower.size();) {
            const auto d = platform::text::decodeUtf8(lower, at);
            at += std::max<std::size_t>(d.length, 1);
            char32_t c = d.codePoint;
            // Both curly single quotes become an ASCII apostrophe, so "Don’t" and "don't" look up
            // the same key.
            if (c == U'\u2019' || c == U'\u2018') c = U'\'';
            // Letters take their combining marks with them, so a decomposed
            // "café" is the lexicon's word and not "cafe".
            if (c == U'\'' || platform::text::isLetter(c) || platform::text::isMark(c) ||
                platform::text::isDecimalDigit(c))
                platform::text::appendUtf8(word, c);
        }
        // A piece with nothing left after filtering, such as "--", is neither missing nor known
        // and is skipped.
        if (word.empty() || snapshot.contains(word)) return;
        missing.push_back(std::move(word));
    };
    for (std::size_t at = 0; at < lowered.size() && missing.size() < maxWords;) {
        const auto start = at;
        const auto d = platform::text::decodeUtf8(lowered, at);
        at += std::max<std::size_t>(d.length, 1);
        // White-space code points split the text into pieces; runs of spaces and newlines produce
        // no empty pieces.
        if (platform::text::hasWhiteSpaceProperty(d.codePoint)) {
            if (!piece.empty()) consider(piece);
            piece.clear();
        } else {
            // The bytes of the code point are copied unchanged from the source; the filtering
            // happens later, in consider.
            piece.append(lowered, start, at - start);
        }
    }
    // The last piece has no white space after it, so it is checked here, unless the limit was
    // already reached.
    if (!piece.empty() && missing.size() < maxWords) consider(piece);
    if (missing.empty()) co_return platform::ok();

    // The set sorts and removes duplicates. For "jay ice hat gum fig egg dog cow bat ant" the
    // first eight sort to cow dog egg fig gum hat ice jay, and the sample is the first five.
    std::set<std::string> distinct(missing.begin(), missing.end());
    std::string sample;
    std::size_t taken = 0;
    for (const auto& word : distinct) {
        if (taken++ == 5) break;
        if (!sample.empty()) sample += ", ";
        sample += word;
    }
    // The model is loaded only when some word is missing; a model that loads ends the check
    // successfully.
    auto loaded = co_await package.g2pModel.ensureModelsLoaded();
    if (loaded) co_return platform::ok();
    // Under a "CI" environment variable, a model that cannot be loaded only produces a printed
    // warning, and the synthesis goes on.
    if (package.registry.environment().has("CI")) {
        standardOutput("Warning: G2P models unavailable in CI environment. OOV words (" + sample +
                       ") will be skipped or incorrect.");
        co_return platform::ok();
    }
    co_return platform::fail(toError(TTSError::processingFailed("G2P models unavailable but required for OOV words (" +
                                                                sample + "): " + loaded.error().description)));
}

}  // namespace auralith
