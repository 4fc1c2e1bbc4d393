/*
 * Turns text into the fixed 256-slot id vector and mask that the text encoder takes. tokenizer()
 * hands out one tokenizer per language: makeTokenizer builds it, and cache_ keeps it under mutex_.
 * tokenize() fetches that tokenizer and encodes either the whole text or, when overrides are
 * allowed, each parsed segment in turn, then passes the joined ids to pad(). pad() appends the end
 * id if it is missing, rejects more than 256 ids, and fills the rest with id 0 and mask 0.
 */
#include "Auralith/tts/magpie/MagpieTokenizer.h"

#include "Auralith/tts/magpie/MagpieCharTokenizer.h"
#include "Auralith/tts/magpie/MagpieIpaOverride.h"
#include "Auralith/tts/magpie/MagpieMandarinTokenizer.h"
#include "Auralith/tts/magpie/MagpiePhonemeTokenizer.h"

namespace auralith {

namespace {

// Wraps a loaded concrete tokenizer in the shared base pointer. A load error is passed through
// unchanged, and a loaded value is moved into the new object.
template <class Tokenizer>
platform::Result<std::shared_ptr<const MagpieLanguageTokenizer>> shared(platform::Result<Tokenizer> loaded) {
    if (!loaded) return platform::fail(loaded.error());
    return std::shared_ptr<const MagpieLanguageTokenizer>(std::make_shared<Tokenizer>(std::move(*loaded)));
}

}  // namespace

MagpieTokenizer::MagpieTokenizer(std::filesystem::path tokenizerDir, std::int32_t eosId)
    : tokenizerDir_(std::move(tokenizerDir)), eosId_(eosId) {}

platform::Result<std::shared_ptr<const MagpieLanguageTokenizer>> MagpieTokenizer::makeTokenizer(
    MagpieLanguage language) const {
    // French and Hindi use the character tokenizer, Mandarin uses its own, and every other
    // language falls to the phoneme tokenizer. A language needing another kind must get its own
    // case here.
    switch (language) {
        case MagpieLanguage::french:
        case MagpieLanguage::hindi: return shared(MagpieCharTokenizer::load(language, tokenizerDir_));
        case MagpieLanguage::mandarin: return shared(MagpieMandarinTokenizer::load(tokenizerDir_));
        default: return shared(MagpiePhonemeTokenizer::load(language, tokenizerDir_));
    }
}

platform::Result<std::shared_ptr<const MagpieLanguageTokenizer>> MagpieTokenizer::tokenizer(MagpieLanguage language) {
    // The lock is held across makeTokenizer, so two threads asking for one language at once share
    // a single load and get the same pointer. Loads of different languages are serialised too.
    std::lock_guard lock(mutex_);
    if (auto it = cache_.find(language); it != cache_.end()) return it->second;
    auto made = makeTokenizer(language);
    // Only successes are stored, so a failed load, such as a missing file, is tried again on the
    // next call.
    if (made) cache_.emplace(language, *made);
    return made;
}

platform::Result<MagpieTokenizedText> MagpieTokenizer::tokenize(std::string_view text, MagpieLanguage language,
                                                                const MagpieSynthesisOptions& options) {
    auto loaded = tokenizer(language);
    if (!loaded) return platform::fail(loaded.error());
    // The shared_ptr held in loaded keeps this tokenizer alive for the rest of the call.
    const auto& t = **loaded;
    // Without overrides, the bar characters are encoded as ordinary text.
    if (!options.allowIpaOverride) {
        auto ids = t.encode(text);
        if (!ids) return platform::fail(ids.error());
        return pad(std::move(*ids));
    }
    std::vector<std::int32_t> ids;
    // Segment ids are appended in order. The first failing segment fails the whole call, so
    // partial ids are never returned.
    for (const auto& segment : MagpieIpaOverride::parse(text)) {
        auto part = segment.kind == MagpieIpaOverride::Segment::Kind::text ? t.encode(segment.text)
                                                                            : t.encodeIpaTokens(segment.tokens);
        if (!part) return platform::fail(part.error());
        ids.insert(ids.end(), part->begin(), part->end());
    }
    return pad(std::move(ids));
}

platform::Result<MagpieTokenizedText> MagpieTokenizer::pad(std::vector<std::int32_t> ids) const {
    // The end id is added only when the last id is not already it. So {7, eos} stays two ids long,
    // {7} becomes {7, eos}, and empty input becomes {eos} alone.
    if (ids.empty() || ids.back() != eosId_) ids.push_back(eosId_);
    const auto count = static_cast<std::int64_t>(ids.size());
    const auto length = static_cast<std::int64_t>(MagpieTokenizedText::length);
    // The count includes the added end id. 255 ids become 256 and fit, while 256 ids become 257
    // and fail with textTooLong(257, 256).
    if (count > length) return platform::fail(toError(MagpieError::textTooLong(count, length)));
    MagpieTokenizedText out;
    // Real ids keep their place and the tail is zero-filled. For a count of 3, mask[0..2] is 1 and
    // the other 253 entries stay 0.
    ids.resize(MagpieTokenizedText::length, 0);
    out.paddedIds = std::move(ids);
    out.mask.assign(MagpieTokenizedText::length, 0.0f);
    std::fill_n(out.mask.begin(), count, 1.0f);
    out.realLength = count;
    return out;
}

}  // namespace auralith
