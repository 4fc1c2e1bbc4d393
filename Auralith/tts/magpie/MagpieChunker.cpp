/*
 * Splits text into synthesis chunks by an estimated audio-code cost. chunk trims the input, breaks
 * it into sentences with the language's sentence rules and merges short neighbours in mergeShort.
 * splitSentence then cuts each sentence over maxCodesPerChunk at clause marks; pieces still over
 * are cut at the conjunction nearest their middle, then between words. Every cost is ceil(rate ×
 * grapheme count) with a per-language rate, and each chunk's pause follows from its last
 * character. The budgeted overload carves a small head off the first sentence and sends the rest
 * back through the plain path.
 */
#include "Auralith/tts/magpie/MagpieChunker.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "platform/text/Unicode.h"

namespace auralith::MagpieChunker {
namespace {

namespace text = platform::text;

// Clause marks end a piece, and the mark stays at the end of the piece before it; the em and en
// dashes cut here but get no clause pause in pauseAfter.
constexpr std::array<std::string_view, 8> kClauseMarks{",", ";", ":", "\u2014", "\u2013", "\uFF0C", "\uFF1B", "\uFF1A"};
// These are matched in the lower-cased text with exactly one space on each side, so a conjunction
// at a piece's very start or end, or next to a tab, is never a cut point.
constexpr std::array<std::string_view, 10> kConjunctions{" and ",     " but ",   " or ",     " because ",
                                                         " however ", " therefore ", " so ", " while ",
                                                         " although ", " though "};

// A value outside the listed languages falls back to English sentence rules.
std::string_view sentenceLocale(MagpieLanguage language) {
    switch (language) {
        case MagpieLanguage::english: return "en";
        case MagpieLanguage::spanish: return "es";
        case MagpieLanguage::german: return "de";
        case MagpieLanguage::french: return "fr";
        case MagpieLanguage::italian: return "it";
        case MagpieLanguage::vietnamese: return "vi";
        case MagpieLanguage::mandarin: return "zh-Hans";
        case MagpieLanguage::hindi: return "hi";
    }
    return "en";
}

// Rounds up, so any non-empty text costs at least one code; for example, 12 characters at 2.3 give
// ceil(27.6) = 28.
std::int64_t costOf(std::size_t characters, double rate) {
    return static_cast<std::int64_t>(std::ceil(rate * static_cast<double>(characters)));
}

std::vector<std::string> sentenceSplit(std::string_view input, MagpieLanguage language) {
    std::vector<std::string> out;
    for (const auto& range : text::sentences(input, sentenceLocale(language))) {
        auto sentence = text::trim(range.of(input));
        if (!sentence.empty()) out.push_back(std::move(sentence));
    }
    return out;
}

// A sentence joins the previous item when the pair stays within 220 codes and either side is under
// 30 or the pair is within 165. Two 35-character English sentences cost 81 each, 162 in all, and
// merge; two 40-character sentences cost 92 each, 184 in all, and stay apart.
std::vector<std::string> mergeShort(const std::vector<std::string>& sentences, MagpieLanguage language) {
    std::vector<std::string> out;
    std::int64_t lastEstimate = 0;
    for (const auto& s : sentences) {
        auto own = estimate(s, language);
        if (!out.empty()) {
            auto sum = lastEstimate + own;
            if (sum <= maxCodesPerChunk && (lastEstimate < minCodesPerChunk || own < minCodesPerChunk || sum <= 165)) {
                out.back() += " ";
                out.back() += s;
                // The merged item is measured again, as a whole.
                lastEstimate = estimate(out.back(), language);
                continue;
            }
        }
        out.push_back(s);
        lastEstimate = own;
    }
    return out;
}

bool isClauseMark(std::string_view cluster) {
    for (auto mark : kClauseMarks)
        if (cluster == mark) return true;
    return false;
}

// Cuts after every clause mark and trims each piece, dropping empty ones; any text after the last
// mark becomes the final piece.
std::vector<std::string> clausePieces(std::string_view sentence) {
    std::vector<std::string> pieces;
    std::string buffer;
    auto bounds = text::graphemeBoundaries(sentence);
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
        auto cluster = sentence.substr(bounds[i], bounds[i + 1] - bounds[i]);
        buffer += cluster;
        if (isClauseMark(cluster)) {
            auto piece = text::trim(buffer);
            if (!piece.empty()) pieces.push_back(std::move(piece));
            buffer.clear();
        }
    }
    auto rest = text::trim(buffer);
    if (!rest.empty()) pieces.push_back(std::move(rest));
    return pieces;
}

std::vector<std::string> conjunctionSplit(const std::string& piece) {
    // Positions are counted in characters of the lower-cased copy; the cut is made
    // at the same character position of the original.
    auto lower = text::lowercased(piece);
    text::TextOffsets lowerOffsets(lower);
    auto total = lowerOffsets.graphemeCount();
    std::optional<std::size_t> bestLo;
    std::size_t bestBalance = 0;
    // Every occurrence of every conjunction is scored by |lo − after|, the difference between the
    // characters before its leading space and those after its trailing space. Only a strictly
    // smaller score replaces the best, so on a tie the first found, in kConjunctions order and
    // then by position, wins.
    for (auto conjunction : kConjunctions) {
        std::size_t from = 0;
        while (true) {
            auto at = lower.find(conjunction, from);
            if (at == std::string::npos) break;
            auto lo = lowerOffsets.graphemeFromByte(at);
            auto hi = lowerOffsets.graphemeFromByte(at + conjunction.size());
            auto after = total - hi;
            auto balance = lo > after ? lo - after : after - lo;
            if (!bestLo || balance < bestBalance) {
                bestLo = lo;
                bestBalance = balance;
            }
            from = at + conjunction.size();
        }
    }
    // With no conjunction the piece comes back whole and still over budget, which leaves it to the
    // word split.
    if (!bestLo) return {piece};
    text::TextOffsets offsets(piece);
    // The cut falls on the conjunction's leading space, so after trimming the right part starts
    // with the conjunction itself.
    auto cut = offsets.byteFromGrapheme(*bestLo);
    std::vector<std::string> out;
    auto left = text::trim(std::string_view(piece).substr(0, cut));
    auto right = text::trim(std::string_view(piece).substr(cut));
    if (!left.empty()) out.push_back(std::move(left));
    if (!right.empty()) out.push_back(std::move(right));
    return out;
}

std::vector<std::string> wordsOf(std::string_view piece) {
    std::vector<std::string> out;
    for (auto word : text::whiteSpaceSeparatedWords(piece))
        if (!word.empty()) out.emplace_back(word);
    return out;
}

// Packs words greedily into pieces of at most 220 codes, each word costing its characters plus one
// for a joining space. A lone word over the limit still becomes its own piece. Words are rejoined
// with single spaces; in English a 12-letter word costs ceil(2.3 × 13) = 30.
std::vector<std::string> wordSplit(const std::string& piece, MagpieLanguage language) {
    auto words = wordsOf(piece);
    if (words.empty()) return {piece};
    auto rate = codesPerCharacter(language);
    std::vector<std::string> out;
    std::string current;
    std::int64_t sum = 0;
    for (const auto& word : words) {
        auto cost = costOf(text::graphemeCount(word) + 1, rate);
        if (sum + cost > maxCodesPerChunk && !current.empty()) {
            out.push_back(text::trim(current));
            current.clear();
            sum = 0;
        }
        if (!current.empty()) current += ' ';
        current += word;
        sum += cost;
    }
    auto rest = text::trim(current);
    if (!rest.empty()) out.push_back(std::move(rest));
    // A last piece under 30 codes is folded into the one before when their separate estimates sum
    // to at most 220.
    if (out.size() >= 2) {
        auto last = estimate(out.back(), language);
        auto previous = estimate(out[out.size() - 2], language);
        if (last <= minCodesPerChunk - 1 && last + previous <= maxCodesPerChunk) {
            out[out.size() - 2] += " " + out.back();
            out.pop_back();
        }
    }
    return out;
}

// Only pieces over the limit are replaced by their split parts; the others keep their place and
// order.
template <typename Split>
std::vector<std::string> replaceOverBudget(std::vector<std::string> pieces, MagpieLanguage language, Split split) {
    std::vector<std::string> out;
    for (auto& piece : pieces) {
        if (estimate(piece, language) > maxCodesPerChunk) {
            for (auto& part : split(piece)) out.push_back(std::move(part));
        } else {
            out.push_back(std::move(piece));
        }
    }
    return out;
}

bool anyOverBudget(const std::vector<std::string>& pieces, MagpieLanguage language) {
    for (const auto& piece : pieces)
        if (estimate(piece, language) > maxCodesPerChunk) return true;
    return false;
}

// A sentence within the limit becomes one chunk. Otherwise each finer split runs only while some
// piece is still over the limit, and the word split is the last step, so a piece holding one
// overlong word may still exceed it.
void splitSentence(const std::string& sentence, MagpieLanguage language, std::vector<MagpieTextChunk>& out) {
    auto whole = estimate(sentence, language);
    if (whole <= maxCodesPerChunk) {
        out.push_back({sentence, whole, pauseAfter(sentence)});
        return;
    }
    auto pieces = clausePieces(sentence);
    if (anyOverBudget(pieces, language))
        pieces = replaceOverBudget(std::move(pieces), language, [](const std::string& p) { return conjunctionSplit(p); });
    if (anyOverBudget(pieces, language))
        pieces = replaceOverBudget(std::move(pieces), language,
                                   [language](const std::string& p) { return wordSplit(p, language); });
    for (auto& piece : pieces) {
        auto codes = estimate(piece, language);
        auto pause = pauseAfter(piece);
        out.push_back({std::move(piece), codes, pause});
    }
}

std::string joined(const std::vector<std::string>& items, std::size_t from, std::size_t to) {
    std::string out;
    for (auto i = from; i < to; ++i) {
        if (!out.empty()) out += ' ';
        out += items[i];
    }
    return out;
}

// Cuts `items` where the running sum of `cost` would first pass the budget; the
// first item is always taken. Nothing when every item fits.
template <typename Cost>
std::optional<std::size_t> budgetCut(const std::vector<std::string>& items, std::int64_t budget, Cost cost) {
    std::int64_t acc = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        auto c = cost(items[i]);
        if (i > 0 && acc + c > budget) return i;
        acc += c;
    }
    return std::nullopt;
}

}  // namespace

