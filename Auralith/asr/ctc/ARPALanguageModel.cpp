#include "Auralith/asr/ctc/ARPALanguageModel.h"

#include <fcntl.h>
#include <locale.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <algorithm>

#include <fmt/format.h>

#include "Auralith/foundation/AppLogger.h"
#include "platform/text/Unicode.h"
#include "platform/values/HugePageArray.h"

namespace auralith {

namespace fs = std::filesystem;

platform::Error ARPAError::makeCannotOpen(std::string path) {
    return platform::Error::make(kDomain, cannotOpen, "cannotOpen", "Cannot open ARPA file: " + path);
}

namespace {

const AppLogger& arpaLogger() {
    static const AppLogger instance("ARPALanguageModel");
    return instance;
}

bool isAscii(std::string_view bytes) {
    std::uint64_t seen = 0;
    std::size_t i = 0;
    for (; i + 8 <= bytes.size(); i += 8) {
        std::uint64_t eight;
        std::memcpy(&eight, bytes.data() + i, 8);
        seen |= eight;
    }
    for (; i < bytes.size(); ++i) seen |= static_cast<unsigned char>(bytes[i]);
    return (seen & 0x8080808080808080ULL) == 0;
}

bool isAsciiSpaceOrBreak(char c) { return c == ' ' || c == '\t' || (c >= '\n' && c <= '\r'); }

// Trimmed of white space and line breaks; pure-ASCII ends take the quick way.
std::string_view trimmed(std::string_view line) {
    while (!line.empty() && !(static_cast<unsigned char>(line.front()) & 0x80) && isAsciiSpaceOrBreak(line.front()))
        line.remove_prefix(1);
    while (!line.empty() && !(static_cast<unsigned char>(line.back()) & 0x80) && isAsciiSpaceOrBreak(line.back()))
        line.remove_suffix(1);
    if (line.empty() || ((static_cast<unsigned char>(line.front()) & 0x80) == 0 &&
                         (static_cast<unsigned char>(line.back()) & 0x80) == 0))
        return line;
    return platform::text::trimmedView(line);
}

locale_t cLocale() {
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

// The usual form of an ARPA number, "-d.dddd": when the digits' value and the
// count of decimals are small enough that both it and the power of ten are
// exact floats, their quotient is one correctly rounded division, the very
// value from_chars gives. Nothing for any other form.
std::optional<float> shortDecimal(std::string_view field) {
    static constexpr float kPowersOfTen[] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f, 1e6f, 1e7f, 1e8f, 1e9f};
    const char* p = field.data();
    const char* const end = p + field.size();
    const bool negative = p != end && *p == '-';
    if (negative) ++p;
    std::uint32_t digits = 0;
    int count = 0, wholeDigits = 0, decimals = 0;
    bool point = false;
    for (; p != end; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c - '0' < 10u) {
            if (++count > 9) return std::nullopt;
            digits = digits * 10 + (c - '0');
            (point ? decimals : wholeDigits) += 1;
        } else if (c == '.' && !point) {
            point = true;
        } else {
            return std::nullopt;
        }
    }
    if (wholeDigits == 0 || (point && decimals == 0) || digits > (1u << 24)) return std::nullopt;
    const float value = static_cast<float>(digits) / kPowersOfTen[decimals];
    return negative ? -value : value;
}

}  // namespace

// A number field as the C library reads it in the C locale, over the whole
// field: an empty field or one that starts with white space is no number.
std::optional<float> arpaNumber(std::string_view field) {
    if (field.empty() || isAsciiSpaceOrBreak(field.front())) return std::nullopt;
    if (const auto quick = shortDecimal(field)) return quick;
    float value = 0;
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (ec == std::errc() && end == field.data() + field.size()) return value;
    // The forms from_chars leaves to the C library: a leading "+", hexadecimal
    // digits, values beyond the float range.
    char small[64];
    std::string large;
    const char* text = nullptr;
    if (field.size() < sizeof small) {
        std::memcpy(small, field.data(), field.size());
        small[field.size()] = '\0';
        text = small;
    } else {
        large.assign(field);
        text = large.c_str();
    }
    char* stop = nullptr;
    const float parsed = strtof_l(text, &stop, cLocale());
    if (stop != text + field.size()) return std::nullopt;
    return parsed;
}

