/*
 * Checks candidate extraction (order, limit, stop words, case-insensitive repeats, word
 * boundaries), the fixed stop-word count, chunked slicing, and the hint model against a real
 * settings store. A ManualExecutor stands in for the main executor, so advance moves time by hand
 * and dismissals fire at exact moments. The model tests trace adds and duplicate confirmations,
 * dismiss delays of 0.7 s and 1 s, closing and reopening, and a model destroyed while a dismissal
 * is pending.
 */
#include "Parlowen/dictation/QuickAddHint.h"

#include <gtest/gtest.h>

#include "Parlowen/services/settings/testing/SettingsFixture.h"
#include "platform/runtime/ManualExecutor.h"

namespace {

using parlowen::QuickAddHint;
using parlowen::QuickAddHintModel;
using Strings = std::vector<std::string>;

TEST(QuickAddHintCandidates, PicksCapitalisedThenLongWords) {
    struct Case {
        std::string text;
        std::ptrdiff_t limit;
        Strings expected;
    };
    // In the first case the limit of 8 exceeds the six survivors: "at" and "the" are stop words,
    // "then" is lower case and four graphemes long, and the final "priya" repeats "Priya".
    const Case cases[] = {
        {"Met Priya at the Oakland office yesterday, then emailed priya", 8,
         {"Met", "Priya", "Oakland", "office", "yesterday", "emailed"}},
        {"Met Priya at the Oakland office yesterday, then emailed priya", 3, {"Met", "Priya", "Oakland"}},
        {"Met Priya", 0, {}},
        {"Met Priya", -1, {}},
        // A short lower-case word hides its later capitalised form.
        {"bob met Bob", 8, {}},
        // Hyphens and ASCII apostrophes stay inside words and are trimmed at the ends.
        {"state-of-the-art don't --Quon'' 'tis", 8, {"Quon", "state-of-the-art", "don't"}},
        {"don\u2019t worry", 8, {"worry"}},  // a typographic apostrophe separates
        {"I am OK, Im fine", 8, {}},
        {"\u00C9mile visited Z\u00FCrich twice", 8, {"\u00C9mile", "Z\u00FCrich", "visited", "twice"}},
        {"Kubernetes kubernetes KUBERNETES", 8, {"Kubernetes"}},
        {"x Y 12 2024", 8, {}},  // single characters, and digits too short
        {"", 8, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(QuickAddHint::extractCandidates(c.text, c.limit), c.expected) << c.text;
}

TEST(QuickAddHintCandidates, StopWordsAreTheFixedList) {
    // Pins the list size so an added or removed stop word is noticed; the list has rows of 11, 11,
    // 11, 11 and 10.
    EXPECT_EQ(QuickAddHintModel::stopWords().size(), 54u);
}

// chunked cuts into slices of the given size, in order, with a shorter last slice; a size of zero
// or below yields the whole input as one slice, and an empty input yields no slices whatever the
// size.
TEST(Chunked, SlicesInOrder) {
    const Strings nine{"1", "2", "3", "4", "5", "6", "7", "8", "9"};
    EXPECT_EQ(parlowen::chunked(nine, 4),
              (std::vector<Strings>{{"1", "2", "3", "4"}, {"5", "6", "7", "8"}, {"9"}}));
    EXPECT_EQ(parlowen::chunked(Strings{"1", "2"}, 2), (std::vector<Strings>{{"1", "2"}}));
    EXPECT_EQ(parlowen::chunked(nine, 0), std::vector<Strings>{nine});
    EXPECT_EQ(parlowen::chunked(nine, -3), std::vector<Strings>{nine});
    EXPECT_TRUE(parlowen::chunked(Strings{}, 4).empty());
    EXPECT_TRUE(parlowen::chunked(Strings{}, 0).empty());
}

// Members initialise in declaration order, so main and prefs exist before model binds references
// to them; model must stay below them.
class QuickAddHintModelTest : public settingstest::StoreTest {
protected:
    void SetUp() override {
        // Seeds one existing hint so appended words can be seen landing after it.
        prefs->dictationContextualPhrases.set({"Parlowen"});
        model.onDismiss = [this] { ++dismissals; };
    }
    Strings hints() const { return prefs->dictationContextualPhrases(); }

    platform::ManualExecutor main;
    std::unique_ptr<parlowen::PreferencesStore> prefs = open();
    Strings recent{"Priya", "Oakland"};
    // The provider returns a copy of recent on every call, so a test can change recent between
    // showings.
    QuickAddHintModel model{*prefs, [this] { return recent; }, main};
    int dismissals = 0;
};

TEST_F(QuickAddHintModelTest, AddsTrimmedWordOnceAndConfirms) {
    EXPECT_TRUE(model.add("  Kubernetes \n"));
    EXPECT_EQ(hints(), (Strings{"Parlowen", "Kubernetes"}));
    // A freshly opened store reads the same list, showing the add was persisted.
    EXPECT_EQ(open()->dictationContextualPhrases(), hints());  // persisted
    EXPECT_EQ(model.lastAddedConfirmation(), "Added \u201CKubernetes\u201D to Recognition Hints.");

    EXPECT_FALSE(model.add("Kubernetes"));
    EXPECT_EQ(hints(), (Strings{"Parlowen", "Kubernetes"}));
    EXPECT_EQ(model.lastAddedConfirmation(), "\u201CKubernetes\u201D is already in your hints.");

    EXPECT_TRUE(model.add("kubernetes"));  // another spelling is another hint
    EXPECT_EQ(hints(), (Strings{"Parlowen", "Kubernetes", "kubernetes"}));
}

TEST_F(QuickAddHintModelTest, BlankEntryChangesNothing) {
    model.entry.set(" \t\n ");
    EXPECT_FALSE(QuickAddHintModel::canAdd(model.entry()));
    // The write count is taken before the attempt so the blank add can be shown to write nothing.
    const int writes = defaults.writeCount();
    EXPECT_FALSE(model.add(model.entry()));
    EXPECT_EQ(defaults.writeCount(), writes);
    EXPECT_EQ(model.lastAddedConfirmation(), std::nullopt);
    EXPECT_EQ(main.pendingTimers(), 0u);

    EXPECT_TRUE(QuickAddHintModel::canAdd(" x "));
}

TEST_F(QuickAddHintModelTest, DismissesAfterSevenTenthsWhenAddedAndOneSecondForDuplicate) {
    model.entry.set("Kubernetes");
    model.add(model.entry());
    EXPECT_EQ(model.entry(), "Kubernetes");  // add leaves the entry as it is
    // Advancing 699 ms and then 1 ms pins the dismissal after adding to exactly 700 ms; the
    // duplicate below pins 1000 ms the same way.
    main.advance(platform::milliseconds(699));
    EXPECT_EQ(dismissals, 0);
    main.advance(platform::milliseconds(1));
    EXPECT_EQ(dismissals, 1);

    model.add("Kubernetes");
    main.advance(platform::milliseconds(999));
    EXPECT_EQ(dismissals, 1);
    main.advance(platform::milliseconds(1));
    EXPECT_EQ(dismissals, 2);
}

// Trace: the add at 0 is due at 0.7 s, the duplicate at 0.5 s is due at 1.5 s; at 0.7 s only the
// first has fired, at 1.5 s both have.
TEST_F(QuickAddHintModelTest, EachConfirmationDismissesOnItsOwnSchedule) {
    model.add("Alpha");                       // dismiss at 0.7 s
    main.advance(platform::milliseconds(500));
    model.add("Alpha");                       // dismiss at 1.5 s
    main.advance(platform::milliseconds(200));
    EXPECT_EQ(dismissals, 1);
    main.advance(platform::milliseconds(800));
    EXPECT_EQ(dismissals, 2);
}

TEST_F(QuickAddHintModelTest, ClosingClearsEntryAndDropsPendingDismissal) {
    model.willShow();
    model.entry.set("Kubernetes");
    model.add(model.entry());
    // Taken after willShow; closing must leave it unchanged.
    const auto token = model.focusToken();

    model.panelWillClose();
    EXPECT_EQ(model.entry(), "");
    EXPECT_EQ(model.lastAddedConfirmation(), std::nullopt);
    EXPECT_EQ(model.recentWords(), recent);
    EXPECT_EQ(model.focusToken(), token);

    // Shown again before the old dismissal was due: it must not close this showing.
    model.willShow();
    // Two seconds passes the 0.7 s dismissal, yet the close bumped showing_ and willShow does not
    // restore it, so nothing fires.
    main.advance(platform::seconds(2));
    EXPECT_EQ(dismissals, 0);
}

TEST_F(QuickAddHintModelTest, NoDismissalWithoutHandlerOrAfterTheModelIsGone) {
    model.onDismiss = nullptr;
    model.add("Alpha");
    // Only shows that a due dismissal with no handler set runs without effect.
    main.advance(platform::seconds(1));  // runs with no handler set

    // A null provider is accepted; this model is destroyed with its dismissal still pending, and
    // the later advance must not reach its handler.
    auto other = std::make_unique<QuickAddHintModel>(*prefs, nullptr, main);
    int calls = 0;
    other->onDismiss = [&] { ++calls; };
    other->add("Beta");
    other.reset();
    main.advance(platform::seconds(1));
    EXPECT_EQ(calls, 0);
}

TEST_F(QuickAddHintModelTest, ShowingOffersLatestWordsAndMovesFocus) {
    const auto token = model.focusToken();
    model.willShow();
    EXPECT_EQ(model.recentWords(), recent);
    EXPECT_EQ(model.focusToken(), token + 1);

    recent = {"Zürich"};
    model.willShow();
    EXPECT_EQ(model.recentWords(), recent);

    model.pickRecentWord("Zürich");
    EXPECT_EQ(model.entry(), "Zürich");
    // Two willShow calls and one pick each add one.
    EXPECT_EQ(model.focusToken(), token + 3);
    EXPECT_EQ(hints(), Strings{"Parlowen"});  // picked, not added
}

}  // namespace