// This is the number of audio codes per grapheme cluster; English and every other unlisted
// language use 2.3.
double codesPerCharacter(MagpieLanguage language) {
    switch (language) {
        case MagpieLanguage::vietnamese: return 3.0;
        case MagpieLanguage::mandarin:
        case MagpieLanguage::hindi: return 7.0;
        default: return 2.3;
    }
}

std::int64_t estimate(std::string_view text, MagpieLanguage language) {
    return costOf(text::graphemeCount(text), codesPerCharacter(language));
}

// Only the final grapheme cluster counts, so a trailing space or closing quote after a full stop
// gives the default 100. Empty text has fewer than two boundaries and also gets 100.
std::int64_t pauseAfter(std::string_view value) {
    auto bounds = text::graphemeBoundaries(value);
    if (bounds.size() < 2) return defaultPauseMs;
    auto last = value.substr(bounds[bounds.size() - 2]);
    for (std::string_view mark : {"\u3002", "\uFF1F", "\uFF01", ".", "?", "!"})
        if (last == mark) return sentencePauseMs;
    for (std::string_view mark : {",", ";", ":", "\uFF0C", "\uFF1B", "\uFF1A"})
        if (last == mark) return clausePauseMs;
    return defaultPauseMs;
}

// Merging runs before splitting and never builds an item over 220, so only a sentence that is
// already long on its own gets cut.
std::vector<MagpieTextChunk> chunk(std::string_view input, MagpieLanguage language) {
    auto trimmed = text::trim(input);
    if (trimmed.empty()) return {};
    auto sentences = sentenceSplit(trimmed, language);
    std::vector<MagpieTextChunk> out;
    for (const auto& sentence : mergeShort(sentences, language)) splitSentence(sentence, language, out);
    return out;
}