// ---- Line reader

std::unique_ptr<ARPALineReader> ARPALineReader::open(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    return std::unique_ptr<ARPALineReader>(new ARPALineReader(fd));
}

ARPALineReader::~ARPALineReader() {
    if (fd_ >= 0) (void)::close(fd_);
}

ARPALineReader::Status ARPALineReader::readLine(std::string_view& line) {
    line = {};
    std::size_t scanned = start_;
    for (;;) {
        char* data = buffer_.get();
        const void* feed = scanned < size_ ? std::memchr(data + scanned, '\n', size_ - scanned) : nullptr;
        std::string_view raw;
        if (feed) {
            const auto at = static_cast<std::size_t>(static_cast<const char*>(feed) - data);
            raw = std::string_view(data + start_, at - start_);
            start_ = at + 1;
        } else if (!eof_) {
            // Keep the partial line at the front, then append the next chunk.
            const std::size_t kept = size_ - start_;
            if (kept + chunkSize > capacity_) {
                const std::size_t capacity = std::max(capacity_ * 2, kept + chunkSize);
                auto bigger = std::make_unique_for_overwrite<char[]>(capacity);
                if (kept) std::memcpy(bigger.get(), data + start_, kept);
                buffer_ = std::move(bigger);
                capacity_ = capacity;
            } else if (start_ > 0 && kept) {
                std::memmove(data, data + start_, kept);
            }
            start_ = 0;
            size_ = kept;
            scanned = kept;
            ssize_t got = 0;
            do {
                got = ::read(fd_, buffer_.get() + kept, chunkSize);
            } while (got < 0 && errno == EINTR);
            if (got > 0) size_ += static_cast<std::size_t>(got);
            else eof_ = true;
            continue;
        } else if (start_ < size_) {
            raw = std::string_view(data + start_, size_ - start_);
            start_ = size_;
        } else {
            return Status::end;
        }
        if (!isAscii(raw) && !platform::text::isValidUtf8(raw)) return Status::invalidUtf8;
        line = trimmed(raw);
        return Status::line;
    }
}

// ---- Model storage

namespace {

std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
}

// The smallest power of two of at least 1024 slots that holds `count` entries
// at a load of at most three quarters.
std::size_t slotsFor(std::size_t count) {
    std::size_t size = 1024;
    while (size * 3 < count * 4) size *= 2;
    return size;
}

// Bigrams keyed by the pair of word ids: entries in fixed-size blocks (never
// moved), found through an open-addressed table whose slots hold the upper
// half of the key's hash beside the entry's index + 1 (0 is an empty slot,
// so the kernel's zero pages need no fill), so a probe touches an entry
// only when the hashes agree.
class BigramTable {
public:
    BigramTable() = default;
    BigramTable(BigramTable&&) noexcept = default;
    BigramTable& operator=(BigramTable&&) noexcept = default;
    BigramTable(const BigramTable& other) : slots_(other.slots_.size()), live_(other.live_) {
        if (!slots_.empty()) std::memcpy(slots_.data(), other.slots_.data(), slots_.size() * sizeof(std::uint64_t));
        for (std::size_t n = 0; n < other.count_; ++n) append(other.at(n));
    }

    std::size_t size() const { return live_; }

