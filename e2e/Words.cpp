/*
 * Lines up the words said against the words that landed, using an edit-distance table, and then
 * judges the result. The alignment is a list of steps that pair each said word with a landed word
 * (matched or misheard), mark it missing, or mark a landed word as extra. The count, repeat, swap
 * and trace methods all read that list. whole() combines them into a gtest verdict against a slack
 * that recogniserSlack sizes to the sentence. landedWhole and heldWhole split both texts, align
 * them and judge.
 */
#include "e2e/Words.h"

#include <algorithm>
#include <iostream>

#include "Auralith/foundation/Language.h"
#include "e2e/Session.h"

namespace e2e {

namespace {

// The caller keeps from + count within words; the words are joined with single spaces and no space
// leads.
std::string joinedWords(const std::vector<std::string>& words, std::size_t from, std::size_t count) {
    std::string out;
    for (std::size_t i = from; i < from + count; ++i) out += (out.empty() ? "" : " ") + words[i];
    return out;
}

}  // namespace

WordAlignment alignWords(const std::vector<std::string>& said, const std::vector<std::string>& landed,
                         bool amongOtherWords) {
    const std::size_t n = said.size(), m = landed.size();
    // cost[i][j]: the fewest edits that turn said[i..] into landed[j..]
    // (among other words, into a start of it: what follows is free).
    std::vector<std::vector<std::size_t>> cost(n + 1, std::vector<std::size_t>(m + 1, 0));
    // The table fills from the far corner back, because each cell reads the cells at i+1 and j+1.
    // The unsigned countdown `i-- > 0` still visits index 0.
    for (std::size_t i = n + 1; i-- > 0;)
        for (std::size_t j = m + 1; j-- > 0;) {
            // Past the last said word, an exact match pays one edit per landed word left over.
            // Among other words, everything that follows is free.
            if (i == n) cost[i][j] = amongOtherWords ? 0 : m - j;
            else if (j == m) cost[i][j] = n - i;
            else
                cost[i][j] = std::min({cost[i + 1][j + 1] + (said[i] != landed[j]), cost[i + 1][j] + 1,
                                       cost[i][j + 1] + 1});
        }
    WordAlignment a;
    a.saidWords = said;
    a.landedWords = landed;
    using Step = WordAlignment::Step;
    // Among other words, the stretch starts where the rest costs least (the earliest such place).
    std::size_t start = 0;
    // The strict < keeps the earliest cheapest start. For example, said "a b" against landed "x a
    // b y" costs 0 from j=1, so the leading "x" is skipped and never reported as extra.
    if (amongOtherWords)
        for (std::size_t j = 1; j <= m; ++j)
            if (cost[0][j] < cost[0][start]) start = j;
    // The walk retraces the cheapest path through the table. Among other words it stops once every
    // said word is placed, so trailing landed words get no step at all. In the exact mode, every
    // landed word is stepped through.
    for (std::size_t i = 0, j = start; i < n || (j < m && !amongOtherWords);) {
        // A pair is preferred over a missing word, and a missing word over an extra, whenever the
        // costs tie. This keeps the path deterministic.
        if (i < n && j < m && cost[i][j] == cost[i + 1][j + 1] + (said[i] != landed[j])) {
            a.pairs.push_back({said[i] == landed[j] ? Step::match : Step::misheard, i, j});
            ++i, ++j;
        } else if (i < n && cost[i][j] == cost[i + 1][j] + 1) {
            a.pairs.push_back({Step::missing, i, std::nullopt});
            ++i;
        } else {
            a.pairs.push_back({Step::extra, std::nullopt, j});
            ++j;
        }
    }
    return a;
}

// An extra step has no said index, so it is counted under the last said word before it, or under
// word 0 when it comes first. The range [from, to) is of said indices.
std::size_t WordAlignment::count(Step step, std::size_t from, std::size_t to) const {
    std::size_t n = 0;
    std::size_t owner = 0;
    for (const auto& p : pairs) {
        if (p.said) owner = *p.said;
        if (owner >= from && owner < to && p.step == step) ++n;
    }
    return n;
}

std::size_t WordAlignment::errors(std::size_t from, std::size_t to) const {
    return count(Step::misheard, from, to) + count(Step::missing, from, to) + count(Step::extra, from, to);
}

// A misheard word still counts as heard when its edit distance is at most a third of its length,
// or 1. For example, "dictation" (9 letters) tolerates 3 changed letters.
bool WordAlignment::heardAsSaid(std::size_t index) const {
    for (const auto& p : pairs) {
        if (p.said != index) continue;
        if (p.step == Step::match) return true;
        if (p.step != Step::misheard) return false;
        const std::string& word = saidWords[index];
        const std::string& heard = landedWords[*p.landed];
        return auralith::StringUtils::levenshteinDistance(word, heard) <= std::max<std::size_t>(1, word.size() / 3);
    }
    return false;
}

// For each run of extra landed words, this looks for the shortest block of two or more words
// inside the run that equals the block just before or just after it. It reports at most one block
// per run. A single repeated word is not reported.
std::vector<std::string> WordAlignment::repeats() const {
    std::vector<std::string> out;
    const auto& w = landedWords;
    const auto same = [&](std::size_t a, std::size_t b, std::size_t k) {
        return std::equal(w.begin() + static_cast<std::ptrdiff_t>(a), w.begin() + static_cast<std::ptrdiff_t>(a + k),
                          w.begin() + static_cast<std::ptrdiff_t>(b));
    };
    // Runs of landed words that stand for nothing said, each checked against its neighbours.
    for (std::size_t p = 0; p < pairs.size();) {
        if (pairs[p].step != Step::extra) {
            ++p;
            continue;
        }
        const std::size_t begin = *pairs[p].landed;
        std::size_t end = begin;
        while (p < pairs.size() && pairs[p].step == Step::extra) end = *pairs[p++].landed + 1;
        std::optional<std::string> found;
        for (std::size_t k = 2; k <= end - begin && !found; ++k)
            for (std::size_t s = begin; s + k <= end && !found; ++s)
                if ((s >= k && same(s - k, s, k)) || (s + 2 * k <= w.size() && same(s, s + k, k)))
                    found = joinedWords(w, s, k);
        if (found) out.push_back(*found);
    }
    return out;
}

// Two adjacent misheard pairs whose landed words are each other's said words count as a swap. For
// example, said "of the" landing as "the of" is reported as "of the".
std::vector<std::string> WordAlignment::swaps() const {
    std::vector<std::string> out;
    for (std::size_t p = 0; p + 1 < pairs.size(); ++p) {
        const Pair &a = pairs[p], &b = pairs[p + 1];
        if (a.step == Step::misheard && b.step == Step::misheard && landedWords[*a.landed] == saidWords[*b.said] &&
            landedWords[*b.landed] == saidWords[*a.said])
            out.push_back(saidWords[*a.said] + " " + saidWords[*b.said]);
    }
    return out;
}

// In the trace, a matched word appears as itself, a misheard word as [said→landed], a missing word
// as [said→·], and an extra word as [+landed].
std::string WordAlignment::trace() const {
    std::string out;
    for (const auto& p : pairs) {
        if (!out.empty()) out += ' ';
        switch (p.step) {
        case Step::match: out += saidWords[*p.said]; break;
        case Step::misheard: out += "[" + saidWords[*p.said] + "\u2192" + landedWords[*p.landed] + "]"; break;
        case Step::missing: out += "[" + saidWords[*p.said] + "\u2192\u00b7]"; break;
        case Step::extra: out += "[+" + landedWords[*p.landed] + "]"; break;
        }
    }
    return out;
}

// The sentence used for dictation has 8 words, so (24+7)/8 gives 3 misheard words allowed and 8/8
// gives 1 lost or added. Short sentences still allow 2 and 1.
WordSlack recogniserSlack(std::size_t words) {
    return {std::max<std::size_t>(2, (3 * words + 7) / 8), std::max<std::size_t>(1, words / 8)};
}

::testing::AssertionResult WordAlignment::whole(WordSlack slack, std::size_t from, std::size_t to) const {
    to = std::min(to, saidWords.size());
    const std::size_t misheard = count(Step::misheard, from, to);
    const std::size_t lostOrAdded = count(Step::missing, from, to) + count(Step::extra, from, to);
    const auto missing = [&](std::size_t index) {
        return std::any_of(pairs.begin(), pairs.end(),
                           [&](const Pair& p) { return p.said == index && p.step == Step::missing; });
    };
    // A said word missing at either end of the range fails the verdict whatever the slack. Repeats
    // and swaps are checked over the whole alignment, not only the range.
    const bool cutAtAnEnd = from < to && (missing(from) || missing(to - 1));
    const auto repeated = repeats();
    const auto swapped = swaps();
    const bool ok = misheard <= slack.misheard && lostOrAdded <= slack.lostOrAdded && !cutAtAnEnd &&
                    repeated.empty() && swapped.empty();
    auto result = ok ? ::testing::AssertionSuccess() : ::testing::AssertionFailure();
    result << misheard << " misheard (" << slack.misheard << " allowed), " << lostOrAdded << " lost or added ("
           << slack.lostOrAdded << " allowed) of " << to - from << " words";
    if (cutAtAnEnd) result << ", cut at " << (missing(from) ? "its start" : "its end");
    for (const auto& r : repeated) result << ", \"" << r << "\" twice";
    for (const auto& w : swapped) result << ", \"" << w << "\" swapped";
    return result << ": " << trace();
}

::testing::AssertionResult landedWhole(const std::string& said, const std::string& landed) {
    const auto saidWords = wordsOf(said);
    return alignWords(saidWords, wordsOf(landed)).whole(recogniserSlack(saidWords.size()))
           << "\n  landed: \"" << landed << "\"";
}

::testing::AssertionResult heldWhole(const std::string& said, const std::string& text) {
    const auto saidWords = wordsOf(said);
    return alignWords(saidWords, wordsOf(text), true).whole(recogniserSlack(saidWords.size()))
           << "\n  in: \"" << text << "\"";
}

// Text typed before or after the earlier text is kept, with blanks trimmed at both ends. For
// example, "hi" becoming "hi there " gives "there". If the earlier text is found at neither end,
// the whole new text is returned untrimmed.
std::string textAddedTo(const std::string& before, const std::string& now) {
    if (before.empty()) return now;
    std::string added;
    if (now.starts_with(before)) added = now.substr(before.size());
    else if (now.ends_with(before)) added = now.substr(0, now.size() - before.size());
    else return now;
    const auto blank = [](char c) { return c == ' ' || c == '\n' || c == '\t'; };
    while (!added.empty() && blank(added.front())) added.erase(added.begin());
    while (!added.empty() && blank(added.back())) added.pop_back();
    return added;
}

// The verdict's message is stored as the test property words.<what> and is also printed, whether
// it passed or failed.
void noteWords(const std::string& what, const ::testing::AssertionResult& verdict) {
    ::testing::Test::RecordProperty("words." + what, verdict.message());
    std::cout << "[ words    ] " << what << ": " << verdict.message() << std::endl;
}

}  // namespace e2e
