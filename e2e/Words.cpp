#include "e2e/Words.h"

#include <algorithm>

#include "e2e/Session.h"

namespace e2e {

namespace {

// Letters to change, add or drop to turn one word into the other.
std::size_t spellingDistance(const std::string& a, const std::string& b) {
    std::vector<std::size_t> previous(b.size() + 1), current(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        current[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j)
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + (a[i - 1] != b[j - 1])});
        std::swap(previous, current);
    }
    return previous[b.size()];
}

std::string joinedWords(const std::vector<std::string>& words, std::size_t from, std::size_t count) {
    std::string out;
    for (std::size_t i = from; i < from + count; ++i) out += (out.empty() ? "" : " ") + words[i];
    return out;
}

}  // namespace

WordAlignment alignWords(const std::vector<std::string>& said, const std::vector<std::string>& landed) {
    const std::size_t n = said.size(), m = landed.size();
    // cost[i][j]: the fewest edits that turn said[i..] into landed[j..].
    std::vector<std::vector<std::size_t>> cost(n + 1, std::vector<std::size_t>(m + 1, 0));
    for (std::size_t i = n + 1; i-- > 0;)
        for (std::size_t j = m + 1; j-- > 0;) {
            if (i == n) cost[i][j] = m - j;
            else if (j == m) cost[i][j] = n - i;
            else
                cost[i][j] = std::min({cost[i + 1][j + 1] + (said[i] != landed[j]), cost[i + 1][j] + 1,
                                       cost[i][j + 1] + 1});
        }
    WordAlignment a;
    a.saidWords = said;
    a.landedWords = landed;
    using Step = WordAlignment::Step;
    for (std::size_t i = 0, j = 0; i < n || j < m;) {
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

std::size_t WordAlignment::errors(std::size_t from, std::size_t to) const {
    std::size_t n = 0;
    // Extra words count with the said word in front of them (the first said word when none is).
    std::size_t owner = 0;
    for (const auto& p : pairs) {
        if (p.said) owner = *p.said;
        if (owner >= from && owner < to && p.step != Step::match) ++n;
    }
    return n;
}

bool WordAlignment::heardAsSaid(std::size_t index) const {
    for (const auto& p : pairs) {
        if (p.said != index) continue;
        if (p.step == Step::match) return true;
        if (p.step != Step::misheard) return false;
        const std::string& word = saidWords[index];
        const std::string& heard = landedWords[*p.landed];
        return spellingDistance(word, heard) <= std::max<std::size_t>(1, word.size() / 3);
    }
    return false;
}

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

std::size_t recogniserSlack(std::size_t words) { return std::max<std::size_t>(2, words / 4); }

::testing::AssertionResult landedWhole(const std::string& said, const std::string& landed,
                                       std::optional<std::size_t> slack) {
    const auto saidWords = wordsOf(said);
    const auto a = alignWords(saidWords, wordsOf(landed));
    const std::size_t allowed = slack.value_or(recogniserSlack(saidWords.size()));
    const auto repeated = a.repeats();
    const bool whole = repeated.empty() && a.errors() <= allowed;
    auto result = whole ? ::testing::AssertionSuccess() : ::testing::AssertionFailure();
    result << a.errors() << " of " << saidWords.size() << " words misheard, missing or extra (" << allowed
           << " allowed)";
    for (const auto& r : repeated) result << ", \"" << r << "\" twice";
    return result << ": " << a.trace() << "\n  landed: \"" << landed << "\"";
}

}  // namespace e2e
