#pragma once

// The Kokoro phonemizer's lexicon as one table: spellings and their entries
// in blocks of characters, with items in one array and an open-addressed
// index of item numbers. A full lexicon has hundreds of thousands of entries;
// built this way it takes a few large allocations instead of one or more per
// entry, and a lookup touches one index slot and one item.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>


namespace parlowen {

// A lexicon value: one pronunciation, or one per part-of-speech tag with
// "DEFAULT" for the rest.
class KokoroLexiconEntry {
public:
    using PosMap = std::map<std::string, std::string, std::less<>>;

    static KokoroLexiconEntry simple(std::string phonemes) { return KokoroLexiconEntry(std::move(phonemes)); }
    static KokoroLexiconEntry posMap(PosMap map) { return KokoroLexiconEntry(std::move(map)); }

    const std::string* simpleValue() const { return std::get_if<std::string>(&value_); }
    const PosMap* posMapValue() const { return std::get_if<PosMap>(&value_); }

    friend bool operator==(const KokoroLexiconEntry&, const KokoroLexiconEntry&) = default;

private:
    explicit KokoroLexiconEntry(std::variant<std::string, PosMap> value) : value_(std::move(value)) {}
    std::variant<std::string, PosMap> value_;
};

class KokoroLexicon {
public:
    using Tagged = std::pair<std::string_view, std::string_view>;

    // An entry where the table keeps it; valid while the table lives and is
    // not changed.
    class EntryView {
    public:
        bool isPosMap() const { return posMap_; }
        // The pronunciation of a simple entry.
        std::string_view simple() const { return {data_, size_}; }
        // A posMap's pronunciations in the order of their tags.
        std::vector<Tagged> tagged() const;
        std::optional<std::string_view> find(std::string_view tag) const;
        // The first pronunciation in the order of the tags.
        std::optional<std::string_view> first() const;
        KokoroLexiconEntry entry() const;

    private:
        friend class KokoroLexicon;
        EntryView(const char* data, std::uint32_t size, bool posMap) : data_(data), size_(size), posMap_(posMap) {}
        template <class F>
        bool forEach(F&& f) const;
        const char* data_;
        std::uint32_t size_;
        bool posMap_;
    };

    KokoroLexicon() = default;
    KokoroLexicon(std::initializer_list<std::pair<std::string_view, KokoroLexiconEntry>> members);
    KokoroLexicon(KokoroLexicon&& other) noexcept { *this = std::move(other); }
    // Leaves `other` empty.
    KokoroLexicon& operator=(KokoroLexicon&& other) noexcept;
    KokoroLexicon(const KokoroLexicon&) = delete;
    KokoroLexicon& operator=(const KokoroLexicon&) = delete;

    std::size_t size() const { return itemCount_; }
    bool empty() const { return itemCount_ == 0; }
    bool contains(std::string_view spelling) const { return findItem(spelling) != nullptr; }
    std::optional<EntryView> find(std::string_view spelling) const;
    // An owning copy of the entry; throws std::out_of_range when absent.
    KokoroLexiconEntry at(std::string_view spelling) const;

    // ---- Building ----

    // A spelling with its hash, whose index slot is already on its way to
    // the cache: a reader that knows the spelling before its entry asks for
    // it early, and the memory latency of the lookup overlaps the parse.
    struct Key {
        std::string_view spelling;
        std::uint32_t hash;
    };
    Key key(std::string_view spelling) const;

    // Sizes the table for about `entries` entries and `characters` bytes of
    // spellings and pronunciations, so that a load of that size never grows it.
    void reserve(std::size_t entries, std::size_t characters);
    // Sets the entry of `spelling`, replacing an entry of the same spelling.
    // Returns the stored entry.
    EntryView set(Key key, std::string_view phonemes);
    // `tagged` sorted by tag, each tag once.
    EntryView set(Key key, std::span<const Tagged> tagged);
    EntryView set(std::string_view spelling, std::string_view phonemes) { return set(key(spelling), phonemes); }
    EntryView set(std::string_view spelling, const KokoroLexiconEntry& entry);
    // Adds `spelling` for an entry already stored (sharing its characters),
    // unless the table holds `spelling` as an entry of its own: a variant
    // never replaces such an entry, while a later `set` replaces a variant.
    void setVariant(Key key, EntryView entry);
    void setVariant(std::string_view spelling, EntryView entry) { setVariant(key(spelling), entry); }

    // Calls f(spelling, entry) for every entry that is no variant, in the
    // order they were first set.
    template <class F>
    void forEachOwnEntry(F&& f) const {
        const std::size_t count = itemCount_;
        for (std::size_t i = 0; i < count; ++i) {
            const Item& item = items_[i];
            if (item.keyBits & kVariantBit) continue;
            f(std::string_view(item.key, item.keyBits & ~kVariantBit), view(item));
        }
    }

private:
    struct Item {
        const char* key;
        const char* value;
        std::uint32_t keyBits;    // length, and whether the item is a variant
        std::uint32_t valueBits;  // length, and whether the value is a posMap
    };
    static constexpr std::uint32_t kVariantBit = 0x8000'0000u;
    static constexpr std::uint32_t kPosMapBit = 0x8000'0000u;

    static EntryView view(const Item& item) {
        return EntryView(item.value, item.valueBits & ~kPosMapBit, (item.valueBits & kPosMapBit) != 0);
    }
    static std::uint32_t hashOf(std::string_view s);
    const Item* findItem(std::string_view spelling) const;
    Item* findItem(std::string_view spelling, std::uint32_t hash);
    Item& insertItem(std::string_view spelling, std::uint32_t hash);
    char* allocate(std::size_t bytes);
    void growIndex(std::size_t slots);
    void growItems(std::size_t items);

    std::vector<std::uint64_t> slots_;  // (hash << 32) | item number + 1; 0 is empty
    std::size_t slotMask_ = 0;
    std::vector<Item> items_;
    std::size_t itemCount_ = 0;
    std::size_t itemCapacity_ = 0;
    std::vector<std::vector<char>> blocks_;
    char* free_ = nullptr;
    std::size_t freeBytes_ = 0;
};

}  // namespace parlowen