    const ARPALanguageModel::Entry* find(std::uint64_t key) const {
        if (slots_.empty()) return nullptr;
        const std::uint64_t h = mix(key);
        const std::uint64_t tag = h & kTagMask;
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = h & mask;; i = (i + 1) & mask) {
            const std::uint64_t slot = slots_[i];
            if (slot == kEmpty) return nullptr;
            if ((slot & kTagMask) == tag) {
                const Item& item = at((slot & kIndexMask) - 1);
                if (item.key == key) return &item.entry;
            }
        }
    }

    void set(std::uint64_t key, ARPALanguageModel::Entry entry) {
        if ((live_ + 1) * 4 > slots_.size() * 3) rehash(slotsFor(live_ + 1));
        const std::uint64_t h = mix(key);
        const std::uint64_t tag = h & kTagMask;
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = h & mask;; i = (i + 1) & mask) {
            std::uint64_t& slot = slots_[i];
            if (slot == kEmpty) {
                slot = tag | (count_ + 1);
                append({key, entry});
                ++live_;
                return;
            }
            if ((slot & kTagMask) == tag) {
                Item& item = at((slot & kIndexMask) - 1);
                if (item.key == key) {
                    item.entry = entry;
                    return;
                }
            }
        }
    }

    // Reading a file: entries are appended in file order without a lookup,
    // and indexed once at the end (sequential writes, then one pass whose
    // table accesses are fetched ahead), the later of two equal pairs winning.
    void appendUnindexed(std::uint64_t key, ARPALanguageModel::Entry entry) { append({key, entry}); }
    void reserve(std::size_t count) {
        first_.reserve(std::min(count, kBlockItems));
        if (count > kBlockItems) blocks_.reserve((count - kBlockItems) / kBlockItems + 1);
    }
    void buildIndex() { rehash(slotsFor(count_)); }

private:
    struct Item {
        std::uint64_t key;
        ARPALanguageModel::Entry entry;
    };
    static constexpr std::uint64_t kEmpty = 0;
    static constexpr std::uint64_t kIndexMask = 0xFFFFFFFFULL;
    static constexpr std::uint64_t kTagMask = ~kIndexMask;
    static constexpr std::size_t kBlockItems = platform::HugePageArray<Item>::hugePageBytes / sizeof(Item);
    static constexpr std::size_t kAhead = 16;

    Item& at(std::uint64_t index) {
        return index < kBlockItems ? first_[index] : blocks_[(index - kBlockItems) / kBlockItems][index % kBlockItems];
    }
    const Item& at(std::uint64_t index) const {
        return index < kBlockItems ? first_[index] : blocks_[(index - kBlockItems) / kBlockItems][index % kBlockItems];
    }

    // The first block is a vector that grows with the model, so a small model stays small.
    void append(Item item) {
        if (count_ < kBlockItems) {
            first_.push_back(item);
        } else {
            const std::size_t offset = count_ - kBlockItems;
            if (offset % kBlockItems == 0) blocks_.emplace_back(kBlockItems);
            blocks_.back()[offset % kBlockItems] = item;
        }
        ++count_;
    }

    // Indexes every stored entry in a table of `size` slots; an entry whose
    // pair is already indexed takes its place (entries are in order of arrival).
    void rehash(std::size_t size) {
        platform::HugePageArray<std::uint64_t> slots(size);
        const std::size_t mask = size - 1;
        live_ = 0;
        for (std::size_t n = 0; n < count_; ++n) {
            if (n + kAhead < count_) __builtin_prefetch(&slots[mix(at(n + kAhead).key) & mask], 1);
            const std::uint64_t key = at(n).key;
            const std::uint64_t h = mix(key);
            const std::uint64_t tag = h & kTagMask;
            for (std::size_t i = h & mask;; i = (i + 1) & mask) {
                if (slots[i] == kEmpty) {
                    slots[i] = tag | (n + 1);
                    ++live_;
                    break;
                }
                if ((slots[i] & kTagMask) == tag && at((slots[i] & kIndexMask) - 1).key == key) {
                    slots[i] = tag | (n + 1);
                    break;
                }
            }
        }
        slots_ = std::move(slots);
    }

    std::vector<Item> first_;
    std::vector<platform::HugePageArray<Item>> blocks_;
    platform::HugePageArray<std::uint64_t> slots_;
    std::size_t count_ = 0;  // entries stored, replaced ones included
    std::size_t live_ = 0;   // distinct pairs
};

