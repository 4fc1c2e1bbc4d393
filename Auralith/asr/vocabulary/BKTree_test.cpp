/*
 * Checks the tree's shape with duplicate texts, its radius edges including a negative radius, and,
 * on seeded random vocabularies, that its results equal a Levenshtein comparison against every
 * term. Results are compared as multisets of (text, distance), because search gives no order and
 * equal texts are each found once.
 */
#include "Auralith/asr/vocabulary/BKTree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <utility>

#include "Auralith/foundation/Language.h"
#include "platform/text/Unicode.h"

namespace auralith {
namespace {

std::vector<CustomVocabularyTerm> terms(std::initializer_list<const char*> texts) {
    std::vector<CustomVocabularyTerm> out;
    for (const char* t : texts) out.emplace_back(t);
    return out;
}

std::multiset<std::pair<std::string, int>> found(const BKTree& tree, std::string_view query, int radius) {
    std::multiset<std::pair<std::string, int>> out;
    for (const auto& r : tree.search(query, radius)) out.emplace(r.term.text, r.distance);
    return out;
}

TEST(BKTreeTest, EmptyTreeFindsNothing) {
    const BKTree tree(std::vector<CustomVocabularyTerm>{});
    EXPECT_TRUE(tree.isEmpty());
    EXPECT_EQ(tree.termCount(), 0);
    EXPECT_TRUE(tree.search("anything", 5).empty());
}

TEST(BKTreeTest, DuplicateTextsAreChildrenUnderKeyZero) {
    const BKTree tree(terms({"Kubernetes", "kubernetes", "Kubernets"}));
    ASSERT_FALSE(tree.isEmpty());
    EXPECT_EQ(tree.termCount(), 3);
    const auto* root = tree.root();
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->term.text, "Kubernetes");
    EXPECT_EQ(root->normalizedText, "kubernetes");
    // "kubernetes" lowers to the root's text, distance 0; "Kubernets" is one deletion away, so it
    // sits under key 1.
    ASSERT_NE(tree.child(*root, 0), nullptr);
    EXPECT_EQ(tree.child(*root, 0)->term.text, "kubernetes");
    ASSERT_NE(tree.child(*root, 1), nullptr);
    EXPECT_EQ(tree.child(*root, 1)->term.text, "Kubernets");

    using Hits = std::multiset<std::pair<std::string, int>>;
    EXPECT_EQ(found(tree, "KUBERNETES", 0), (Hits{{"Kubernetes", 0}, {"kubernetes", 0}}));
    EXPECT_EQ(found(tree, "KUBERNETES", 1), (Hits{{"Kubernetes", 0}, {"kubernetes", 0}, {"Kubernets", 1}}));
}

TEST(BKTreeTest, RadiusSearchesAndTheirEdges) {
    using Hits = std::multiset<std::pair<std::string, int>>;
    const BKTree animals(terms({"cat", "bat", "cart", "dog"}));
    // "bat" is one substitution and "cart" one insertion away; "dog" is 3 edits away, so it
    // appears only at radius 3.
    EXPECT_EQ(found(animals, "cat", 1), (Hits{{"cat", 0}, {"bat", 1}, {"cart", 1}}));
    EXPECT_TRUE(animals.search("cat", -1).empty());
    EXPECT_EQ(found(animals, "cat", 3).size(), 4u);

    // Multi-word texts are stored whole; the query is lower-cased, nothing more.
    const BKTree places(terms({"New York", "Boston"}));
    EXPECT_EQ(found(places, "newyork", 1), (Hits{{"New York", 1}}));
    // The doubled space is one edit from the stored text, so radius 0 finds nothing.
    EXPECT_EQ(found(places, "new  york", 0), Hits{});
    EXPECT_EQ(found(places, "NEW YORK", 0), (Hits{{"New York", 0}}));
}

// The tree must find exactly what comparing with every term finds.
TEST(BKTreeTest, MatchesABruteForceSearchOverRandomVocabularies) {
    // A fixed seed makes every run identical; the five-letter alphabet makes duplicates and near
    // neighbours common.
    std::mt19937 rng(70);
    const std::string alphabet = "abcde";
    const auto randomText = [&](int maxLength) {
        std::string s;
        const int length = static_cast<int>(rng() % static_cast<unsigned>(maxLength + 1));
        for (int k = 0; k < length; ++k) s += alphabet[rng() % alphabet.size()];
        if (rng() % 7 == 0) s += "\u00E9";  // a character outside ASCII now and then
        // An occasional capital first letter checks that terms and query are both compared
        // lower-cased.
        if (rng() % 5 == 0 && !s.empty() && s[0] >= 'a' && s[0] <= 'e') s[0] = static_cast<char>(s[0] - 'a' + 'A');
        return s;
    };
    for (int round = 0; round < 40; ++round) {
        std::vector<CustomVocabularyTerm> vocabulary;
        // Sizes run from 0 to 59, so an empty vocabulary occurs; texts may be empty too.
        const int size = static_cast<int>(rng() % 60);
        for (int t = 0; t < size; ++t) vocabulary.emplace_back(randomText(7));
        const BKTree tree(vocabulary);
        EXPECT_EQ(tree.termCount(), size);
        for (int q = 0; q < 20; ++q) {
            const std::string query = randomText(8);
            // Radius runs from -1 to 3; at -1 the expected set stays empty.
            const int radius = static_cast<int>(rng() % 5) - 1;
            std::multiset<std::pair<std::string, int>> expected;
            for (const auto& term : vocabulary) {
                const auto d = static_cast<int>(
                    StringUtils::levenshteinDistance(platform::text::lowercased(query), term.textLowercased));
                if (d <= radius) expected.emplace(term.text, d);
            }
            EXPECT_EQ(found(tree, query, radius), expected) << query << " radius " << radius;
        }
    }
}

}  // namespace
}  // namespace auralith
