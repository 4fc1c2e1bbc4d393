/*
 * Loads the application's preferences from a UserDefaults store into typed Setting members and
 * writes each change back in the same form it was read in. During construction a Loader reads the
 * keys and migrates the legacy gesture keys. JSON-stored lists and the learned vocabulary are
 * decoded entry by entry, and entries that fail keep their raw text in stored_ so that later
 * writes through persistJSON put them back; a list that cannot be read at all is moved aside on
 * its first write. Once every setting exists, runLoadSteps seeds defaults, resolves gesture
 * collisions and persists migrated values. writeValue picks a native or JSON form per type, and
 * per-app rules are encoded incrementally through EncodedElements.
 */
#include "Parlowen/services/settings/PreferencesStore.h"

#include <cmath>
#include <limits>
#include <memory>
#include <type_traits>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "platform/text/Unicode.h"
#include "platform/values/Files.h"
#include "platform/values/Json.h"

namespace parlowen {
namespace {

using platform::Json;
using platform::Result;
using platform::UserDefaults;

// Subsystem name given to every Logger this file creates: the Loader's, the store's and the one in
// migrateLegacyGestures.
constexpr const char* kSubsystem = "com.kelvatrum.Parlowen";

// Type traits that let the if constexpr branches below treat every std::vector and std::set
// instantiation as a list.
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsSet : std::false_type {};
template <class T>
struct IsSet<std::set<T>> : std::true_type {};

// Wraps a description as a JSON type-mismatch error, so a wrongly typed string reads like any
// other decode failure.
platform::Error typeMismatch(std::string description) {
    return jsonError(platform::JsonErrorCode::typeMismatch, std::move(description));
}

// ---- JSON forms of the setting values ------------------------------------------

template <class T>
Json encodeValue(const T& value) {
    // Lists are encoded element by element through this same template, so a vector of strings
    // takes the string branch for each item.
    if constexpr (IsVector<T>::value || IsSet<T>::value) {
        Json array = Json::array();
        for (const auto& item : value) array.push_back(encodeValue(item));
        return array;
    } else if constexpr (std::is_same_v<T, std::map<std::string, std::int64_t>>) {
        // The learned vocabulary becomes a JSON object of word to count, e.g. {"hello": 3}, rather
        // than an array of pairs.
        Json object = Json::object();
        for (const auto& [word, count] : value) object[word] = count;
        return object;
    } else if constexpr (std::is_same_v<T, std::string>) {
        return Json(value);
    } else {
        // Every other type relies on a toJson overload for it.
        return toJson(value);
    }
}

// Strings are checked here because a JSON number or null must not be read as text; for example 42
// fails with the found type named in the message.
template <class T>
Result<T> decodeElement(const Json& json) {
    if constexpr (std::is_same_v<T, std::string>) {
        if (!json.is_string()) return platform::fail(typeMismatch(fmt::format("Expected a string but found {}", json.type_name())));
        return json.get<std::string>();
    } else {
        return fromJson<T>(json);
    }
}

// A whole number that fits a 64-bit signed integer ("3.0" counts, 3.5 does not).
std::optional<std::int64_t> wholeNumber(const Json& json) {
    // Integers stored as unsigned that exceed the int64 maximum, such as 2^63, are rejected here
    // rather than wrapped to a negative count.
    if (json.is_number_integer()) {
        if (json.is_number_unsigned() && json.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return json.get<std::int64_t>();
    }
    if (json.is_number_float()) {
        const double d = json.get<double>();
        // The upper bound is exclusive because 2^63 is exactly representable as a double while the
        // int64 maximum is not; for example 3.0 gives 3, while 3.5, 1e19, infinity and NaN give
        // nothing.
        if (std::isfinite(d) && d == std::floor(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
            return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

// True for the types decodeValue reads entry by entry; these are also the only types for which
// storedJSON fills StoredEntries and persistJSON merges kept entries.
template <class T>
constexpr bool kReadEntryByEntry =
    IsVector<T>::value || IsSet<T>::value || std::is_same_v<T, std::map<std::string, std::int64_t>>;

// Decodes a stored value. Lists the user built up (rules, tones, hints, voice
// commands, providers) and the learned vocabulary are read entry by entry: an
// entry that does not decode is left out of the value and kept in `kept`
// exactly as stored, so one bad entry costs nothing else and the next write
// puts it back in its place.
template <class T>
Result<T> decodeValue(std::string_view text, const Json& json, const std::string& key,
                      const platform::Logger& logger, platform::KeptJsonEntries& kept) {
    if constexpr (IsVector<T>::value || IsSet<T>::value) {
        using Element = typename T::value_type;
        // The raw text of each array element is split out so a failing element can be kept byte
        // for byte; the parsed array is walked with the same index, so text and element
        // correspond.
        auto texts = platform::jsonArrayElementTexts(text);
        if (!texts) return platform::fail(texts.error());
        T out;
        for (std::size_t index = 0; index < texts->size(); ++index) {
            auto element = decodeElement<Element>(json[index]);
            if (!element) {
                logger.error("{}: entry {} does not decode and is kept as stored: {}", key, index,
                             element.error().description);
                kept.keepElement((*texts)[index]);
                continue;
            }
            // Counts a decoded element so the kept entries can later be placed relative to the
            // elements that were read.
            kept.elementRead();
            // For a set, an element equal to one already read is absorbed by insert, so the set
            // may hold fewer items than were read.
            if constexpr (IsVector<T>::value)
                out.push_back(std::move(*element));
            else
                out.insert(std::move(*element));
        }
        return out;
    } else if constexpr (std::is_same_v<T, std::map<std::string, std::int64_t>>) {
        auto members = platform::jsonObjectMemberTexts(text);
        if (!members) return platform::fail(members.error());
        T out;
        for (const auto& member : *members) {
            // Each member value is parsed on its own, so a malformed count in one member leaves
            // the others readable; for example {"a": 2, "b": 2.5} yields a=2 and keeps b as
            // stored.
            auto value = platform::decodeJson(member.valueText);
            if (auto n = value ? wholeNumber(*value) : std::nullopt) {
                out[member.key] = *n;
            } else {
                logger.error("{}: entry does not decode and is kept as stored: {}", key, member.valueText);
                kept.keepMember(member);
            }
        }
        return out;
    } else {
        // Single values have no entries to keep, so any failure makes the whole value undecodable.
        return decodeElement<T>(json);
    }
}

// The value stored as JSON data under `key`; nothing when it is absent, not
// data, or does not decode. For lists, what could not be read goes to `stored`.
template <class T>
std::optional<T> storedJSON(const UserDefaults& defaults, const std::string& key, const platform::Logger& logger,
                            StoredEntries* stored = nullptr) {
    // An absent key returns here, before the list handling below, so a missing list is never
    // marked to be set aside.
    auto value = defaults.object(key);
    if (!value) return std::nullopt;
    std::optional<T> out;
    platform::KeptJsonEntries kept;
    // Only a value stored as bytes is treated as JSON; any other stored type leaves out empty.
    if (const auto* data = value->get<platform::Bytes>()) {
        const std::string_view text(reinterpret_cast<const char*>(data->data()), data->size());
        if (auto parsed = platform::decodeJson(text))
            if (auto decoded = decodeValue<T>(text, *parsed, key, logger, kept)) out = std::move(*decoded);
    }
    // For non-list types the stored pointer is ignored, so their StoredEntries stay empty.
    if constexpr (kReadEntryByEntry<T>) {
        if (stored) {
            if (!out) {
                // Not a list at all: kept aside before anything replaces it.
                logger.error("{}: the stored value is not readable and is kept aside at the next write", key);
                stored->setAside = true;
            }
            stored->kept = std::move(kept);
        }
    }
    return out;
}

// The list's JSON text with the kept entries back in their places.
template <class T>
std::optional<std::string> keptWritten(const T& value, const platform::KeptJsonEntries& kept) {
    // Each current element is encoded separately so that writeArray can interleave the kept raw
    // texts with them.
    if constexpr (IsVector<T>::value || IsSet<T>::value) {
        std::vector<std::string> elements;
        for (const auto& item : value) {
            auto text = platform::encodeJson(encodeValue(item));
            if (!text) return std::nullopt;
            elements.push_back(std::move(*text));
        }
        return kept.writeArray(elements);
    } else {
        std::vector<std::pair<std::string, std::string>> members;
        // Counts go in as decimal text, e.g. 3 becomes "3", matching what encodeJson writes for an
        // integer.
        for (const auto& [word, count] : value) members.emplace_back(word, std::to_string(count));
        return kept.writeObject(members);
    }
}

// The compact JSON texts of a list's elements as last written, so that a write
// after one element changed (a key typed into one rule's editor) encodes only
// that element. The text of an element is a function of its value alone, so a
// remembered text is reused only for an equal element and is never stale.
template <class E>
class EncodedElements {
public:
    // Encodes `items`, reusing the texts of equal elements of the last call;
    // false when one cannot be encoded.
    bool encode(const std::vector<E>& items) {
        // Entries are shared pointers so that an unchanged element moves from last_ into next
        // without copying its value or text.
        std::vector<std::shared_ptr<const Entry>> next;
        next.reserve(items.size());
        std::size_t cursor = 0;
        for (const auto& item : items) {
            if (auto known = find(item, cursor)) {
                next.push_back(std::move(known));
                continue;
            }
            auto text = platform::encodeJson(encodeValue(item));
            // On failure last_ is left as it was, so the next call still reuses the previous
            // texts.
            if (!text) return false;
            next.push_back(std::make_shared<const Entry>(Entry{item, std::move(*text)}));
        }
        last_ = std::move(next);
        return true;
    }

    // The elements' texts as encoded last.
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        out.reserve(last_.size());
        for (const auto& entry : last_) out.push_back(entry->text);
        return out;
    }

    // The JSON array of the elements encoded last, as encoding the list whole
    // writes it compactly.
    platform::Bytes arrayBytes() const {
        // Reserves one byte for each bracket and one per element, which covers the commas; an
        // empty list writes "[]".
        std::size_t size = 2 + last_.size();
        for (const auto& entry : last_) size += entry->text.size();
        platform::Bytes out;
        out.reserve(size);
        out.push_back('[');
        for (std::size_t i = 0; i < last_.size(); ++i) {
            if (i != 0) out.push_back(',');
            const std::string& text = last_[i]->text;
            out.insert(out.end(), text.begin(), text.end());
        }
        out.push_back(']');
        return out;
    }

private:
    // Holds the value together with its text, so equality with a new element proves the text is
    // still correct.
    struct Entry {
        E value;
        std::string text;
    };
    // An equal element of the last call, looked for from just after the one
    // found before: an edit, insertion or removal keeps the others in order,
    // so the search stays short.
    std::shared_ptr<const Entry> find(const E& item, std::size_t& cursor) const {
        // Wraps around with the modulo, so every old entry is tried once; with an empty last_ the
        // loop does not run and no division by zero occurs. For example, with last [A,B,C] and
        // items [A,X,C], A matches at 0, X matches nothing and is encoded, and C is found by
        // starting at B.
        for (std::size_t n = 0; n < last_.size(); ++n) {
            const std::size_t i = (cursor + n) % last_.size();
            if (last_[i]->value == item) {
                // Starting the next search after this match lets duplicates pair up in order: two
                // equal elements reuse two different old entries.
                cursor = i + 1;
                return last_[i];
            }
        }
        return nullptr;
    }
    std::vector<std::shared_ptr<const Entry>> last_;
};

// Removes Unicode punctuation from both ends, code point by code point.
std::string trimPunctuation(std::string_view text) {
    // Works on code points so that multi-byte punctuation such as a curly quote is trimmed whole;
    // for example ",Ann." becomes "Ann" and text made only of punctuation becomes empty.
    std::u32string cps = platform::text::toUtf32(text);
    std::size_t begin = 0, end = cps.size();
    while (begin < end && platform::text::isPunctuation(cps[begin])) ++begin;
    while (end > begin && platform::text::isPunctuation(cps[end - 1])) --end;
    return platform::text::fromUtf32(std::u32string_view(cps).substr(begin, end - begin));
}

}  // namespace

// ---- Reading at creation ---------------------------------------------------------

struct PreferencesStore::Loader {
    // Gestures are migrated first, and the summarize gesture is read separately because it has no
    // legacy key to migrate from.
    explicit Loader(const UserDefaults& d)
        : defaults(d), logger(kSubsystem, "settings"), gestures(migrateLegacyGestures(d)) {
        auto stored = json<std::optional<Gesture>>("summarizeReadAloudGesture");
        // Remembers that the default was used, so runLoadSteps writes it out.
        summarizeTookDefault = !stored.has_value();
        summarize = stored.value_or(summarizeDefaultGesture());
    }

    // An absent key reads as false.
    bool boolean(const std::string& key) const { return defaults.boolForKey(key); }
    // Returns true when the key is absent and the stored boolean otherwise, so these settings
    // default to on.
    bool booleanTrueWhenAbsent(const std::string& key) const {
        return defaults.object(key) ? defaults.boolForKey(key) : true;
    }
    // True whenever readBool yields no value.
    bool booleanTyped(const std::string& key) const { return defaults.readBool(key).valueOr(true); }
    // Zero and negative values also fall back; for example a stored -1 for readAloudRate gives
    // 0.5.
    float number(const std::string& key, float fallback) const {
        const float v = defaults.floatForKey(key);
        return v > 0 ? v : fallback;  // also replaces NaN
    }
    std::string text(const std::string& key, std::string fallback) const {
        return defaults.stringForKey(key).value_or(std::move(fallback));
    }
    std::optional<std::string> optionalText(const std::string& key, std::optional<std::string> fallback = {}) const {
        if (auto s = defaults.stringForKey(key)) return s;
        return fallback;
    }
    std::optional<platform::Date> optionalDate(const std::string& key) const {
        return defaults.readDate(key).optional();
    }
    // Reads an enum stored as its raw string, e.g. cleanUpModel; an unknown raw value falls back.
    template <class E>
    E rawText(const std::string& key, E fallback) const {
        if (auto s = defaults.stringForKey(key))
            if (auto e = fromRawValue<E>(*s)) return *e;
        return fallback;
    }
    // The decoded value, or nothing when absent, not data, or undecodable.
    template <class O>
    O json(const std::string& key) const {
        // Creates a stored entry for every key read as JSON, including single values; the store's
        // constructor keeps only the entries that hold something.
        return storedJSON<typename O::value_type>(defaults, key, logger, &stored[key]);
    }
    template <class T>
    T json(const std::string& key, T fallback) const {
        // Lets a call site pass a plain default while still going through the optional overload,
        // so list bookkeeping happens in one place.
        return json<std::optional<T>>(key).value_or(std::move(fallback));
    }

    const UserDefaults& defaults;
    platform::Logger logger;
    // What the lists read entry by entry could not read, by key.
    mutable std::map<std::string, StoredEntries> stored;
    MigratedGestures gestures;
    Gesture summarize;
    bool summarizeTookDefault = false;
};

// Delegates so that a single Loader is built before any member initializer and lives until the
// constructor body has finished with it.
PreferencesStore::PreferencesStore(UserDefaults& defaults, Dependencies dependencies)
    : PreferencesStore(defaults, std::move(dependencies), Loader(defaults)) {}

PreferencesStore::PreferencesStore(UserDefaults& defaults, Dependencies deps, Loader&& l)
    : defaults_(defaults),
      isOnDeviceModelAvailable_(std::move(deps.isOnDeviceModelAvailable)),
      clearDictationHistory_(std::move(deps.clearDictationHistory)),
      fullUserName_(std::move(deps.fullUserName)),
      computerName_(std::move(deps.computerName)),
      logger_(kSubsystem, "settings"),
      encoded_(std::make_unique<Encoded>()),
      voiceIds_([&] {
          // Builds one Setting for each engine whose voice is chosen by id, keyed by engine kind;
          // the key is the engine's own voiceSetting name.
          std::map<ReadAloudEngineKind, std::unique_ptr<Setting<std::optional<std::string>>>> settings;
          for (const auto& engine : kReadAloudEngines) {
              if (engine.voice != ReadAloudVoiceChoice::voiceId) continue;
              const std::string key(engine.voiceSetting);
              // Takes *this while the store is still under construction, so the Setting must not
              // read other members here.
              settings[engine.kind].reset(new Setting<std::optional<std::string>>(*this, key, l.optionalText(key)));
          }
          return settings;
      }()),
      hasCompletedFirstRun(*this, "hasCompletedFirstRun", l.boolean("hasCompletedFirstRun")),
      liveDisplayMode(*this, "liveDisplayMode", l.json("liveDisplayMode", LiveDisplayMode::hud)),
      dictationGesture(*this, "dictationGesture", l.gestures.dictation),
      readAloudGesture(*this, "readAloudGesture", l.gestures.readAloud),
      notepadGesture(*this, "notepadGesture", l.gestures.notepad),
      summarizeReadAloudGesture(*this, "summarizeReadAloudGesture", l.summarize),
      readAloudRate(*this, "readAloudRate", l.number("readAloudRate", 0.5f)),
      readAloudVoiceIdentifier(*this, "readAloudVoiceIdentifier",
                               l.optionalText("readAloudVoiceIdentifier", "com.apple.voice.premium.en-US.Zoe")),
      readAloudEngine(*this, "readAloudEngine",
                      l.json("readAloudEngine", l.boolean("hasCompletedFirstRun") ? ReadAloudEngineKind::appleSpeech
                                                                                  : ReadAloudEngineKind::kokoro)),
      podcastHostAVoiceID(*this, "podcastHostAVoiceID", l.optionalText("podcastHostAVoiceID", "af_heart")),
      podcastHostBVoiceID(*this, "podcastHostBVoiceID", l.optionalText("podcastHostBVoiceID", "am_puck")),
      podcastEngine(*this, "podcastEngine", l.json("podcastEngine", PodcastEngineKind::kokoro)),
      podcastGeminiHostAVoiceName(*this, "podcastGeminiHostAVoiceName", l.optionalText("podcastGeminiHostAVoiceName")),
      podcastGeminiHostBVoiceName(*this, "podcastGeminiHostBVoiceName", l.optionalText("podcastGeminiHostBVoiceName")),
      dictationEngineMode(*this, "dictationEngineMode", l.json("dictationEngineMode", DictationEngineMode::speed)),
      groqModel(*this, "groqModel", l.json("groqModel", GroqTranscriptionModel::largeV3Turbo)),
      enabledVoiceCommands(*this, "enabledVoiceCommands",
                           l.json("enabledVoiceCommands", std::set<VoiceCommand>{})),
      perAppRules(*this, "perAppRules", l.json("perAppRules", std::vector<PerAppRule>{})),
      hasSeededPerAppRules(*this, "hasSeededPerAppRules", l.boolean("hasSeededPerAppRules")),
      openAIVoice(*this, "openAIVoice", l.json("openAIVoice", OpenAITTSVoice::coral)),
      cartesiaVoiceId(*voiceIds_.at(ReadAloudEngineKind::cartesia)),
      elevenLabsVoiceId(*voiceIds_.at(ReadAloudEngineKind::elevenlabs)),
      kokoroVoiceIdentifier(*this, "kokoroVoiceIdentifier", l.optionalText("kokoroVoiceIdentifier")),
      aiRefinementEnabled(*this, "aiRefinementEnabled", l.boolean("aiRefinementEnabled")),
      polishPunctuationEnabled(*this, "polishPunctuationEnabled", l.boolean("polishPunctuationEnabled")),
      defaultToneID(*this, "defaultToneID", l.text("defaultToneID", "email")),
      customTones(*this, "customTones", l.json("customTones", std::vector<Tone>{})),
      cleanUpModel(*this, "cleanUpModel",
                   l.rawText("cleanUpModel", isOnDeviceModelAvailable_ && isOnDeviceModelAvailable_()
                                                 ? CleanUpModel::appleIntelligence
                                                 : CleanUpModel::sonnet46)),
      dictationContextualPhrases(*this, "dictationContextualPhrases",
                                 l.json("dictationContextualPhrases", std::vector<std::string>{})),
      hasSeededContextualPhrases(*this, "hasSeededContextualPhrases", l.boolean("hasSeededContextualPhrases")),
      learnFromDictation(*this, "learnFromDictation", l.booleanTrueWhenAbsent("learnFromDictation")),
      learnedVocabulary(*this, "learnedVocabulary",
                        l.json("learnedVocabulary", std::map<std::string, std::int64_t>{})),
      hasAutoSelectedInputDevice(*this, "hasAutoSelectedInputDevice", l.boolean("hasAutoSelectedInputDevice")),
      preferredInputDeviceUID(*this, "preferredInputDeviceUID", l.optionalText("preferredInputDeviceUID")),
      preferredOutputDeviceUID(*this, "preferredOutputDeviceUID", l.optionalText("preferredOutputDeviceUID")),
      autoDowngradeForLargeReads(*this, "autoDowngradeForLargeReads",
                                 l.booleanTrueWhenAbsent("autoDowngradeForLargeReads")),
      acknowledgedCloudProviders(*this, "acknowledgedCloudProviders",
                                 l.json("acknowledgedCloudProviders", std::set<std::string>{})),
      autoUpdateEnabled(*this, "autoUpdateEnabled", l.booleanTrueWhenAbsent("autoUpdateEnabled")),
      hideMenuBarIcon(*this, "hideMenuBarIcon", l.boolean("hideMenuBarIcon")),
      lastQuonReportOpenedAt(*this, "lastQuonReportOpenedAt", l.optionalDate("lastQuonReportOpenedAt")),
      sendCrashReports(*this, "sendCrashReports", l.boolean("sendCrashReports")),
      rememberDictationHistory(*this, "rememberDictationHistory", l.booleanTyped("rememberDictationHistory")),
      enableListenLater(*this, "enableListenLater", l.boolean("enableListenLater")),
      selectedTheme(*this, "selectedTheme", l.json("selectedTheme", Theme::hearth)) {
    // Moves only the keys that have kept entries or must be set aside, so persistJSON's lookup
    // misses for every other key.
    for (auto& [key, entries] : l.stored)
        if (entries.setAside || !entries.kept.empty()) stored_.emplace(key, std::move(entries));
    // Set after the settings exist; turning history off calls the clearing dependency, if one was
    // supplied.
    rememberDictationHistory.afterWrite_ = [this](const bool& remember) {
        if (!remember && clearDictationHistory_) clearDictationHistory_();
    };
    // Runs last because its steps read and set settings that must all be built.
    runLoadSteps(l.gestures.migrated, l.summarizeTookDefault);
}

PreferencesStore::~PreferencesStore() = default;

void PreferencesStore::runLoadSteps(bool migrated, bool summarizeTookDefault) {
    // 1. A user who already reads aloud with a cloud voice has accepted that provider.
    if (isCloud(readAloudEngine.get())) {
        // The set ignores a provider that is already present, so running this on every launch does
        // not grow the list.
        auto providers = acknowledgedCloudProviders.get();
        providers.insert(std::string(rawValue(readAloudEngine.get())));
        acknowledgedCloudProviders.set(std::move(providers));
    }
    // 2. Recognition hints, once.
    if (!hasSeededContextualPhrases.get() && dictationContextualPhrases.get().empty()) {
        dictationContextualPhrases.set(defaultContextualPhrases());
        hasSeededContextualPhrases.set(true);
    }
    // 3. and 4. Collisions.
    if (readAloudGesture.get() == dictationGesture.get()) readAloudGesture.set(readAloudDefaultGesture());
    const Gesture summarize = summarizeReadAloudGesture.get();
    if (summarize == dictationGesture.get() || summarize == readAloudGesture.get() || summarize == notepadGesture.get())
        summarizeReadAloudGesture.set(summarizeDefaultGesture());
    // 5. Persist what the migration built.
    if (migrated) {
        // Written straight through persistJSON so that the gestures built from legacy keys reach
        // the JSON keys even without a set call.
        persistJSON(dictationGesture.get(), dictationGesture.key());
        persistJSON(readAloudGesture.get(), readAloudGesture.key());
        persistJSON(notepadGesture.get(), notepadGesture.key());
    }
    if (summarizeTookDefault) persistJSON(summarizeReadAloudGesture.get(), summarizeReadAloudGesture.key());
    // 6. Per-application rules, once.
    if (!hasSeededPerAppRules.get() && perAppRules.get().empty()) {
        perAppRules.set(PerAppRule::defaultRules());
        hasSeededPerAppRules.set(true);
    }
    // 7. Rules seeded by earlier versions for programs this desktop does not have.
    if (auto rules = PerAppRule::replacingUntouchedEarlierSeeds(perAppRules.get())) perAppRules.set(std::move(*rules));
}

// ---- Gestures ----------------------------------------------------------------------

Gesture PreferencesStore::dictationDefaultGesture() { return Gesture::combo(2, 0x120000); }
Gesture PreferencesStore::readAloudDefaultGesture() { return Gesture::combo(1, 0x60000); }
Gesture PreferencesStore::notepadDefaultGesture() { return Gesture::combo(45, 0x120000); }
Gesture PreferencesStore::summarizeDefaultGesture() { return Gesture::combo(1, 0xE0000); }

// Reads without a StoredEntries sink, so these keys are never set aside.
PreferencesStore::MigratedGestures PreferencesStore::migrateLegacyGestures(const UserDefaults& defaults) {
    const platform::Logger logger(kSubsystem, "settings");
    auto read = [&]<class T>(const std::string& key, std::type_identity<T>) {
        return storedJSON<T>(defaults, key, logger);
    };
    using G = std::type_identity<Gesture>;
    auto dictation = read("dictationGesture", G{});
    auto readAloud = read("readAloudGesture", G{});
    auto notepad = read("notepadGesture", G{});
    // All three current keys decode, so the legacy keys are ignored and nothing is marked
    // migrated.
    if (dictation && readAloud && notepad) return {*dictation, *readAloud, *notepad, false};

    // Maps a stored legacy hotkey to its right-hand variant, passing absence through.
    auto rightHand = [](std::optional<Hotkey> h) -> std::optional<Hotkey> {
        if (h) return rightHandVariant(*h);
        return std::nullopt;
    };
    const auto dictationHold = rightHand(read("appleSpeechHotkey", std::type_identity<Hotkey>{}));
    const auto readAloudHold = rightHand(read("readAloudHotkey", std::type_identity<Hotkey>{}));
    using C = std::type_identity<KeyCombo>;
    const KeyCombo dictationCombo =
        read("dictationKeyCombo", C{}).value_or(*dictationDefaultGesture().keyCombo());
    const KeyCombo readAloudCombo =
        read("readAloudKeyCombo", C{}).value_or(*readAloudDefaultGesture().keyCombo());
    const KeyCombo notepadCombo = read("notepadKeyCombo", C{}).value_or(*notepadDefaultGesture().keyCombo());
    const auto pressStyle = read("pressStyle", std::type_identity<PressStyle>{});

    // Starts every gesture as a key combo, from the legacy combo or the default, and flags the
    // result for persisting.
    MigratedGestures out{Gesture::combo(dictationCombo), Gesture::combo(readAloudCombo), Gesture::combo(notepadCombo),
                         true};
    // Hold-to-talk uses the legacy hotkeys with fixed fallbacks; with no stored press style, a
    // stored dictation hotkey alone also switches to hold. The notepad gesture always stays a
    // combo.
    if (pressStyle == PressStyle::holdToTalk) {
        out.dictation = Gesture::hold(dictationHold.value_or(Hotkey::rightControl));
        out.readAloud = Gesture::hold(readAloudHold.value_or(Hotkey::rightOption));
    } else if (!pressStyle && dictationHold) {
        out.dictation = Gesture::hold(*dictationHold);
        out.readAloud = Gesture::hold(readAloudHold.value_or(Hotkey::rightOption));
    }
    return out;
}

// ---- Derived values ------------------------------------------------------------------

std::optional<std::string> PreferencesStore::activeVoiceIdentifier() const {
    return voiceIdentifier(readAloudEngine.get());
}

std::optional<std::string> PreferencesStore::voiceIdentifier(ReadAloudEngineKind kind) const {
    // Each engine's voice choice decides which setting holds its voice; for named voices, the raw
    // name of the OpenAI voice enum is returned.
    switch (info(kind).voice) {
        case ReadAloudVoiceChoice::systemVoices: return readAloudVoiceIdentifier.get();
        case ReadAloudVoiceChoice::onDeviceVoices: return kokoroVoiceIdentifier.get();
        case ReadAloudVoiceChoice::namedVoices: return std::string(rawValue(openAIVoice.get()));
        case ReadAloudVoiceChoice::voiceId:
            // An engine marked voiceId without an entry in voiceIds_ yields nothing.
            if (const auto* setting = voiceIdSetting(kind)) return setting->get();
            break;
    }
    return std::nullopt;
}

Setting<std::optional<std::string>>* PreferencesStore::voiceIdSetting(ReadAloudEngineKind kind) {
    const auto it = voiceIds_.find(kind);
    return it == voiceIds_.end() ? nullptr : it->second.get();
}

const Setting<std::optional<std::string>>* PreferencesStore::voiceIdSetting(ReadAloudEngineKind kind) const {
    // Reuses the non-const lookup, which only reads voiceIds_.
    return const_cast<PreferencesStore*>(this)->voiceIdSetting(kind);
}

std::vector<std::string> PreferencesStore::defaultContextualPhrases() const {
    // Missing dependencies give an empty name and no computer name, so only the fixed phrases
    // remain.
    const std::string fullName = fullUserName_ ? fullUserName_() : std::string();
    const std::optional<std::string> computer = computerName_ ? computerName_() : std::nullopt;
    return defaultContextualPhrasesFor(fullName, computer ? std::optional<std::string_view>(*computer) : std::nullopt);
}

std::vector<std::string> PreferencesStore::defaultContextualPhrasesFor(std::string_view fullName,
                                                                       std::optional<std::string_view> computerName) {
    // Keyed by the canonical form: canonically equal texts collapse, and the
    // map's order is the code-point order of the normalised texts.
    std::map<std::string, std::string> phrases;
    // try_emplace keeps the first original spelling when a later text normalises to the same key.
    auto add = [&](std::string text) { phrases.try_emplace(platform::text::nfc(text), std::move(text)); };

    // Adds the whole name and then each whitespace-separated piece with its outer punctuation
    // trimmed; for example "Ann-Marie O'Neil," gives the whole name plus "Ann-Marie" and "O'Neil",
    // because only the trailing comma is at an edge.
    if (!fullName.empty()) {
        add(std::string(fullName));
        std::string piece;
        auto flush = [&] {
            std::string trimmed = trimPunctuation(piece);
            if (!trimmed.empty()) add(std::move(trimmed));
            piece.clear();
        };
        for (std::size_t at = 0; at < fullName.size();) {
            // Steps by the decoded code point's byte length, so a piece never splits a multi-byte
            // character.
            const auto cp = platform::text::decodeUtf8(fullName, at);
            if (platform::text::isWhitespaceOrNewline(cp.codePoint))
                flush();
            else
                piece.append(fullName.substr(at, cp.length));
            at += cp.length;
        }
        flush();
    }

    if (computerName) {
        const std::string_view name = *computerName;
        // Only ASCII spaces separate words here; a name of spaces alone adds nothing.
        const std::size_t begin = name.find_first_not_of(' ');
        if (begin != std::string_view::npos) {
            // When no space follows, find returns npos and substr takes the rest of the name.
            const std::string_view first = name.substr(begin, name.find(' ', begin) - begin);
            std::string word;
            for (std::size_t i = 0; i < first.size(); ++i) {
                // Drops every "'s" from the first word, so "Robin's" becomes "Robin", which then
                // collapses with a matching piece of the full name.
                if (first[i] == '\'' && i + 1 < first.size() && first[i + 1] == 's') {
                    ++i;
                    continue;
                }
                word += first[i];
            }
            if (!word.empty()) add(std::move(word));
        }
    }

    for (const char* fixed : {"Parlowen", "Quon", "Vant and Quon", "VoiceVant"}) add(fixed);

    std::vector<std::string> out;
    out.reserve(phrases.size());
    // The output follows the map's order of normalised keys, not the order in which the phrases
    // were added.
    for (auto& [key, text] : phrases) out.push_back(std::move(text));
    return out;
}

// ---- Writing ---------------------------------------------------------------------------

// Encoded forms kept between writes.
struct PreferencesStore::Encoded {
    // The rules are many and large, and an edit changes one of them.
    EncodedElements<PerAppRule> perAppRules;
};

// Writes JSON under key, merging any kept entries and moving an unreadable value aside first; an
// encoding failure writes nothing and leaves the set-aside pending.
template <class T>
void PreferencesStore::persistJSON(const T& value, const std::string& key) {
    auto stored = stored_.find(key);
    // Kept entries are never removed from stored_, so every later write puts them back as well.
    const platform::KeptJsonEntries* kept =
        stored != stored_.end() && !stored->second.kept.empty() ? &stored->second.kept : nullptr;
    platform::Bytes data;
    if constexpr (std::is_same_v<T, std::vector<PerAppRule>>) {
        // Per-app rules reuse the texts of unchanged rules; with kept entries the texts are
        // merged, and otherwise the cached texts are joined directly.
        if (!encoded_->perAppRules.encode(value)) return;  // an unencodable value stays in memory only
        data = kept ? platform::toBytes(kept->writeArray(encoded_->perAppRules.texts()))
                    : encoded_->perAppRules.arrayBytes();
    } else {
        auto text = platform::encodeJson(encodeValue(value));
        if (!text) return;
        if constexpr (kReadEntryByEntry<T>) {
            if (kept) {
                // Replaces the plain encoding whenever kept entries exist; if the merge fails,
                // nothing is written.
                auto merged = keptWritten(value, *kept);
                if (!merged) return;
                *text = std::move(*merged);
            }
        }
        data = platform::toBytes(*text);
    }
    if (stored != stored_.end()) {
        // Moves the old unreadable value aside before it is overwritten, then clears the flag so
        // only the first write does this.
        if (stored->second.setAside) {
            if (auto aside = platform::keepValueAside(defaults_, key, platform::Date::now()))
                logger_.error("{}: the unreadable stored value was kept as {}", key, *aside);
            stored->second.setAside = false;
        }
    }
    defaults_.set(key, std::move(data));
}

template <class T>
void PreferencesStore::writeValue(const std::string& key, const T& value) {
    // Plain booleans, floats and strings are stored natively, matching the Loader's boolForKey,
    // floatForKey and stringForKey reads.
    if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, float> || std::is_same_v<T, std::string>) {
        defaults_.set(key, value);
    } else if constexpr (std::is_same_v<T, std::optional<std::string>> ||
                         std::is_same_v<T, std::optional<platform::Date>>) {
        // An empty optional removes the key, so it reads back as absent and takes the Loader's
        // fallback.
        if (value)
            defaults_.set(key, *value);
        else
            defaults_.remove(key);
    } else if constexpr (std::is_same_v<T, CleanUpModel>) {
        // Stored as its raw string, the form rawText reads back.
        defaults_.set(key, std::string(rawValue(value)));
    } else {
        persistJSON(value, key);
    }
}

// writeValue and persistJSON are defined here and instantiated only for the
// types listed below: a setting of a new type must be added to this list (a
// JSON one with PARLOWEN_JSON_SETTING_TYPE), or linking fails with an undefined
// PreferencesStore::writeValue<T>.
#define PARLOWEN_SETTING_TYPE(T)                                                         \
    template void PreferencesStore::writeValue<T>(const std::string&, const T&);

// Also instantiates persistJSON, which runLoadSteps calls directly for gestures.
#define PARLOWEN_JSON_SETTING_TYPE(T) \
    PARLOWEN_SETTING_TYPE(T)          \
    template void PreferencesStore::persistJSON<T>(const T&, const std::string&);

// These plain types are written by writeValue's native branches and never reach persistJSON.
PARLOWEN_SETTING_TYPE(bool)
PARLOWEN_SETTING_TYPE(float)
PARLOWEN_SETTING_TYPE(std::string)
PARLOWEN_SETTING_TYPE(std::optional<std::string>)
PARLOWEN_SETTING_TYPE(std::optional<platform::Date>)
PARLOWEN_SETTING_TYPE(CleanUpModel)
PARLOWEN_JSON_SETTING_TYPE(LiveDisplayMode)
PARLOWEN_JSON_SETTING_TYPE(Gesture)
PARLOWEN_JSON_SETTING_TYPE(ReadAloudEngineKind)
PARLOWEN_JSON_SETTING_TYPE(PodcastEngineKind)
PARLOWEN_JSON_SETTING_TYPE(DictationEngineMode)
PARLOWEN_JSON_SETTING_TYPE(GroqTranscriptionModel)
PARLOWEN_JSON_SETTING_TYPE(std::set<VoiceCommand>)
PARLOWEN_JSON_SETTING_TYPE(std::vector<PerAppRule>)
PARLOWEN_JSON_SETTING_TYPE(OpenAITTSVoice)
PARLOWEN_JSON_SETTING_TYPE(std::vector<Tone>)
PARLOWEN_JSON_SETTING_TYPE(std::vector<std::string>)
using LearnedVocabulary = std::map<std::string, std::int64_t>;
// The alias is needed because the comma inside the map's template arguments would otherwise split
// the macro argument in two.
PARLOWEN_JSON_SETTING_TYPE(LearnedVocabulary)
PARLOWEN_JSON_SETTING_TYPE(std::set<std::string>)
PARLOWEN_JSON_SETTING_TYPE(Theme)

#undef PARLOWEN_JSON_SETTING_TYPE
#undef PARLOWEN_SETTING_TYPE

}  // namespace parlowen