std::uint64_t pairKey(std::uint32_t first, std::uint32_t second) {
    return (static_cast<std::uint64_t>(first) << 32) | second;
}

}  // namespace

struct ARPALanguageModel::Impl {
    // Word texts live in fixed blocks, so the views in `words` stay valid.
    std::vector<std::unique_ptr<char[]>> textBlocks;
    std::size_t blockUsed = 0;
    static constexpr std::size_t kTextBlock = 1 << 16;
    std::vector<std::unique_ptr<char[]>> largeTexts;  // words longer than a block
    std::vector<std::string_view> words;              // by id

    // Word ids in an open-addressed table whose 32-byte slots carry the
    // word's first bytes, so finding a word of up to 20 bytes reads one slot
    // and nothing else.
    struct WordSlot {
        std::uint32_t tag;     // upper half of the word's hash
        std::uint32_t idPlus;  // id + 1; 0 when empty
        std::uint32_t size;
        char head[20];
    };
    static_assert(sizeof(WordSlot) == 32);
    static constexpr std::size_t kHead = sizeof(WordSlot::head);
    platform::HugePageArray<WordSlot> wordSlots = platform::HugePageArray<WordSlot>(1024);

    std::vector<Entry> unigrams;           // by id
    std::vector<std::uint8_t> hasUnigram;  // by id
    std::size_t unigramCount = 0;
    BigramTable bigrams;

    static std::uint64_t hashOf(std::string_view word) {
        std::uint64_t h = 0xcbf29ce484222325ULL;
        std::size_t i = 0;
        for (; i + 8 <= word.size(); i += 8) {
            std::uint64_t chunk;
            std::memcpy(&chunk, word.data() + i, 8);
            h = (h ^ chunk) * 0x100000001b3ULL;
            h ^= h >> 29;
        }
        for (; i < word.size(); ++i) h = (h ^ static_cast<unsigned char>(word[i])) * 0x100000001b3ULL;
        return mix(h ^ word.size());
    }

    bool holds(const WordSlot& slot, std::uint32_t tag, std::string_view word) const {
        if (slot.tag != tag || slot.size != word.size()) return false;
        if (std::memcmp(slot.head, word.data(), std::min(word.size(), kHead)) != 0) return false;
        return word.size() <= kHead ||
               std::memcmp(words[slot.idPlus - 1].data() + kHead, word.data() + kHead, word.size() - kHead) == 0;
    }

    // The slot of `word`: where its id is, or the empty slot it would take.
    std::size_t slotOf(std::string_view word, std::uint64_t h) const {
        const auto tag = static_cast<std::uint32_t>(h >> 32);
        const std::size_t mask = wordSlots.size() - 1;
        for (std::size_t i = h & mask;; i = (i + 1) & mask) {
            const WordSlot& slot = wordSlots[i];
            if (slot.idPlus == 0 || holds(slot, tag, word)) return i;
        }
    }

    void prefetchWord(std::uint64_t h) const { __builtin_prefetch(&wordSlots[h & (wordSlots.size() - 1)]); }

    void reserveWords(std::size_t count) {
        if (slotsFor(count) > wordSlots.size()) rehashWords(slotsFor(count));
        words.reserve(count);
        unigrams.reserve(count);
        hasUnigram.reserve(count);
    }

    // Gives back what an overstated reservation left unused.
    void shrinkWordsToFit() {
        if (slotsFor(words.size()) >= wordSlots.size()) return;
        rehashWords(slotsFor(words.size()));
        words.shrink_to_fit();
        unigrams.shrink_to_fit();
        hasUnigram.shrink_to_fit();
    }

