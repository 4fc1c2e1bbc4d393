/*
 * Stores the terms in one vector of nodes with node 0 as the root; each child is keyed by its edit
 * distance to its parent. Construction walks down from the root and appends. Searches walk the
 * same vector with an explicit stack and prune with the triangle inequality. Nothing changes the
 * nodes after the constructor, so indices and node pointers stay valid for the tree's life.
 */
#include "Auralith/asr/vocabulary/BKTree.h"

#include <algorithm>
#include <cstdint>
#include <span>

#include "Auralith/foundation/Language.h"

namespace auralith {

BKTree::BKTree(const std::vector<CustomVocabularyTerm>& terms) : termCount_(static_cast<int>(terms.size())) {
    nodes_.reserve(terms.size());
    // Inserting the terms one by one in list order gives the same tree as
    // grouping them level by level, and needs no recursion.
    for (const auto& term : terms) {
        Node entry{term, term.textLowercased, {}, vocabulary::characters(term.textLowercased)};
        if (nodes_.empty()) {
            nodes_.push_back(std::move(entry));
            continue;
        }
        // Descend while some child already has key d, the new term's distance to the current node;
        // equal texts therefore land under key 0. The new node's index is nodes_.size() before the
        // push, and lower_bound keeps the children ascending.
        std::size_t at = 0;
        while (true) {
            const int d = static_cast<int>(vocabulary::editDistance(entry.characters, nodes_[at].characters));
            auto& children = nodes_[at].children;
            const auto it = std::lower_bound(children.begin(), children.end(), d,
                                             [](const auto& c, int key) { return c.first < key; });
            if (it != children.end() && it->first == d) {
                at = it->second;
                continue;
            }
            children.insert(it, {d, nodes_.size()});
            nodes_.push_back(std::move(entry));
            break;
        }
    }
}

// Linear scan of the children; null when no key equals `distance`.
const BKTree::Node* BKTree::child(const Node& parent, int distance) const {
    for (const auto& [key, index] : parent.children)
        if (key == distance) return &nodes_[index];
    return nullptr;
}

std::vector<std::pair<std::size_t, int>> BKTree::searchCharacters(const vocabulary::Characters& query,
                                                                  int radius) const {
    std::vector<std::pair<std::size_t, int>> found;
    if (nodes_.empty()) return found;
    const std::int64_t r = radius;
    std::vector<std::size_t> stack{0};
    while (!stack.empty()) {
        const Node& node = nodes_[stack.back()];
        const std::size_t index = stack.back();
        stack.pop_back();
        // Beyond both the radius and the largest child key plus the radius
        // the exact distance no longer matters: nothing matches below.
        const std::int64_t largestKey = node.children.empty() ? 0 : node.children.back().first;
        const std::int64_t bound = std::max<std::int64_t>(r, largestKey + r);
        // Skips a node without computing its distance when even the widest useful bound is
        // negative, as with a negative radius and no children.
        if (bound < 0) continue;
        const std::int64_t d = static_cast<std::int64_t>(
            vocabulary::distanceWithin(query, node.characters, static_cast<std::size_t>(bound)));
        if (d > bound) continue;
        if (d <= r) found.emplace_back(index, static_cast<int>(d));
        // Only children keyed within [d - r, d + r] can hold a match, by the triangle inequality;
        // example: r = 1 and d = 2 visit keys 1 to 3. A negative r leaves high below low, so no
        // child is pushed.
        const std::int64_t low = std::max<std::int64_t>(0, d - r);
        const std::int64_t high = d + r;
        for (const auto& [key, child] : node.children)
            if (key >= low && key <= high) stack.push_back(child);
    }
    return found;
}

std::vector<BKTree::SearchResult> BKTree::search(std::string_view query, int radius) const {
    std::vector<SearchResult> results;
    for (const auto& [index, distance] : searchCharacters(vocabulary::lowercasedCharacters(query), radius))
        results.push_back({nodes_[index].term, nodes_[index].normalizedText, distance});
    return results;
}

}  // namespace auralith
