#include "Parlowen/model/ReadAloudEngineKind.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace parlowen {
namespace {

// A row per kind, whatever the order of the cases: its identifier is what is
// stored and reads back as its kind, and an engine has a price exactly when
// its text goes to a service.
TEST(ReadAloudEngineTable, EveryKindHasOneRowWhoseFactsAgree) {
    std::set<std::string_view> identifiers;
    for (auto kind : allCases<ReadAloudEngineKind>()) {
        const auto& row = info(kind);
        SCOPED_TRACE(std::string(row.identifier));
        EXPECT_EQ(row.kind, kind);
        EXPECT_EQ(std::count_if(kReadAloudEngines.begin(), kReadAloudEngines.end(),
                                [kind](const ReadAloudEngineInfo& e) { return e.kind == kind; }),
                  1);
        EXPECT_TRUE(identifiers.insert(row.identifier).second) << "identifier used twice";
        EXPECT_EQ(rawValue(kind), row.identifier);
        EXPECT_EQ(fromRawValue<ReadAloudEngineKind>(row.identifier), kind);
        EXPECT_EQ(isCloud(kind), row.cloud);
        EXPECT_EQ(row.price.has_value(), row.cloud);
        EXPECT_EQ(displayName(kind), row.name);
        for (std::string_view text :
             {row.name, row.voicesName, row.label, row.cardName, row.cardSymbol, row.cardBadge, row.description})
            EXPECT_FALSE(text.empty());
    }
    EXPECT_EQ(allCases<ReadAloudEngineKind>().size(), kReadAloudEngines.size());
}

}  // namespace
}  // namespace parlowen