    void rehashWords(std::size_t size) {
        platform::HugePageArray<WordSlot> slots(size);
        const std::size_t mask = size - 1;
        for (std::size_t n = 0; n < wordSlots.size(); ++n) {
            const WordSlot& slot = wordSlots[n];
            if (slot.idPlus == 0) continue;
            std::size_t i = hashOf(words[slot.idPlus - 1]) & mask;
            while (slots[i].idPlus != 0) i = (i + 1) & mask;
            slots[i] = slot;
        }
        wordSlots = std::move(slots);
    }

    std::string_view store(std::string_view text) {
        if (text.size() > kTextBlock) {
            auto& own = largeTexts.emplace_back(std::make_unique_for_overwrite<char[]>(text.size()));
            std::memcpy(own.get(), text.data(), text.size());
            return {own.get(), text.size()};
        }
        if (textBlocks.empty() || blockUsed + text.size() > kTextBlock) {
            textBlocks.push_back(std::make_unique_for_overwrite<char[]>(kTextBlock));
            blockUsed = 0;
        }
        char* at = textBlocks.back().get() + blockUsed;
        if (!text.empty()) std::memcpy(at, text.data(), text.size());
        blockUsed += text.size();
        return {at, text.size()};
    }

    std::uint32_t intern(std::string_view word) { return intern(word, hashOf(word)); }
    // `h` is hashOf(word).
    std::uint32_t intern(std::string_view word, std::uint64_t h) {
        if ((words.size() + 1) * 4 > wordSlots.size() * 3) rehashWords(wordSlots.size() * 2);
        const std::size_t at = slotOf(word, h);
        WordSlot& slot = wordSlots[at];
        if (slot.idPlus != 0) return slot.idPlus - 1;
        const auto id = static_cast<std::uint32_t>(words.size());
        slot.tag = static_cast<std::uint32_t>(h >> 32);
        slot.idPlus = id + 1;
        slot.size = static_cast<std::uint32_t>(word.size());
        std::memcpy(slot.head, word.data(), std::min(word.size(), kHead));
        words.push_back(store(word));
        unigrams.push_back({});
        hasUnigram.push_back(0);
        return id;
    }

    std::uint32_t find(std::string_view word) const {
        const WordSlot& slot = wordSlots[slotOf(word, hashOf(word))];
        return slot.idPlus == 0 ? noWord : slot.idPlus - 1;
    }

    void setUnigram(std::uint32_t id, Entry entry) {
        unigramCount += hasUnigram[id] ? 0 : 1;
        hasUnigram[id] = 1;
        unigrams[id] = entry;
    }

    const Entry* unigramOf(std::uint32_t id) const {
        return id < hasUnigram.size() && hasUnigram[id] ? &unigrams[id] : nullptr;
    }
};

ARPALanguageModel::ARPALanguageModel() : impl_(std::make_unique<Impl>()) {}
ARPALanguageModel::~ARPALanguageModel() = default;
ARPALanguageModel::ARPALanguageModel(ARPALanguageModel&&) noexcept = default;
ARPALanguageModel& ARPALanguageModel::operator=(ARPALanguageModel&&) noexcept = default;

ARPALanguageModel::ARPALanguageModel(const ARPALanguageModel& other) : impl_(std::make_unique<Impl>()) {
    // Interning in id order gives every word its old id, so the tables copy as they are.
    for (const std::string_view word : other.impl_->words) impl_->intern(word);
    impl_->unigrams = other.impl_->unigrams;
    impl_->hasUnigram = other.impl_->hasUnigram;
    impl_->unigramCount = other.impl_->unigramCount;
    impl_->bigrams = BigramTable(other.impl_->bigrams);
}

ARPALanguageModel& ARPALanguageModel::operator=(const ARPALanguageModel& other) {
    if (this != &other) *this = ARPALanguageModel(other);
    return *this;
}

float ARPALanguageModel::ln10() {
    static const float value = std::log(10.0f);
    return value;
}

