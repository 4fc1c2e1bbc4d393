/*
 * Loads a bigram language model from an ARPA text file and scores word pairs with backoff, storing
 * log probabilities in natural-log units. ARPALineReader reads the file in chunks and hands out
 * trimmed lines as views into its own buffer, and load consumes each one before asking for the
 * next. load walks the lines section by section, interning each word to a dense 32-bit id in
 * first-seen order. Unigrams sit in vectors indexed by id, and bigrams in an open-addressed table
 * keyed by the id pair. Copying rebuilds the interned text, so a copy's views point into its own
 * storage.
 */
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
#include <unordered_map>

#include <fmt/format.h>

#include "Auralith/foundation/AppLogger.h"
#include "platform/text/Unicode.h"

namespace auralith {

namespace fs = std::filesystem;

// Carries the path in the message; the error code is ARPAError::cannotOpen in kDomain.
platform::Error ARPAError::makeCannotOpen(std::string path) {
    return platform::Error::make(kDomain, cannotOpen, "cannotOpen", "Cannot open ARPA file: " + path);
}

namespace {

// A function-local static, built once on first use.
const AppLogger& arpaLogger() {
    static const AppLogger instance("ARPALanguageModel");
    return instance;
}

// A byte with the high bit set makes the view non-ASCII; an empty view counts as ASCII.
bool isAscii(std::string_view bytes) {
    for (const char c : bytes)
        if (static_cast<unsigned char>(c) & 0x80) return false;
    return true;
}

// Space, tab, and bytes 10 to 13 (\n, \v, \f, \r).
bool isAsciiSpaceOrBreak(char c) { return c == ' ' || c == '\t' || (c >= '\n' && c <= '\r'); }

// Trimmed of white space and line breaks; pure-ASCII ends take the quick way.
std::string_view trimmed(std::string_view line) {
    // Strips ASCII white space and stops at any non-ASCII byte. Only when a remaining end is
    // non-ASCII does the Unicode-aware trimmedView run.
    while (!line.empty() && !(static_cast<unsigned char>(line.front()) & 0x80) && isAsciiSpaceOrBreak(line.front()))
        line.remove_prefix(1);
    while (!line.empty() && !(static_cast<unsigned char>(line.back()) & 0x80) && isAsciiSpaceOrBreak(line.back()))
        line.remove_suffix(1);
    if (line.empty() || ((static_cast<unsigned char>(line.front()) & 0x80) == 0 &&
                         (static_cast<unsigned char>(line.back()) & 0x80) == 0))
        return line;
    return platform::text::trimmedView(line);
}

// Made once and never freed; strtof_l uses it so a '.' decimal point parses whatever the process
// locale is.
locale_t cLocale() {
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

}  // namespace

// A number field as the C library reads it in the C locale, over the whole
// field: an empty field or one that starts with white space is no number.
std::optional<float> arpaNumber(std::string_view field) {
    // Rejects leading white space, which strtof_l would skip but from_chars would not, so both
    // paths accept the same fields.
    if (field.empty() || isAsciiSpaceOrBreak(field.front())) return std::nullopt;
    float value = 0;
    // from_chars must consume the whole field; "-1.5x" fails here and again below.
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
    if (ec == std::errc() && end == field.data() + field.size()) return value;
    // The forms from_chars leaves to the C library: a leading "+", hexadecimal
    // digits, values beyond the float range.
    char small[64];
    std::string large;
    const char* text = nullptr;
    // strtof_l needs a NUL-terminated string: fields under 64 bytes are copied to the stack,
    // longer ones to a std::string.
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
    // The whole field must be consumed here too; "+0.5" fails from_chars but is accepted here.
    if (stop != text + field.size()) return std::nullopt;
    return parsed;
}

// ---- Line reader

std::unique_ptr<ARPALineReader> ARPALineReader::open(const fs::path& path) {
    // A directory can be opened read-only, so the fstat check turns it away; if fstat itself
    // fails, the reader is still created.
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

// buffer_ holds the unread bytes from start_ onward, and `scanned` marks where the newline search
// resumes so an appended chunk is searched without re-reading old bytes. The returned view points
// into buffer_, so the next call may move or free it.
ARPALineReader::Status ARPALineReader::readLine(std::string_view& line) {
    line = {};
    std::size_t scanned = start_;
    for (;;) {
        const char* begin = buffer_.data() + scanned;
        const void* feed = scanned < buffer_.size() ? std::memchr(begin, '\n', buffer_.size() - scanned) : nullptr;
        std::string_view raw;
        if (feed) {
            const auto at = static_cast<std::size_t>(static_cast<const char*>(feed) - buffer_.data());
            // The view stops before '\n'; a trailing '\r' is removed later by trimmed.
            raw = std::string_view(buffer_.data() + start_, at - start_);
            start_ = at + 1;
        } else if (!eof_) {
            // Keep the partial line at the front, then append the next chunk.
            const std::size_t kept = buffer_.size() - start_;
            if (start_ > 0) {
                std::memmove(buffer_.data(), buffer_.data() + start_, kept);
                buffer_.resize(kept);
                start_ = 0;
            }
            // After compaction only the new bytes need searching, since the kept ones hold no
            // newline.
            scanned = kept;
            buffer_.resize(kept + chunkSize);
            ssize_t got = 0;
            // Retries reads interrupted by a signal. A read error or zero bytes marks end of file,
            // so a failed read ends the file like a normal end.
            do {
                got = ::read(fd_, buffer_.data() + kept, chunkSize);
            } while (got < 0 && errno == EINTR);
            buffer_.resize(kept + static_cast<std::size_t>(got > 0 ? got : 0));
            if (got <= 0) eof_ = true;
            continue;
        } else if (start_ < buffer_.size()) {
            raw = std::string_view(buffer_.data() + start_, buffer_.size() - start_);
            start_ = buffer_.size();
        } else {
            return Status::end;
        }
        // The bad line is already consumed, so the caller can keep reading past it.
        if (!isAscii(raw) && !platform::text::isValidUtf8(raw)) return Status::invalidUtf8;
        line = trimmed(raw);
        return Status::line;
    }
}

// ---- Model storage

namespace {

// Scrambles all 64 key bits so that pair keys, whose halves are small ids, spread over the table's
// low bits.
std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 33;
    x *= 0xff51afd7ed558ccdULL;
    x ^= x >> 33;
    x *= 0xc4ceb9fe1a85ec53ULL;
    x ^= x >> 33;
    return x;
}

// Bigrams keyed by the pair of word ids: entries in fixed-size blocks (never
// moved), found through an open-addressed table of 32-bit entry indices.
class BigramTable {
public:
    std::size_t size() const { return count_; }

    // Linear probing from mix(key) masked to the table size, which is a power of two (1024, then
    // doubled). The load never passes three quarters, so an empty slot always ends the loop.
    const ARPALanguageModel::Entry* find(std::uint64_t key) const {
        if (slots_.empty()) return nullptr;
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = mix(key) & mask;; i = (i + 1) & mask) {
            const std::uint32_t slot = slots_[i];
            if (slot == kEmpty) return nullptr;
            const Item& item = at(slot);
            if (item.key == key) return &item.entry;
        }
    }

    // Grows when (count_ + 1) × 4 > size × 3. With 1024 slots, inserting the 769th item doubles to
    // 2048; the very first insert grows from zero slots. Growth is checked even when the key turns
    // out to exist already.
    void set(std::uint64_t key, ARPALanguageModel::Entry entry) {
        if ((count_ + 1) * 4 > slots_.size() * 3) grow();
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t i = mix(key) & mask;; i = (i + 1) & mask) {
            std::uint32_t& slot = slots_[i];
            if (slot == kEmpty) {
                // The slot takes index count_, which append then fills.
                slot = static_cast<std::uint32_t>(count_);
                append({key, entry});
                return;
            }
            Item& item = at(slot);
            if (item.key == key) {
                // A duplicate key replaces the entry, and count_ stays the same.
                item.entry = entry;
                return;
            }
        }
    }

private:
    struct Item {
        std::uint64_t key;
        ARPALanguageModel::Entry entry;
    };
    // Item indices are stored as 32-bit values, and this one marks an empty slot.
    static constexpr std::uint32_t kEmpty = 0xFFFFFFFFu;
    static constexpr std::size_t kBlockItems = 1 << 14;

