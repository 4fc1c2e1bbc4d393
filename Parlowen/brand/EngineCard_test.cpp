/*
 * Tests the engine card in two layers: the EngineCardRules table that gives each read-aloud engine
 * kind its symbol, name, badge and accessibility texts, and the EngineCard widget built from that
 * table. The EngineCardTest fixture builds one card at a time inside a themed host and counts the
 * select and preview callbacks, so each test can check size, selection styling, hit areas,
 * keyboard activation and the card's single accessible element. A separate test lays every engine
 * out, selected and unselected, once per theme and compares the result with stored screenshots.
 */
#include "Parlowen/brand/EngineCard.h"

#include <QAccessible>
#include <QGridLayout>
#include <QLabel>

#include <gtest/gtest.h>

#include "Parlowen/brand/testing/BrandViewsFixture.h"
#include "Parlowen/brand/EngineCardRules.h"
#include "Parlowen/services/look/ThemePalette.h"
#include "platform/ui/Buttons.h"
#include "platform/ui/testing/ScreenshotDir.h"
#include "platform/ui/testing/ScreenshotFixture.h"
#include "platform/ui/ShrinkingLabel.h"
#include "platform/ui/Surfaces.h"
#include "platform/ui/SymbolLabel.h"
#include "platform/ui/ThemeScope.h"

namespace parlowen {
namespace {

using K = ReadAloudEngineKind;
using platform::ui::SymbolLabel;
using platform::ui::systemColors;
using platform::ui::toQColor;

using testsupport::kShots;

// The accessibility label is always the card name, a comma and a space, then the badge, and the
// hint wraps the name in a fixed sentence, so changing a name in the table changes all three texts
// together.
TEST(EngineCardRules, EachKindHasItsSymbolNameBadgeAndAccessibleTexts) {
    struct Case {
        K kind;
        const char* symbol;
        const char* name;
        const char* badge;
    } cases[] = {
        {K::appleSpeech, "speaker.wave.2.fill", "System voice", "Free · On-device"},
        {K::kokoro, "cpu", "Quon voices", "Free · On-device"},
        {K::openai, "cloud", "OpenAI TTS", "BYOK · ~$0.015/1K"},
        {K::cartesia, "cloud.bolt", "Cartesia", "BYOK · ~$0.30/1K"},
        {K::elevenlabs, "cloud.sun", "ElevenLabs", "BYOK · ~$0.30/1K"},
    };
    // Each case is checked both through info(kind) and through the two accessibility helpers, so
    // the table and the helpers cannot drift apart.
    for (const auto& c : cases) {
        const auto& engine = info(c.kind);
        EXPECT_EQ(engine.kind, c.kind);
        EXPECT_EQ(engine.cardSymbol, c.symbol);
        EXPECT_EQ(engine.cardName, c.name);
        EXPECT_EQ(engine.cardBadge, c.badge);
        EXPECT_EQ(engineCardAccessibilityLabel(c.kind), std::string(c.name) + ", " + c.badge);
        EXPECT_EQ(engineCardAccessibilityHint(c.kind),
                  std::string("Tap to select ") + c.name + " as the read-aloud engine.");
    }
    // The size of a download comes from the model the program would fetch, never from the table.
    EXPECT_EQ(engineCardBadge(K::kokoro, "92 MB"), "Free · On-device · 92 MB");
    // With a size given, the label picks up the extended badge, but the hint stays the same
    // because it names only the engine.
    EXPECT_EQ(engineCardAccessibilityLabel(K::kokoro, "92 MB"), "Quon voices, Free · On-device · 92 MB");
    EXPECT_EQ(engineCardAccessibilityHint(K::kokoro), "Tap to select Quon voices as the read-aloud engine.");
}

// Each card gets host as its parent, and the counters record how often the card invokes its select
// and preview callbacks.
class EngineCardTest : public ::testing::Test {
protected:
    // The card is shown before the theme is applied to host, and settle() runs last so that layout
    // and styling are final before any geometry is read. The size member is passed at
    // construction, so a test must set it before calling make.
    EngineCard* make(K kind, bool selected) {
        card = new EngineCard(kind, selected, [this] { ++selects; }, [this] { ++previews; }, size, &host);
        card->show();
        platform::ui::ThemeScope::apply(&host, hearthPalette());
        host.resize(200, 140);
        host.show();
        platform::ui::testing::settle();
        return card;
    }
    QWidget* child(const char* name) { return card->findChild<QWidget*>(name); }