std::optional<ARPALanguageModel::Entry> ARPALanguageModel::unigram(std::string_view word) const {
    const Entry* e = impl_->unigramOf(impl_->find(word));
    return e ? std::optional(*e) : std::nullopt;
}

std::optional<ARPALanguageModel::Entry> ARPALanguageModel::bigram(std::string_view first,
                                                                  std::string_view second) const {
    const std::uint32_t a = impl_->find(first), b = impl_->find(second);
    if (a == noWord || b == noWord) return std::nullopt;
    const Entry* e = impl_->bigrams.find(pairKey(a, b));
    return e ? std::optional(*e) : std::nullopt;
}

std::size_t ARPALanguageModel::unigramCount() const { return impl_->unigramCount; }
std::size_t ARPALanguageModel::bigramCount() const { return impl_->bigrams.size(); }

void ARPALanguageModel::setUnigram(std::string_view word, Entry entry) { impl_->setUnigram(impl_->intern(word), entry); }

void ARPALanguageModel::setBigram(std::string_view first, std::string_view second, Entry entry) {
    const std::uint32_t a = impl_->intern(first);
    const std::uint32_t b = impl_->intern(second);
    impl_->bigrams.set(pairKey(a, b), entry);
}

std::uint32_t ARPALanguageModel::wordId(std::string_view word) const { return impl_->find(word); }

float ARPALanguageModel::score(std::uint32_t word, std::uint32_t previous) const {
    if (previous != noWord && word != noWord)
        if (const Entry* pair = impl_->bigrams.find(pairKey(previous, word))) return pair->logProb;
    const Entry* history = previous == noWord ? nullptr : impl_->unigramOf(previous);
    const Entry* unigram = word == noWord ? nullptr : impl_->unigramOf(word);
    return (history ? history->backoff : 0.0f) + (unigram ? unigram->logProb : unknownWordLogProb);
}

float ARPALanguageModel::score(std::string_view word, std::optional<std::string_view> previous) const {
    return score(impl_->find(word), previous ? impl_->find(*previous) : noWord);
}

// ---- Reading a file

namespace {

// "ngram 1=<count>" and "ngram 2=<count>" size the tables once, so nothing
// grows while the entries are read. A count is only a hint: one beyond what a
// file of this size can hold (a line takes at least four or six bytes) is
// capped, and a table grows as usual past an understated one.
template <class Impl>
void reserveFromHeader(Impl& m, std::string_view line, std::uintmax_t fileBytes) {
    line.remove_prefix(6);
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) return;
    unsigned order = 0;
    std::uint64_t count = 0;
    const std::string_view orderText = line.substr(0, equals), countText = line.substr(equals + 1);
    const auto orderRead = std::from_chars(orderText.data(), orderText.data() + orderText.size(), order);
    const auto countRead = std::from_chars(countText.data(), countText.data() + countText.size(), count);
    if (orderRead.ec != std::errc() || orderRead.ptr != orderText.data() + orderText.size() ||
        countRead.ec != std::errc() || countRead.ptr != countText.data() + countText.size())
        return;
    if (order == 1) m.reserveWords(static_cast<std::size_t>(std::min<std::uint64_t>(count, fileBytes / 4)));
    else if (order == 2) m.bigrams.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, fileBytes / 6)));
}

// Bigram lines wait a few lines while their words' slots are fetched ahead,
// so looking the words up overlaps the parsing of the next lines instead of
// waiting on memory. The words are copied, as the lines' buffer moves on.
class PendingBigrams {
public:
    template <class Impl>
    void add(Impl& m, std::string_view first, std::string_view second, ARPALanguageModel::Entry entry) {
        if (count_ == kAhead) store(m);
        Pair& pair = pairs_[(first_ + count_++) % kAhead];
        pair.firstHash = Impl::hashOf(first);
        pair.secondHash = Impl::hashOf(second);
        m.prefetchWord(pair.firstHash);
        m.prefetchWord(pair.secondHash);
        pair.first.assign(first);
        pair.second.assign(second);
        pair.entry = entry;
    }