    Item& at(std::uint32_t index) { return blocks_[index / kBlockItems][index % kBlockItems]; }
    const Item& at(std::uint32_t index) const { return blocks_[index / kBlockItems][index % kBlockItems]; }

    void append(Item item) {
        // A new block starts at every multiple of kBlockItems. Blocks are never reallocated, so
        // pointers returned by find stay valid across later inserts.
        if (count_ % kBlockItems == 0) blocks_.push_back(std::make_unique_for_overwrite<Item[]>(kBlockItems));
        blocks_.back()[count_ % kBlockItems] = item;
        ++count_;
    }

    void grow() {
        // Rehashes by walking items in index order; only the slot table changes, and items stay
        // where they are.
        std::vector<std::uint32_t> slots(slots_.empty() ? 1024 : slots_.size() * 2, kEmpty);
        const std::size_t mask = slots.size() - 1;
        for (std::size_t n = 0; n < count_; ++n) {
            std::size_t i = mix(at(static_cast<std::uint32_t>(n)).key) & mask;
            while (slots[i] != kEmpty) i = (i + 1) & mask;
            slots[i] = static_cast<std::uint32_t>(n);
        }
        slots_ = std::move(slots);
    }

    std::vector<std::unique_ptr<Item[]>> blocks_;
    std::vector<std::uint32_t> slots_;
    std::size_t count_ = 0;

public:
    BigramTable() = default;
    BigramTable(BigramTable&&) noexcept = default;
    BigramTable& operator=(BigramTable&&) noexcept = default;
    // The slots hold item indices, and re-appending items in the same order gives each its old
    // index, so the copied slots stay correct.
    BigramTable(const BigramTable& other) : slots_(other.slots_), count_(0) {
        for (std::size_t n = 0; n < other.count_; ++n) append(other.at(static_cast<std::uint32_t>(n)));
    }
};

// The first id goes in the high half, so (a, b) and (b, a) are different keys.
std::uint64_t pairKey(std::uint32_t first, std::uint32_t second) {
    return (static_cast<std::uint64_t>(first) << 32) | second;
}

}  // namespace

