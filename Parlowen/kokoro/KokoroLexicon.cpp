// The Kokoro phonemizer's English lexicon (the gold and silver JSON files,
// merged, with case variants) and the lookup of one word.

#include <algorithm>
#include <array>
#include <span>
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
// `Sink` takes each member as it is read: `add(spelling, phonemes)`, or
// `add(spelling, tagged)` with the pairs in tag order, each tag once; it
// hears of each spelling first, as soon as it is read (`expect(spelling)`).
template <class Sink>
class LexiconReader {
public:
    using json = nlohmann::json;
    using Tagged = KokoroLexicon::Tagged;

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
        if (depth_ == 1) {
            sink_.add(std::string_view(key_), std::string_view(value));
        } else if (depth_ == 2 && inPosMap_) {
            // The strings are reused from member to member, keeping their capacity.
            if (pairCount_ == pairs_.size()) pairs_.emplace_back();
            pairs_[pairCount_].first = tag_;
            pairs_[pairCount_].second = value;
            ++pairCount_;
        }
        return true;
    }
    bool start_object(std::size_t) {
        if (depth_ == 0) topLevelIsObject = true;
        if (depth_ == 1) {
            inPosMap_ = true;
            posMapMembers_ = 0;
            pairCount_ = 0;
        }
        ++depth_;
        return true;
    }
    bool key(std::string& name) {
        if (depth_ == 1) {
            key_ = name;
            sink_.expect(std::string_view(key_));
        } else if (depth_ == 2) {
            tag_ = name;
            ++posMapMembers_;
        }
        return true;
    }
    bool end_object() {
        --depth_;
        if (depth_ == 1 && inPosMap_) {
            inPosMap_ = false;
            // An object without a single string member is left out, unless it is empty.
            if (pairCount_ > 0 || posMapMembers_ == 0) sink_.add(std::string_view(key_), sortedPairs());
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

    // The object's string members in tag order; of a repeated tag the last.
    std::span<const Tagged> sortedPairs() {
        order_.clear();
        for (std::size_t i = 0; i < pairCount_; ++i) order_.push_back(i);
        std::stable_sort(order_.begin(), order_.end(),
                         [&](std::size_t a, std::size_t b) { return pairs_[a].first < pairs_[b].first; });
        views_.clear();
        for (std::size_t i = 0; i < order_.size(); ++i) {
            const auto& [tag, value] = pairs_[order_[i]];
            if (i + 1 < order_.size() && pairs_[order_[i + 1]].first == tag) continue;
            views_.emplace_back(tag, value);
        }
        return views_;
    }

    Sink& sink_;
    int depth_ = 0;
    std::string key_;
    std::string tag_;
    bool inPosMap_ = false;
    std::size_t posMapMembers_ = 0;
    std::vector<std::pair<std::string, std::string>> pairs_;
    std::size_t pairCount_ = 0;
    std::vector<std::size_t> order_;
    std::vector<Tagged> views_;
};

KokoroLexiconEntry entryOf(std::span<const KokoroLexicon::Tagged> tagged) {
    KokoroLexiconEntry::PosMap map;
    for (const auto& [tag, value] : tagged) map.emplace(std::string(tag), std::string(value));
    return KokoroLexiconEntry::posMap(std::move(map));
}

// Members in file order.
struct MemberList {
    KokoroPhonemizer::LexiconObject& members;
    void expect(std::string_view) {}
    void add(std::string_view spelling, std::string_view phonemes) {
        members.emplace_back(std::string(spelling), KokoroLexiconEntry::simple(std::string(phonemes)));
    }
    void add(std::string_view spelling, std::span<const KokoroLexicon::Tagged> tagged) {
        members.emplace_back(std::string(spelling), entryOf(tagged));
    }
};

// The form of `key` the lexicon also answers to: the capitalised form of a
// lower-case key, the lower-case form of a capitalised one (keys of at least
// two characters); written to `buffer`.
bool caseVariant(std::string_view key, std::string& buffer) {
    if (isAscii(key)) {
        // The common case without building either form.
        if (key.size() < 2) return false;
        const bool firstLower = key[0] >= 'a' && key[0] <= 'z';
        const bool firstUpper = key[0] >= 'A' && key[0] <= 'Z';
        if (!firstLower && !firstUpper) return false;
        for (std::size_t i = 1; i < key.size(); ++i)
            if (key[i] >= 'A' && key[i] <= 'Z') return false;
        buffer.assign(key);
        buffer[0] = static_cast<char>(firstLower ? buffer[0] - 'a' + 'A' : buffer[0] - 'A' + 'a');
        return true;
    }
    if (text::graphemeCount(key) < 2) return false;
    std::string lowered = lower(key);
    std::string capitalised = capitalisedForm(key);
    if (key == lowered && key != capitalised) {
        buffer = std::move(capitalised);
        return true;
    }
    if (key != lowered && key == capitalised) {
        buffer = std::move(lowered);
        return true;
    }
    return false;
}

// Members straight into the table, a later one replacing an earlier one of
// the same spelling, each with its case variant as it comes: a variant never
// replaces an entry of its own and is replaced by one that comes later, so
// the table ends as if the variants were added after the last member.
// The lookups of a spelling and its variant start when the spelling is read
// and end when its entry is.
struct TableSink {
    KokoroLexicon& table;
    KokoroLexicon::Key key{};
    std::optional<KokoroLexicon::Key> variantKey;
    std::string variant;

    void expect(std::string_view spelling) {
        key = table.key(spelling);
        variantKey.reset();
        if (caseVariant(spelling, variant)) variantKey = table.key(variant);
    }
    // `value`: the phonemes, or the tagged phonemes of a part-of-speech map.
    template <class Value>
    void add(std::string_view spelling, const Value& value) {
        if (spelling.data() != key.spelling.data() || spelling.size() != key.spelling.size()) expect(spelling);
        const auto entry = table.set(key, value);
        if (variantKey) table.setVariant(*variantKey, entry);
    }
};

// Roughly how many members a lexicon file of this size holds (a short
// spelling and its phonemes take a few dozen bytes), to size a table once.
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
    void expect(std::string_view) {}
    void add(std::string_view, std::string_view) {}
    void add(std::string_view, std::span<const KokoroLexicon::Tagged>) {}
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
    for (auto& [spelling, entry] : object) map.set(spelling, entry);
    object.clear();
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

    // Both files parsed straight into one table, sized once for them and the
    // case variants: silver first, then gold replacing what it also has.
    Lexicon table;
    const std::size_t bytes = gold->size() + silver->size();
    // A lexicon of mostly lower-case words nearly doubles with its variants;
    // its characters never take more than the files' bytes, the variants'
    // spellings less than half again.
    table.reserve(expectedMembers(bytes) * 2, bytes + bytes / 2);
    TableSink sink{table};
    if (auto s = parseLexicon("us_silver", *silver, sink); !s) return platform::fail(goldErrorOr(s.error()));
    silver->clear();
    if (auto s = parseLexicon("us_gold", *gold, sink); !s) return platform::fail(s.error());
    return table;
}

