#pragma once

// A Burkhard-Keller tree over the lower-cased texts of vocabulary terms, keyed
// by edit distance: finds every term within a radius of a text without
// comparing the text with every term. Built once, never changed; searches
// may run from any number of threads.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Auralith/asr/vocabulary/CustomVocabulary.h"
#include "Auralith/asr/vocabulary/TermCharacters.h"

namespace auralith {

class BKTree {
public:
    struct Node {
        CustomVocabularyTerm term;
        std::string normalizedText;  // the term's `textLowercased`
        // (distance to this node's text, index of the child node), ascending by distance.
        std::vector<std::pair<int, std::size_t>> children;
        vocabulary::Characters characters;  // of `normalizedText`
    };

    struct SearchResult {
        CustomVocabularyTerm term;
        std::string normalizedText;
        int distance = 0;
    };

    BKTree() = default;
    explicit BKTree(const std::vector<CustomVocabularyTerm>& terms);

    // Every stored term whose lower-cased text lies within `radius` edits of
    // the lower-cased query, in no defined order. A negative radius finds nothing.
    std::vector<SearchResult> search(std::string_view query, int radius) const;

    // The same search over a query already split into lower-cased
    // characters: (node index, distance) pairs.
    std::vector<std::pair<std::size_t, int>> searchCharacters(const vocabulary::Characters& query, int radius) const;

    bool isEmpty() const { return nodes_.empty(); }
    int termCount() const { return termCount_; }

    // The root is node 0 when the tree is not empty.
    const Node* root() const { return nodes_.empty() ? nullptr : &nodes_.front(); }
    const Node& node(std::size_t index) const { return nodes_[index]; }
    // The child of `parent` under the key, or null.
    const Node* child(const Node& parent, int distance) const;

private:
    std::vector<Node> nodes_;
    int termCount_ = 0;
};

}  // namespace auralith