struct ARPALanguageModel::Impl {
    // Word texts live in fixed blocks, so the views in `ids` stay valid.
    std::vector<std::unique_ptr<char[]>> textBlocks;
    // Bytes used in the newest text block.
    std::size_t blockUsed = 0;
    static constexpr std::size_t kTextBlock = 1 << 16;
    // Keys are views into stored text, never into the caller's string.
    std::unordered_map<std::string_view, std::uint32_t> ids;
    std::vector<std::string_view> words;  // by id
    std::vector<Entry> unigrams;          // by id
    // Tells words with a unigram entry apart from words seen only in bigrams.
    std::vector<std::uint8_t> hasUnigram;  // by id
    std::size_t unigramCount = 0;
    BigramTable bigrams;

    std::vector<std::unique_ptr<char[]>> largeTexts;  // words longer than a block

    // Words over kTextBlock bytes get their own allocation. Others are packed into the current
    // block, and a word that does not fit starts a new block, leaving the old block's tail unused.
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

    // New ids are words.size(), and the by-id vectors grow together, so every id indexes words,
    // unigrams and hasUnigram.
    std::uint32_t intern(std::string_view word) {
        if (const auto it = ids.find(word); it != ids.end()) return it->second;
        const auto id = static_cast<std::uint32_t>(words.size());
        const std::string_view kept = store(word);
        ids.emplace(kept, id);
        words.push_back(kept);
        unigrams.push_back({});
        hasUnigram.push_back(0);
        return id;
    }

    std::uint32_t find(std::string_view word) const {
        const auto it = ids.find(word);
        return it == ids.end() ? noWord : it->second;
    }

    void setUnigram(std::uint32_t id, Entry entry) {
        // Only the first entry for a word counts toward unigramCount; a later one overwrites it.
        unigramCount += hasUnigram[id] ? 0 : 1;
        hasUnigram[id] = 1;
        unigrams[id] = entry;
    }