    // The host owns each card as a child, which is why tests delete card before calling make
    // again; otherwise old cards would pile up inside the same host.
    platform::ui::ThemedBackground host;
    EngineCard* card = nullptr;
    std::optional<std::string> size;
    int selects = 0;
    int previews = 0;
};

TEST_F(EngineCardTest, TheWidgetShowsTheKindsTexts) {
    for (const auto& engine : kReadAloudEngines) {
        make(engine.kind, false);
        // Every card has the same fixed size, 148 by 112, whatever its engine; the screenshot
        // test's window size depends on this.
        EXPECT_EQ(card->size(), QSize(148, 112));
        EXPECT_EQ(card->findChild<SymbolLabel*>("symbol")->symbol(), engine.cardSymbol);
        EXPECT_EQ(card->nameLabel()->fullText().toStdString(), engine.cardName);
        EXPECT_EQ(card->findChild<QLabel*>("badge")->text().toStdString(), engine.cardBadge);
        // Deleting the card here also removes it from host, so the next make starts with an empty
        // host.
        delete card;
    }
    size = "92 MB";
    make(K::kokoro, true);
    EXPECT_EQ(card->findChild<QLabel*>("badge")->text().toStdString(), "Free · On-device · 92 MB");
    EXPECT_EQ(card->accessibleName().toStdString(), "Quon voices, Free · On-device · 92 MB");
}

// The name and badge positions of the unselected card are saved before it is deleted and then
// compared with the selected card's, which shows that the check mark and the Preview button do not
// push the text stack down.
TEST_F(EngineCardTest, AnUnselectedCardIsQuietAndTheSelectedOneCarriesCheckAndPreview) {
    make(K::openai, false);
    EXPECT_EQ(child("check"), nullptr);
    EXPECT_EQ(child("preview"), nullptr);
    EXPECT_EQ(card->borderWidth(), 1);
    EXPECT_EQ(card->borderColor(), toQColor(systemColors(hearthPalette()).separator));
    EXPECT_EQ(card->findChild<SymbolLabel*>("symbol")->tintColor(), toQColor(systemColors(hearthPalette()).secondary));
    const int nameY = child("name")->y();
    const int badgeY = child("badge")->y();
    delete card;

    make(K::openai, true);
    ASSERT_NE(child("check"), nullptr);
    EXPECT_TRUE(child("check")->isVisible());
    ASSERT_NE(card->previewButton(), nullptr);
    EXPECT_EQ(card->previewButton()->text(), "Preview");
    EXPECT_EQ(card->borderWidth(), 2);
    EXPECT_EQ(card->borderColor(), toQColor(hearthPalette().accent));
    EXPECT_EQ(card->findChild<SymbolLabel*>("symbol")->tintColor(), toQColor(hearthPalette().accent));
    EXPECT_EQ(child("name")->y(), nameY) << "the stack stays top-aligned";
    EXPECT_EQ(child("badge")->y(), badgeY);
    EXPECT_GT(card->previewButton()->y(), badgeY) << "Preview sits at the bottom";
}

// The four clicks separate the Preview button from the rest of the card. A click in the left
// padding and one on the name label both select, while a click at (0.5, 0.5) falls outside the
// rounded outline and does nothing.
TEST_F(EngineCardTest, PreviewPreviewsAndTheRestOfTheOutlineSelects) {
    make(K::kokoro, true);
    card->previewButton()->click();
    EXPECT_EQ(previews, 1);
    EXPECT_EQ(selects, 0);

    brandtest::clickAt(card, QPointF(4, 60));  // the left padding
    EXPECT_EQ(selects, 1);
    brandtest::clickAt(card, child("name")->geometry().center());
    EXPECT_EQ(selects, 2);
    brandtest::clickAt(card, QPointF(0.5, 0.5));  // outside the rounded corner
    EXPECT_EQ(selects, 2);
    EXPECT_EQ(previews, 1);

    // Space and Return each select once, taking the count from 2 to 4, while the Preview button
    // keeps its own tab stop so the keyboard can still reach preview.
    brandtest::pressKey(card, Qt::Key_Space);
    brandtest::pressKey(card, Qt::Key_Return);
    EXPECT_EQ(selects, 4);
    EXPECT_EQ(card->previewButton()->focusPolicy() & Qt::TabFocus, Qt::TabFocus) << "Preview is its own stop";
}

// The card reports no accessible children, so its labels are not read out separately. Its name and
// description come from the rules helpers, and its selected state follows the constructor flag.
TEST_F(EngineCardTest, IsOneAccessibleElementWithLabelHintAndSelectedState) {
    size = "92 MB";
    for (bool selected : {true, false}) {
        make(K::kokoro, selected);
        auto* accessible = QAccessible::queryAccessibleInterface(card);
        ASSERT_NE(accessible, nullptr);
        EXPECT_EQ(accessible->text(QAccessible::Name), QString::fromUtf8("Quon voices, Free · On-device · 92 MB"));
        EXPECT_EQ(accessible->text(QAccessible::Description),
                  "Tap to select Quon voices as the read-aloud engine.");
        EXPECT_EQ(accessible->state().selected, selected);
        EXPECT_EQ(accessible->childCount(), 0);
        delete card;
    }
}

// The name label first scales its font down, to no less than 85 %, and only then elides; the
// label's height is recorded first to show that it never wraps.
TEST_F(EngineCardTest, ALongNameShrinksOnOneLineBeforeItIsCut) {
    make(K::elevenlabs, false);
    auto* name = card->nameLabel();
    const int height = name->height();
    const QFontMetricsF full(name->baseFont());
    const double width = name->contentsRect().width();

    // A little too wide: shrinks, keeps every letter.
    QString slightly = QStringLiteral("ElevenLabs");
    while (full.horizontalAdvance(slightly) < width * 1.08) slightly += QLatin1Char('x');
    // The text is padded with x until it is at least 8 % wider than the label at full size. That
    // needs a scale of about 1 / 1.08 ≈ 0.93, which is above the 0.85 floor, so every letter still
    // fits.
    name->setFullText(slightly);
    EXPECT_LT(name->currentScale(), 1.0);
    EXPECT_GE(name->currentScale(), 0.85);
    EXPECT_FALSE(name->isElided());

    // Far too wide: 85 %, then cut.
    name->setFullText(QStringLiteral("ElevenLabs Multilingual Turbo Voice Engine"));
    // This text needs far more shrinking than the floor allows, so the scale stops at exactly 0.85
    // and the rest is cut off.
    EXPECT_DOUBLE_EQ(name->currentScale(), 0.85);
    EXPECT_TRUE(name->isElided());
    EXPECT_FALSE(name->text().contains('\n'));
    EXPECT_EQ(name->height(), height) << "one line";
}

// For each theme, the first grid row holds every engine unselected and the second holds them
// selected. The _selected suffix keeps each card's object name unique in names.
TEST(EngineCardScreenshots, TheFiveCardsSelectedAndNotInEveryTheme) {
    for (Theme theme : allCases<Theme>()) {
        platform::ui::ThemedBackground window;
        platform::ui::ThemeScope::apply(&window, palette(theme));
        auto* grid = new QGridLayout(&window);
        grid->setContentsMargins(16, 16, 16, 16);
        grid->setSpacing(10);
        std::vector<std::string> names;
        for (int selected = 0; selected < 2; ++selected) {
            int column = 0;
            for (const auto& engine : kReadAloudEngines) {
                auto* card = new EngineCard(engine.kind, selected == 1, [] {}, [] {});
                card->setObjectName(card->objectName() + (selected ? "_selected" : ""));
                names.push_back(card->objectName().toStdString());
                grid->addWidget(card, selected, column++);
            }
        }
        // The width is 16 + 16 for the margins, plus 148 × 5 for the cards, plus 40 for the four
        // 10-pixel gaps between five columns, giving 812. The height is 32 + 224 + 10 = 266 for
        // two rows.
        window.resize(16 * 2 + 148 * 5 + 40, 16 * 2 + 112 * 2 + 10);
        platform::ui::testing::expectScreenshot(&window, kShots / ("engine-cards-" + std::string(rawValue(theme)) + ".png"),
                                                names);
    }
}

}  // namespace
}  // namespace parlowen