    // Stores every waiting pair, in file order.
    template <class Impl>
    void finish(Impl& m) {
        while (count_ > 0) store(m);
    }

private:
    static constexpr std::size_t kAhead = 16;
    struct Pair {
        std::uint64_t firstHash = 0, secondHash = 0;
        std::string first, second;
        ARPALanguageModel::Entry entry;
    };

    // Interns the oldest pair's words and stores it.
    template <class Impl>
    void store(Impl& m) {
        const Pair& p = pairs_[first_];
        const std::uint32_t a = m.intern(p.first, p.firstHash);
        const std::uint32_t b = m.intern(p.second, p.secondHash);
        m.bigrams.appendUnindexed(pairKey(a, b), p.entry);
        first_ = (first_ + 1) % kAhead;
        --count_;
    }

    Pair pairs_[kAhead];
    std::size_t first_ = 0;
    std::size_t count_ = 0;
};

}  // namespace

platform::Result<ARPALanguageModel> ARPALanguageModel::load(const fs::path& path) {
    auto reader = ARPALineReader::open(path);
    if (!reader) return platform::fail(ARPAError::makeCannotOpen(path.string()));
    const float ln10 = ARPALanguageModel::ln10();
    std::error_code sizeError;
    std::uintmax_t fileBytes = fs::file_size(path, sizeError);
    if (sizeError) fileBytes = 0;
    ARPALanguageModel model;
    Impl& m = *model.impl_;
    enum class Section { other, unigrams, bigrams };
    Section section = Section::other;
    PendingBigrams pending;
    std::string_view fields[5];
    std::string_view line;
    std::size_t lineNumber = 0;
    for (;;) {
        const auto status = reader->readLine(line);
        if (status == ARPALineReader::Status::end) break;
        ++lineNumber;
        if (status == ARPALineReader::Status::invalidUtf8) {
            // Reading on keeps the rest of the model; stopping here would
            // return a truncated model without a word.
            arpaLogger().warning(fmt::format("Skipping ARPA line {}: not valid UTF-8", lineNumber));
            continue;
        }
        if (line.empty() || line.starts_with("\\data\\")) continue;
        if (line == "\\end\\") break;
        if (line.front() == '\\') {
            pending.finish(m);
            section = line == "\\1-grams:" ? Section::unigrams
                      : line == "\\2-grams:" ? Section::bigrams
                                             : Section::other;
            continue;
        }
        if (line.starts_with("ngram ")) {
            reserveFromHeader(m, line, fileBytes);
            continue;
        }

        // Fields between tabs (short: a plain scan beats a search call per
        // field); only the first four are ever read.
        std::size_t count = 0;
        const char* from = line.data();
        const char* const end = from + line.size();
        for (const char* at = from; at != end; ++at) {
            if (*at != '\t') continue;
            if (count < 5) fields[count] = std::string_view(from, static_cast<std::size_t>(at - from));
            ++count;
            from = at + 1;
        }
        if (count < 5) fields[count] = std::string_view(from, static_cast<std::size_t>(end - from));
        ++count;
        const auto logProb = arpaNumber(fields[0]);
        if (!logProb) {
            arpaLogger().warning("Skipping malformed ARPA line: " + std::string(line));
            continue;
        }
        if (section == Section::unigrams && count >= 2) {
            const float backoff = count >= 3 ? arpaNumber(fields[2]).value_or(0.0f) : 0.0f;
            m.setUnigram(m.intern(fields[1]), {*logProb * ln10, backoff * ln10});
        } else if (section == Section::bigrams && count >= 3) {
            const float backoff = count >= 4 ? arpaNumber(fields[3]).value_or(0.0f) : 0.0f;
            pending.add(m, fields[1], fields[2], {*logProb * ln10, backoff * ln10});
        }
    }
    pending.finish(m);
    m.bigrams.buildIndex();
    m.shrinkWordsToFit();
    return model;
}

}  // namespace auralith