// ---- Lookup ----------------------------------------------------------------------

std::string KokoroPhonemizer::resolveEntry(KokoroLexicon::EntryView entry, Tag tag) {
    if (!entry.isPosMap()) return std::string(entry.simple());
    if (tag) {
        if (auto found = entry.find(*tag)) return std::string(*found);
        for (const auto& row : kPosFallbacks) {
            if (row.tag != *tag) continue;
            for (auto fallback : row.fallbacks) {
                if (fallback.empty()) break;
                if (auto found = entry.find(fallback)) return std::string(*found);
            }
        }
    }
    if (auto found = entry.find("DEFAULT")) return std::string(*found);
    return std::string(entry.first().value_or(std::string_view()));
}

std::optional<std::string> KokoroPhonemizer::lookup(std::string_view word, Tag tag) const {
    const std::string lowered = lower(word);
    if (auto it = overrides_.find(lowered); it != overrides_.end()) return it->second;
    if (auto entry = lexicon_.find(word)) return resolveEntry(*entry, tag);
    if (auto entry = lexicon_.find(lowered)) return resolveEntry(*entry, tag);
    if (auto entry = lexicon_.find(capitalisedForm(word))) return resolveEntry(*entry, tag);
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
        auto entry = lexicon_.find(upper(c));
        if (!entry) continue;
        std::string_view name;
        if (!entry->isPosMap()) name = entry->simple();
        else name = entry->find("DEFAULT").value_or(entry->first().value_or(std::string_view()));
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