    const Entry* unigramOf(std::uint32_t id) const {
        // The bounds check also turns noWord into "no entry".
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
    // Builds a copy, then move-assigns it.
    if (this != &other) *this = ARPALanguageModel(other);
    return *this;
}

// Computed once; multiplying an ARPA log10 value by it gives natural log.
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

// A stored bigram wins. Otherwise the result is the previous word's backoff plus the word's
// unigram logProb, or unknownWordLogProb when the word has no unigram. With a backoff of -0.5 and
// a unigram of -3.0, the score is -3.5; an unknown previous word adds no backoff.
float ARPALanguageModel::score(std::uint32_t word, std::uint32_t previous) const {
    if (previous != noWord && word != noWord)
        if (const Entry* pair = impl_->bigrams.find(pairKey(previous, word))) return pair->logProb;
    const Entry* history = previous == noWord ? nullptr : impl_->unigramOf(previous);
    const Entry* unigram = word == noWord ? nullptr : impl_->unigramOf(word);
    return (history ? history->backoff : 0.0f) + (unigram ? unigram->logProb : unknownWordLogProb);
}

// Words never interned map to noWord and fall through to the unknown-word score.
float ARPALanguageModel::score(std::string_view word, std::optional<std::string_view> previous) const {
    return score(impl_->find(word), previous ? impl_->find(*previous) : noWord);
}

// ---- Reading a file

platform::Result<ARPALanguageModel> ARPALanguageModel::load(const fs::path& path) {
    auto reader = ARPALineReader::open(path);
    if (!reader) return platform::fail(ARPAError::makeCannotOpen(path.string()));
    const float ln10 = ARPALanguageModel::ln10();
    ARPALanguageModel model;
    Impl& m = *model.impl_;
    enum class Section { other, unigrams, bigrams };
    Section section = Section::other;
    // Holds up to five fields, while `count` keeps counting beyond that.
    std::string_view fields[5];
    std::string_view line;
    std::size_t lineNumber = 0;
    for (;;) {
        const auto status = reader->readLine(line);
        if (status == ARPALineReader::Status::end) break;
        // Counts every line the reader returns, blank and invalid ones included, so the number in
        // a warning is the file's line number.
        ++lineNumber;
        if (status == ARPALineReader::Status::invalidUtf8) {
            // Reading on keeps the rest of the model; stopping here would
            // return a truncated model without a word.
            arpaLogger().warning(fmt::format("Skipping ARPA line {}: not valid UTF-8", lineNumber));
            continue;
        }
        // The "ngram N=" count lines are skipped further down, and their counts are never checked
        // against what is read.
        if (line.empty() || line.starts_with("\\data\\")) continue;
        // Reading stops at \end\, and anything after it is ignored.
        if (line == "\\end\\") break;
        // Any other backslash line switches section; "\3-grams:" and higher select `other`, whose
        // lines are parsed for a log probability and then dropped.
        if (line.front() == '\\') {
            section = line == "\\1-grams:" ? Section::unigrams
                      : line == "\\2-grams:" ? Section::bigrams
                                             : Section::other;
            continue;
        }
        if (line.starts_with("ngram ")) continue;

        // Fields between tabs; only the first four are ever read.
        std::size_t count = 0;
        for (std::size_t from = 0;;) {
            const std::size_t tab = line.find('\t', from);
            // With npos as the length, substr takes the rest of the line. "-1.2\tthe\t-0.3" gives
            // the fields "-1.2", "the" and "-0.3" with count 3.
            if (count < 5) fields[count] = line.substr(from, tab == std::string_view::npos ? tab : tab - from);
            ++count;
            if (tab == std::string_view::npos) break;
            from = tab + 1;
        }
        // A line whose first field is not a number is skipped with a warning in every section,
        // `other` included.
        const auto logProb = arpaNumber(fields[0]);
        if (!logProb) {
            arpaLogger().warning("Skipping malformed ARPA line: " + std::string(line));
            continue;
        }
        if (section == Section::unigrams && count >= 2) {
            // An unparsable or missing backoff becomes 0 instead of skipping the line. Both values
            // are scaled to natural log, so -1.0 becomes about -2.3026.
            const float backoff = count >= 3 ? arpaNumber(fields[2]).value_or(0.0f) : 0.0f;
            m.setUnigram(m.intern(fields[1]), {*logProb * ln10, backoff * ln10});
        } else if (section == Section::bigrams && count >= 3) {
            const float backoff = count >= 4 ? arpaNumber(fields[3]).value_or(0.0f) : 0.0f;
            // Bigram words get ids without a unigram entry; scored alone, such a word takes
            // unknownWordLogProb.
            const std::uint32_t first = m.intern(fields[1]);
            const std::uint32_t second = m.intern(fields[2]);
            m.bigrams.set(pairKey(first, second), {*logProb * ln10, backoff * ln10});
        }
    }
    return model;
}

}  // namespace auralith
