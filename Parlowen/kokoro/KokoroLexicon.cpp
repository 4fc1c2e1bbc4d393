// The Kokoro phonemizer's English lexicon (the gold and silver JSON files,
// merged, with case variants) and the lookup of one word.

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Parlowen/kokoro/KokoroPhonemizer.h"
#include "platform/text/Unicode.h"
#include "platform/values/Json.h"

namespace parlowen {
namespace {

namespace text = platform::text;

constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kSpecialWords{{
    {"JSON", "\u02A4\u02C8As\u0259n"},
    {"CAPTCHA", "k\u02C8\u00E6p\u02A7\u0259"},
    {"LIDAR", "l\u02C8Id\u02CC\u0251\u0279"},
    {"WIFI", "w\u02C8If\u02CCI"},
    {"WiFi", "w\u02C8If\u02CCI"},
    {"PIXAR", "p\u02C8\u026Aks\u0251\u0279"},
    {"EBAY", "\u02C8ib\u02CCA"},
    {"eBay", "\u02C8ib\u02CCA"},
}};

std::optional<std::string_view> specialWord(std::string_view word) {
    for (const auto& [spelling, phonemes] : kSpecialWords)
        if (spelling == word) return phonemes;
    return std::nullopt;
}

struct PosFallback {
    std::string_view tag;
    std::array<std::string_view, 6> fallbacks;  // empty names end the list
};
constexpr std::array<PosFallback, 5> kPosFallbacks{{
    {"VERB", {"VBP", "VBD", "VBN", "VB", "VBZ", "VBG"}},
    {"NOUN", {"NN", "NNS", "NNP", "NNPS"}},
    {"ADJ", {"JJ", "JJR", "JJS"}},
    {"ADV", {"RB", "RBR", "RBS"}},
    {"PRP", {"PRP$"}},
}};

bool isAscii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

// The full Unicode case mappings, with a shortcut for ASCII text (most of the
// lexicon), where they are the plain ASCII ones.
std::string lower(std::string_view s) {
    if (!isAscii(s)) return text::lowercased(s);
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string upper(std::string_view s) {
    if (!isAscii(s)) return text::uppercased(s);
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// First character upper-cased, the rest lower-cased.
std::string capitalisedForm(std::string_view s) {
    if (s.empty()) return {};
    std::size_t first = 1;
    if (!isAscii(s)) first = text::graphemeBoundaries(s)[1];
    return upper(s.substr(0, first)) + lower(s.substr(first));
}

std::size_t characterCount(std::string_view s) { return isAscii(s) ? s.size() : text::graphemeCount(s); }

bool isLetterCharacter(std::string_view character) {
    return !character.empty() && text::isAlphabetic(text::decodeUtf8(character, 0).codePoint);
}

// The user-perceived characters of `s`.
std::vector<std::string_view> characters(std::string_view s) {
    std::vector<std::string_view> out;
    if (isAscii(s)) {
        for (std::size_t i = 0; i < s.size(); ++i) out.push_back(s.substr(i, 1));
        return out;
    }
    auto bounds = text::graphemeBoundaries(s);
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i) out.push_back(s.substr(bounds[i], bounds[i + 1] - bounds[i]));
    return out;
}

char32_t lastCodePoint(std::string_view s) {
    if (s.empty()) return 0;
    std::size_t i = s.size() - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    return text::decodeUtf8(s, i).codePoint;
}

bool oneOf(char32_t c, std::u32string_view set) { return c != 0 && set.find(c) != std::u32string_view::npos; }

// Reads a lexicon file's members straight into entries, without building
// the whole document first (a lexicon has hundreds of thousands of members).
// `Sink` takes each member as it is read: `add(spelling, entry)`.
template <class Sink>
class LexiconReader {
public:
    using json = nlohmann::json;

    explicit LexiconReader(Sink& sink) : sink_(sink) {}

    bool topLevelIsObject = false;
    std::optional<std::string> parseError;

    bool null() { return scalar(); }
    bool boolean(bool) { return scalar(); }
    bool number_integer(json::number_integer_t) { return scalar(); }
    bool number_unsigned(json::number_unsigned_t) { return scalar(); }
    bool number_float(json::number_float_t, const std::string&) { return scalar(); }
    bool binary(json::binary_t&) { return scalar(); }
    bool string(std::string& value) {
        if (depth_ == 1) sink_.add(std::move(key_), KokoroLexiconEntry::simple(std::move(value)));
        else if (depth_ == 2 && inPosMap_) posMap_.insert_or_assign(std::move(tag_), std::move(value));
        return true;
    }
    bool start_object(std::size_t) {
        if (depth_ == 0) topLevelIsObject = true;
        if (depth_ == 1) {
            inPosMap_ = true;
            posMapMembers_ = 0;
            posMap_.clear();
        }
        ++depth_;
        return true;
    }
    bool key(std::string& name) {
        if (depth_ == 1) key_ = std::move(name);
        else if (depth_ == 2) {
            tag_ = std::move(name);
            ++posMapMembers_;
        }
        return true;
    }
    bool end_object() {
        --depth_;
        if (depth_ == 1 && inPosMap_) {
            inPosMap_ = false;
            // An object without a single string member is left out, unless it is empty.
            if (!posMap_.empty() || posMapMembers_ == 0)
                sink_.add(std::move(key_), KokoroLexiconEntry::posMap(std::move(posMap_)));
        }
        return true;
    }
    bool start_array(std::size_t) {
        ++depth_;
        return true;
    }
    bool end_array() {
        --depth_;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        parseError = e.what();
        return false;
    }

private:
    bool scalar() { return true; }

    Sink& sink_;
    int depth_ = 0;
    std::string key_;
    std::string tag_;
    bool inPosMap_ = false;
    std::size_t posMapMembers_ = 0;
    KokoroLexiconEntry::PosMap posMap_;
};

// Members in file order.
struct MemberList {
    KokoroPhonemizer::LexiconObject& members;
    void add(std::string spelling, KokoroLexiconEntry entry) { members.emplace_back(std::move(spelling), std::move(entry)); }
};

// Members straight into a map, a later one replacing an earlier one of the same spelling.
struct MemberMap {
    KokoroPhonemizer::Lexicon& map;
    void add(std::string spelling, KokoroLexiconEntry entry) { map.insert_or_assign(std::move(spelling), std::move(entry)); }
};

// Roughly how many members a lexicon file of this size holds (a short
// spelling and its phonemes take a few dozen bytes), to size a map once.
std::size_t expectedMembers(std::size_t bytes) { return bytes / 32; }

}  // namespace

// ---- Loading ---------------------------------------------------------------------

namespace {

// The bytes of lexicon "name": "Misaki/<name>.json", else "<name>.json".
platform::Result<platform::Bytes> readLexiconFile(const std::string& name, const KokoroPhonemizer::Locator& locate,
                                                  const KokoroPhonemizer::FileReader& read) {
    auto path = locate("Misaki/" + name + ".json");
    if (!path) path = locate(name + ".json");
    if (!path)
        return platform::fail(platform::Error::make(KokoroPhonemizer::kErrorDomain,
                                                    KokoroPhonemizer::kResourceNotFoundCode, "resourceNotFound",
                                                    "Bundle resource not found: Misaki/" + name + ".json"));
    return read(*path);
}

// Parses lexicon "name" into `sink`.
template <class Sink>
platform::Status parseLexicon(const std::string& name, const platform::Bytes& bytes, Sink& sink) {
    LexiconReader<Sink> reader(sink);
    const bool parsed = nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &reader);
    if (!parsed || reader.parseError)
        return platform::fail(platform::jsonError(platform::JsonErrorCode::invalidJson,
                                                  reader.parseError.value_or("invalid JSON")));
    if (!reader.topLevelIsObject)
        return platform::fail(platform::Error::make(KokoroPhonemizer::kErrorDomain, KokoroPhonemizer::kNotAnObjectCode,
                                                    "notAnObject",
                                                    "Lexicon JSON " + name + " is not a top-level object"));
    return platform::ok();
}

// Keeps nothing: a file only checked.
struct NoMembers {
    void add(std::string, KokoroLexiconEntry) {}
};

}  // namespace

platform::Result<KokoroPhonemizer::LexiconObject> KokoroPhonemizer::loadLexicon(const std::string& name, const Locator& locate,
                                                               const FileReader& read) {
    auto bytes = readLexiconFile(name, locate, read);
    if (!bytes) return platform::fail(bytes.error());
    LexiconObject members;
    MemberList sink{members};
    if (auto s = parseLexicon(name, *bytes, sink); !s) return platform::fail(s.error());
    return members;
}

void KokoroPhonemizer::mergeLexicon(LexiconObject&& object, Lexicon& map) {
    for (auto& [spelling, entry] : object) map.insert_or_assign(std::move(spelling), std::move(entry));
    object.clear();
}

void KokoroPhonemizer::addCaseVariants(Lexicon& map) {
    std::vector<std::pair<std::string, const Entry*>> additions;
    for (const auto& [key, entry] : map) {
        if (isAscii(key)) {
            // The common case without building either form: a lower-case key
            // starting with a letter, or a capitalised one.
            if (key.size() < 2) continue;
            const bool firstLower = key[0] >= 'a' && key[0] <= 'z';
            const bool firstUpper = key[0] >= 'A' && key[0] <= 'Z';
            bool restLower = true;
            for (std::size_t i = 1; i < key.size() && restLower; ++i) restLower = !(key[i] >= 'A' && key[i] <= 'Z');
            if (!restLower || (!firstLower && !firstUpper)) continue;
            std::string variant = key;
            variant[0] = static_cast<char>(firstLower ? variant[0] - 'a' + 'A' : variant[0] - 'A' + 'a');
            if (!map.contains(variant)) additions.emplace_back(std::move(variant), &entry);
            continue;
        }
        if (text::graphemeCount(key) < 2) continue;
        std::string lowered = lower(key);
        std::string capitalised = capitalisedForm(key);
        if (key == lowered && key != capitalised) {
            if (!map.contains(capitalised)) additions.emplace_back(std::move(capitalised), &entry);
        } else if (key != lowered && key == capitalised) {
            if (!map.contains(lowered)) additions.emplace_back(std::move(lowered), &entry);
        }
    }
    // Added after the scan: they never replace an entry nor make further
    // additions. Entries stay where they are while the map grows, so each
    // is copied once, straight into its new node.
    map.reserve(map.size() + additions.size());
    for (auto& [key, entry] : additions) map.try_emplace(std::move(key), *entry);
}

platform::Result<KokoroPhonemizer::Lexicon> KokoroPhonemizer::buildLexicon(const Locator& locate,
                                                                           const FileReader& read) {
    auto gold = readLexiconFile("us_gold", locate, read);
    if (!gold) return platform::fail(gold.error());
    // Gold's own errors come first: when silver cannot be had, gold is checked before silver's error is told.
    auto goldErrorOr = [&](platform::Error silverError) {
        NoMembers none;
        if (auto checked = parseLexicon("us_gold", *gold, none); !checked) return checked.error();
        return silverError;
    };
    auto silver = readLexiconFile("us_silver", locate, read);
    if (!silver) return platform::fail(goldErrorOr(silver.error()));

    // Both files parsed straight into one map, sized once for them and the
    // case variants: silver first, then gold replacing what it also has.
    Lexicon map;
    // (A lexicon of mostly lower-case words nearly doubles with its variants.)
    map.reserve(expectedMembers(gold->size() + silver->size()) * 2);
    MemberMap sink{map};
    if (auto s = parseLexicon("us_silver", *silver, sink); !s) return platform::fail(goldErrorOr(s.error()));
    silver->clear();
    if (auto s = parseLexicon("us_gold", *gold, sink); !s) return platform::fail(s.error());
    addCaseVariants(map);
    return map;
}

// ---- Lookup ----------------------------------------------------------------------

std::string KokoroPhonemizer::resolveEntry(const Entry& entry, Tag tag) {
    if (const auto* simple = entry.simpleValue()) return *simple;
    const auto& m = *entry.posMapValue();
    if (tag) {
        if (auto it = m.find(*tag); it != m.end()) return it->second;
        for (const auto& row : kPosFallbacks) {
            if (row.tag != *tag) continue;
            for (auto fallback : row.fallbacks) {
                if (fallback.empty()) break;
                if (auto it = m.find(fallback); it != m.end()) return it->second;
            }
        }
    }
    if (auto it = m.find("DEFAULT"); it != m.end()) return it->second;
    if (!m.empty()) return m.begin()->second;
    return {};
}

std::optional<std::string> KokoroPhonemizer::lookup(std::string_view word, Tag tag) const {
    const std::string lowered = lower(word);
    if (auto it = overrides_.find(lowered); it != overrides_.end()) return it->second;
    if (auto it = lexicon_.find(std::string(word)); it != lexicon_.end()) return resolveEntry(it->second, tag);
    if (auto it = lexicon_.find(lowered); it != lexicon_.end()) return resolveEntry(it->second, tag);
    if (auto it = lexicon_.find(capitalisedForm(word)); it != lexicon_.end()) return resolveEntry(it->second, tag);
    if (auto special = specialWord(word)) return std::string(*special);
    const std::string uppered = upper(word);
    if (auto special = specialWord(uppered)) return std::string(*special);
    if (word == uppered) {
        auto chars = characters(word);
        bool allLetters = chars.size() > 1;
        for (auto c : chars) allLetters = allLetters && isLetterCharacter(c);
        if (allLetters) return spellOut(word);
    }
    return std::nullopt;
}

std::string_view KokoroPhonemizer::pluralSuffix(std::string_view phonemes) {
    const char32_t last = lastCodePoint(phonemes);
    if (oneOf(last, U"s\u0283\u02A7z\u0292\u02A4")) return "\u026Az";
    if (oneOf(last, U"ptkf\u03B8")) return "s";
    return "z";
}

std::string_view KokoroPhonemizer::pastTenseSuffix(std::string_view phonemes) {
    const char32_t last = lastCodePoint(phonemes);
    if (oneOf(last, U"td")) return "\u026Ad";
    if (oneOf(last, U"pkf\u03B8s\u0283\u02A7")) return "t";
    return "d";
}

std::optional<std::string> KokoroPhonemizer::lookupWithSuffixes(std::string_view word) const {
    enum class Ending { plural, pastTense, fixed };
    const std::size_t length = characterCount(word);
    auto applies = [&](std::string_view suffix, std::size_t minimum) {
        return word.ends_with(suffix) && length > minimum;
    };
    auto firstFound = [&](const std::vector<std::string>& stems, Ending ending,
                          std::string_view fixed) -> std::optional<std::string> {
        for (const auto& stem : stems) {
            auto phonemes = lookup(stem, std::nullopt);
            if (!phonemes) continue;
            switch (ending) {
            case Ending::plural: return *phonemes + std::string(pluralSuffix(*phonemes));
            case Ending::pastTense: return *phonemes + std::string(pastTenseSuffix(*phonemes));
            case Ending::fixed: return *phonemes + std::string(fixed);
            }
        }
        return std::nullopt;
    };
    auto without = [&](std::string_view suffix) { return std::string(word.substr(0, word.size() - suffix.size())); };

    if (applies("ies", 3))
        if (auto r = firstFound({without("ies") + "y"}, Ending::plural, {})) return r;
    if (applies("ying", 4))
        if (auto r = firstFound({without("ying") + "ie"}, Ending::fixed, "\u026A\u014B")) return r;
    if (applies("ing", 4)) {
        const std::string s = without("ing");
        std::vector<std::string> stems{s, s + "e"};
        auto chars = characters(s);
        if (chars.size() >= 2) {
            auto last = chars.back();
            if (chars[chars.size() - 2] == last && isLetterCharacter(last) && last != "a" && last != "e" &&
                last != "i" && last != "o" && last != "u")
                stems.push_back(s.substr(0, s.size() - last.size()));
        }
        if (auto r = firstFound(stems, Ending::fixed, "\u026A\u014B")) return r;
    }
    if (applies("ed", 3)) {
        const std::string s = without("ed");
        std::vector<std::string> stems{s, s + "e"};
        if (s.ends_with('i')) stems.push_back(s.substr(0, s.size() - 1) + "y");
        if (auto r = firstFound(stems, Ending::pastTense, {})) return r;
    }
    if (applies("es", 3))
        if (auto r = firstFound({without("es")}, Ending::plural, {})) return r;
    if (applies("s", 2))
        if (auto r = firstFound({without("s")}, Ending::plural, {})) return r;
    if (applies("ly", 3)) {
        const std::string s = without("ly");
        std::vector<std::string> stems{s};
        if (s.ends_with('i')) stems.push_back(s.substr(0, s.size() - 1) + "y");
        if (auto r = firstFound(stems, Ending::fixed, "li")) return r;
    }
    if (applies("er", 3))
        if (auto r = firstFound({without("er")}, Ending::fixed, "\u025A")) return r;
    return std::nullopt;
}

std::vector<std::string> KokoroPhonemizer::splitAtApostrophes(std::string_view word) {
    std::vector<std::string> parts;
    std::string current;
    for (auto c : characters(word)) {
        if (c == "'" && !current.empty()) {
            parts.push_back(std::move(current));
            current = "'";
        } else {
            current += c;
        }
    }
    if (!current.empty()) parts.push_back(std::move(current));
    return parts;
}

std::string KokoroPhonemizer::spellOut(std::string_view word) const {
    std::string out;
    for (auto c : characters(word)) {
        if (!isLetterCharacter(c)) continue;
        auto it = lexicon_.find(upper(c));
        if (it == lexicon_.end()) continue;
        std::string name;
        if (const auto* simple = it->second.simpleValue()) {
            name = *simple;
        } else {
            const auto& m = *it->second.posMapValue();
            if (auto d = m.find("DEFAULT"); d != m.end()) name = d->second;
            else if (!m.empty()) name = m.begin()->second;
        }
        // A letter whose name is silent adds nothing, not even a space.
        if (name.empty()) continue;
        if (!out.empty()) out += ' ';
        out += name;
    }
    return out;
}

std::string KokoroPhonemizer::phonemizeWord(std::string_view word, Tag tag) const {
    if (word.empty()) return {};
    if (auto found = lookup(word, tag)) return *found;
    if (auto found = lookupWithSuffixes(word)) return *found;
    if (word.find('\'') != std::string_view::npos) {
        auto parts = splitAtApostrophes(word);
        if (parts.size() >= 2) {
            std::string joined;
            for (const auto& part : parts) joined += phonemizeWord(part, std::nullopt);
            if (!joined.empty()) return joined;
        }
    }
    if (auto ipa = services_.cmu.ipa(word); ipa && !ipa->empty()) return *ipa;
    log_.error("kokoro G2P: word '{}' not in misaki or CMU \u2014 spelling out", platform::priv(word));
    return spellOut(word);
}

}  // namespace parlowen