// When the first sentence costs more than budget, it is cut where the running estimates of its
// clause pieces first pass the budget, or failing that between words. For "Hello there, my
// friend." (53 codes) against 50, the pieces cost 28 and 23, 51 together, so the head is "Hello
// there,".
std::vector<MagpieTextChunk> chunk(std::string_view input, MagpieLanguage language, std::int64_t budget) {
    auto trimmed = text::trim(input);
    if (trimmed.empty()) return {};
    auto sentences = sentenceSplit(trimmed, language);
    if (sentences.empty()) return {};
    const auto& first = sentences.front();
    if (estimate(first, language) <= budget) return chunk(trimmed, language);

    std::string head, tail;
    auto pieces = clausePieces(first);
    std::optional<std::size_t> cut;
    if (pieces.size() >= 2)
        cut = budgetCut(pieces, budget, [language](const std::string& p) { return estimate(p, language); });
    if (cut) {
        head = joined(pieces, 0, *cut);
        tail = joined(pieces, *cut, pieces.size());
    } else {
        auto words = wordsOf(first);
        if (words.size() < 2) return chunk(trimmed, language);
        auto rate = codesPerCharacter(language);
        auto wordCut = budgetCut(words, budget,
                                 [rate](const std::string& w) { return costOf(text::graphemeCount(w) + 1, rate); });
        // When the words with their spaces all fit within the budget there is no cut, and the
        // plain chunking is used.
        if (!wordCut) return chunk(trimmed, language);
        head = joined(words, 0, *wordCut);
        tail = joined(words, *wordCut, words.size());
    }
    if (head.empty() || tail.empty()) return chunk(trimmed, language);

    // The head gets the clause pause, 80, whatever its last character.
    std::vector<MagpieTextChunk> out{{head, estimate(head, language), clausePauseMs}};
    auto rest = tail;
    // The tail and the remaining sentences go through the plain path again, so the tail can merge
    // with the next sentence, as "my friend." does with "See you soon.".
    auto remaining = joined(sentences, 1, sentences.size());
    if (!remaining.empty()) rest += " " + remaining;
    for (auto& c : chunk(rest, language)) out.push_back(std::move(c));
    return out;
}

}  // namespace auralith::MagpieChunker
