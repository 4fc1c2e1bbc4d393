/*
 * Stores spelling-to-pronunciation entries in one open-addressed hash table. A slot array of
 * packed (hash, item number) words indexes an item array, and every spelling and value lives in
 * bump-allocated character blocks that are never freed singly, so the pointers held by items and
 * EntryViews stay put as the table grows. Writers go through set or setVariant, which find or
 * insert an item and then point it at freshly allocated characters; readers go through findItem
 * and view. A posMap value is a run of length-prefixed tag and value pairs that EntryView walks
 * with forEach, and reserve before a large load sizes all three stores at once.
 */
#include "Parlowen/kokoro/KokoroLexiconTable.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <utility>

namespace parlowen {
namespace {

// A posMap is stored as its pairs in tag order: tag length, tag, value
// length, value (lengths as unaligned 32-bit numbers).
std::uint32_t readLength(const char* p) {
    // memcpy is used instead of a cast because the length sits at any byte offset inside a
    // character block, which need not be aligned for a 32-bit read.
    std::uint32_t n;
    std::memcpy(&n, p, sizeof n);
    return n;
}

char* writeLength(char* p, std::size_t n) {
    // The stored length is 32 bits wide, so only the low 32 bits of n are kept.
    const auto length = static_cast<std::uint32_t>(n);
    std::memcpy(p, &length, sizeof length);
    return p + sizeof length;
}

// At most this many items per slot before the index doubles.
constexpr double kMaxLoad = 0.75;

}  // namespace

// ---- Entries ---------------------------------------------------------------------

template <class F>
bool KokoroLexicon::EntryView::forEach(F&& f) const {
    // Each step reads a 4-byte length and takes that many bytes as the tag, then does the same for
    // the value; tag "NN" with value "y" spans 4 + 2 + 4 + 1 = 11 bytes. It returns false as soon
    // as f does and true once the run is used up, and an empty run never calls f.
    const char* p = data_;
    const char* end = data_ + size_;
    while (p < end) {
        const std::uint32_t tagLength = readLength(p);
        const std::string_view tag(p + 4, tagLength);
        p += 4 + tagLength;
        const std::uint32_t valueLength = readLength(p);
        const std::string_view value(p + 4, valueLength);
        p += 4 + valueLength;
        if (!f(tag, value)) return false;
    }
    return true;
}

std::vector<KokoroLexicon::Tagged> KokoroLexicon::EntryView::tagged() const {
    std::vector<Tagged> out;
    // A simple entry has no tags, so its list stays empty.
    if (posMap_)
        forEach([&](std::string_view tag, std::string_view value) {
            out.emplace_back(tag, value);
            return true;
        });
    return out;
}

std::optional<std::string_view> KokoroLexicon::EntryView::find(std::string_view tag) const {
    std::optional<std::string_view> found;
    if (posMap_)
        forEach([&](std::string_view t, std::string_view value) {
            // Tags are compared one by one in stored order, and the first match stops the walk.
            if (t != tag) return true;
            found = value;
            return false;
        });
    return found;
}

std::optional<std::string_view> KokoroLexicon::EntryView::first() const {
    std::optional<std::string_view> found;
    if (posMap_)
        forEach([&](std::string_view, std::string_view value) {
            found = value;
            return false;
        });
    return found;
}

KokoroLexiconEntry KokoroLexicon::EntryView::entry() const {
    // A simple entry is copied out as its pronunciation string; a posMap is rebuilt pair by pair
    // into an owning map.
    if (!posMap_) return KokoroLexiconEntry::simple(std::string(simple()));
    KokoroLexiconEntry::PosMap map;
    forEach([&](std::string_view tag, std::string_view value) {
        map.emplace(std::string(tag), std::string(value));
        return true;
    });
    return KokoroLexiconEntry::posMap(std::move(map));
}

// ---- The table -------------------------------------------------------------------

KokoroLexicon::KokoroLexicon(std::initializer_list<std::pair<std::string_view, KokoroLexiconEntry>> members) {
    // Each member goes through set, so a later member with the same spelling replaces an earlier
    // one.
    for (const auto& [spelling, entry] : members) set(spelling, entry);
}

KokoroLexicon& KokoroLexicon::operator=(KokoroLexicon&& other) noexcept {
    if (this == &other) return *this;
    slots_ = std::move(other.slots_);
    // The moved-from vectors are cleared and the counters zeroed, so other reads as empty and a
    // lookup on it returns at once through the empty-slots check.
    other.slots_.clear();
    slotMask_ = std::exchange(other.slotMask_, 0);
    items_ = std::move(other.items_);
    other.items_.clear();
    itemCount_ = std::exchange(other.itemCount_, 0);
    itemCapacity_ = std::exchange(other.itemCapacity_, 0);
    // Moving the block list moves only the outer vector; each block's characters keep their
    // address, so the pointers in the items carried over remain valid.
    blocks_ = std::move(other.blocks_);
    other.blocks_.clear();
    free_ = std::exchange(other.free_, nullptr);
    freeBytes_ = std::exchange(other.freeBytes_, 0);
    return *this;
}

std::uint32_t KokoroLexicon::hashOf(std::string_view s) {
    // Folds the 64-bit std::hash into 32 bits by xoring its halves, so both halves feed the slot
    // index and the hash kept in the slot.
    const std::uint64_t h = std::hash<std::string_view>{}(s);
    return static_cast<std::uint32_t>(h ^ (h >> 32));
}

KokoroLexicon::Key KokoroLexicon::key(std::string_view spelling) const {
    const std::uint32_t hash = hashOf(spelling);
    // The prefetch is only a hint, and the returned Key is the same with or without it; nothing is
    // prefetched before the index exists.
    if (!slots_.empty()) __builtin_prefetch(&slots_[hash & slotMask_]);
    return {spelling, hash};
}

const KokoroLexicon::Item* KokoroLexicon::findItem(std::string_view spelling) const {
    // The const overload reuses the mutable search, which only reads.
    return const_cast<KokoroLexicon*>(this)->findItem(spelling, hashOf(spelling));
}

KokoroLexicon::Item* KokoroLexicon::findItem(std::string_view spelling, std::uint32_t hash) {
    if (slots_.empty()) return nullptr;
    // Linear probing from the home slot wraps through the mask and ends at an empty slot, which
    // insertItem's load limit keeps in the index.
    for (std::size_t i = hash & slotMask_;; i = (i + 1) & slotMask_) {
        const std::uint64_t slot = slots_[i];
        if (slot == 0) return nullptr;
        // A slot whose stored hash differs is skipped without touching the item array; only equal
        // hashes lead to the length and byte comparison.
        if (static_cast<std::uint32_t>(slot >> 32) != hash) continue;
        // Slots hold the item index + 1, so that 0 can mark an empty slot.
        Item& item = items_[static_cast<std::uint32_t>(slot) - 1];
        // The variant flag shares the length field and is masked off before the lengths are
        // compared.
        if ((item.keyBits & ~kVariantBit) == spelling.size() &&
            std::memcmp(item.key, spelling.data(), spelling.size()) == 0)
            return &item;
    }
}

std::optional<KokoroLexicon::EntryView> KokoroLexicon::find(std::string_view spelling) const {
    if (const Item* item = findItem(spelling)) return view(*item);
    return std::nullopt;
}

KokoroLexiconEntry KokoroLexicon::at(std::string_view spelling) const {
    const Item* item = findItem(spelling);
    if (!item) throw std::out_of_range("no lexicon entry");
    return view(*item).entry();
}

void KokoroLexicon::reserve(std::size_t entries, std::size_t characters) {
    if (entries > itemCapacity_) growItems(entries);
    // Sizes the index for the entries at no more than three quarters full, rounded up to a power
    // of two so the mask works. For example, 4 entries give 4 / 0.75 = 5.33, truncated to 5;
    // adding 1 gives 6, and bit_ceil makes 8.
    const auto slots = std::bit_ceil(static_cast<std::size_t>(static_cast<double>(entries) / kMaxLoad) + 1);
    // The index only grows here; when slots_ is empty, growIndex also builds it for the first
    // time.
    if (slots > slotMask_ + 1 || slots_.empty()) growIndex(slots);
    // A fresh block replaces the current one when the free space is too small, and whatever
    // remained in the old block is left unused.
    if (characters > freeBytes_) {
        blocks_.emplace_back(characters);
        free_ = blocks_.back().data();
        freeBytes_ = characters;
    }
}

char* KokoroLexicon::allocate(std::size_t bytes) {
    if (bytes > freeBytes_) {
        // A load within its reservation never comes here.
        const std::size_t size = std::max<std::size_t>(bytes, 1 << 20);
        blocks_.emplace_back(size);
        free_ = blocks_.back().data();
        freeBytes_ = size;
    }
    // Nothing is freed singly: the characters of a replaced entry stay in their block as long as
    // the table lives.
    char* p = free_;
    free_ += bytes;
    freeBytes_ -= bytes;
    return p;
}

void KokoroLexicon::growItems(std::size_t items) {
    std::vector<Item> grown(items);
    // Item holds two pointers and two integers, so a bytewise copy of the first itemCount_ items
    // carries them over; the rest stay value-initialized.
    if (itemCount_) std::memcpy(grown.data(), items_.data(), itemCount_ * sizeof(Item));
    items_ = std::move(grown);
    itemCapacity_ = items;
}

// Re-places the item numbers by the hashes the slots keep: no key is read.
void KokoroLexicon::growIndex(std::size_t slots) {
    std::vector<std::uint64_t> grown(slots, 0);
    const std::size_t mask = slots - 1;
    if (!slots_.empty())
        for (std::size_t i = 0; i <= slotMask_; ++i) {
            const std::uint64_t slot = slots_[i];
            if (slot == 0) continue;
            // The slot's upper 32 bits are the hash; masking with the new size gives its new home
            // slot, and linear probing finds the first free one from there.
            std::size_t j = (slot >> 32) & mask;
            while (grown[j] != 0) j = (j + 1) & mask;
            grown[j] = slot;
        }
    slots_ = std::move(grown);
    slotMask_ = mask;
}

KokoroLexicon::Item& KokoroLexicon::insertItem(std::string_view spelling, std::uint32_t hash) {
    // Doubles the index, starting at 16, before the item count passes three quarters of the slots:
    // with 16 slots, the 13th item (13 > 12) grows it to 32. Growing first keeps an empty slot for
    // the probe below.
    if (static_cast<double>(itemCount_ + 1) > static_cast<double>(slotMask_ + 1) * kMaxLoad || slots_.empty())
        growIndex(std::max<std::size_t>(16, (slotMask_ + 1) * 2));
    // Items double too, starting at 16; reserve(4, …) leaves room for 4, so the fifth insert grows
    // the array to 16.
    if (itemCount_ == itemCapacity_) growItems(std::max<std::size_t>(16, itemCapacity_ * 2));
    std::size_t i = hash & slotMask_;
    while (slots_[i] != 0) i = (i + 1) & slotMask_;
    // Packs the hash into the high half and item number + 1 into the low half; itemCount_ is still
    // the new item's index here, before the increment.
    slots_[i] = (static_cast<std::uint64_t>(hash) << 32) | (itemCount_ + 1);
    Item& item = items_[itemCount_++];
    char* key = allocate(spelling.size());
    // memcpy is skipped for empty input because allocate(0) hands back free_ as it is, which is
    // null before any block exists.
    if (!spelling.empty()) std::memcpy(key, spelling.data(), spelling.size());
    item.key = key;
    item.keyBits = static_cast<std::uint32_t>(spelling.size());
    return item;
}

KokoroLexicon::EntryView KokoroLexicon::set(Key key, std::string_view phonemes) {
    const auto [spelling, hash] = key;
    // Replacing an entry points the item at new characters, while the old value's bytes stay where
    // they were, so a view taken earlier still reads the old pronunciation.
    Item* item = findItem(spelling, hash);
    if (!item) item = &insertItem(spelling, hash);
    // Clearing the flag turns a variant into an entry of its own, which a later setVariant then
    // leaves alone.
    item->keyBits &= ~kVariantBit;
    char* value = allocate(phonemes.size());
    if (!phonemes.empty()) std::memcpy(value, phonemes.data(), phonemes.size());
    item->value = value;
    item->valueBits = static_cast<std::uint32_t>(phonemes.size());
    return view(*item);
}

KokoroLexicon::EntryView KokoroLexicon::set(Key key, std::span<const Tagged> tagged) {
    std::size_t bytes = 0;
    // Each pair needs eight bytes of lengths plus its characters, so {NN, y} and {VB, z} need 11 +
    // 11 = 22 bytes.
    for (const auto& [tag, value] : tagged) bytes += 8 + tag.size() + value.size();
    char* start = allocate(bytes);
    char* p = start;
    for (const auto& [tag, value] : tagged) {
        p = writeLength(p, tag.size());
        if (!tag.empty()) std::memcpy(p, tag.data(), tag.size());
        p = writeLength(p + tag.size(), value.size());
        if (!value.empty()) std::memcpy(p, value.data(), value.size());
        p += value.size();
    }
    const auto [spelling, hash] = key;
    Item* item = findItem(spelling, hash);
    if (!item) item = &insertItem(spelling, hash);
    item->keyBits &= ~kVariantBit;
    item->value = start;
    // The top bit of valueBits marks the value as packed pairs, and view splits it back into size
    // and flag.
    item->valueBits = static_cast<std::uint32_t>(bytes) | kPosMapBit;
    return view(*item);
}

KokoroLexicon::EntryView KokoroLexicon::set(std::string_view spelling, const KokoroLexiconEntry& entry) {
    if (const auto* simple = entry.simpleValue()) return set(key(spelling), std::string_view(*simple));
    std::vector<Tagged> tagged;
    // std::map iterates in tag order with unique tags, which is what the span overload expects.
    for (const auto& [tag, value] : *entry.posMapValue()) tagged.emplace_back(tag, value);
    return set(key(spelling), std::span<const Tagged>(tagged));
}

void KokoroLexicon::setVariant(Key key, EntryView entry) {
    const auto [spelling, hash] = key;
    Item* item = findItem(spelling, hash);
    // An entry of its own stays untouched; an existing variant falls through and is repointed at
    // the new entry.
    if (item && !(item->keyBits & kVariantBit)) return;
    if (!item) {
        item = &insertItem(spelling, hash);
        item->keyBits |= kVariantBit;
    }
    // The variant shares the stored characters instead of copying them, so it keeps reading those
    // bytes even if the source spelling is later set again.
    item->value = entry.data_;
    item->valueBits = entry.size_ | (entry.posMap_ ? kPosMapBit : 0);
}

}  // namespace parlowen
