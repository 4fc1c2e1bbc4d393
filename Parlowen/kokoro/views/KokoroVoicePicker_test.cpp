/*
 * Tests KokoroVoicePicker inside a themed 460×360 window. The picker is bound to an Observable
 * holding the stored voice id. Each preview callback records the value stored at that moment.
 * Helpers find widgets by the object names the picker assigns ("voice_<id>", "select", "check",
 * "preview"). The tests check list contents and order, selection through taps and stored values,
 * that selection comes before preview, the accessibility texts, and a screenshot.
 */
#include "Parlowen/kokoro/views/KokoroVoicePicker.h"

#include <QAbstractButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include "Parlowen/kokoro/KokoroVoiceCatalog.h"
#include "platform/ui/Finders.h"
#include "platform/ui/IconRegistry.h"
#include "platform/ui/testing/ScreenshotFixture.h"
#include "platform/ui/Surfaces.h"
#include "platform/ui/SymbolLabel.h"
#include "platform/ui/ThemeScope.h"

namespace parlowen {
namespace {

using platform::ui::findAllNamed;
using platform::ui::findNamed;

class KokoroVoicePickerTest : public ::testing::Test {
protected:
    platform::Observable<std::optional<std::string>> stored{std::nullopt};
    // Filled inside the preview callback, so it shows what was stored when the preview ran, not
    // afterwards.
    std::vector<std::optional<std::string>> selectionAtPreview;
    platform::ui::ThemedBackground window;
    KokoroVoicePicker* picker = nullptr;

    void SetUp() override {
        window.resize(460, 360);
        auto* box = new QVBoxLayout(&window);
        box->setContentsMargins(16, 16, 16, 16);
        // The Observable is passed where the picker expects its Selection property, so taps write
        // straight into stored.
        picker = new KokoroVoicePicker(stored, [this] { selectionAtPreview.push_back(stored.get()); });
        box->addWidget(picker);
        box->addStretch(1);
    }

    QWidget* row(std::string_view id) { return findNamed(picker, "voice_" + std::string(id)); }
    QAbstractButton* area(std::string_view id) { return findNamed<QAbstractButton>(row(id), "select"); }
    // Returns the check's symbol name, which setSelected switches between "circle" and
    // "checkmark.circle.fill".
    std::string check(std::string_view id) { return findNamed<platform::ui::SymbolLabel>(row(id), "check")->symbol(); }
};

TEST_F(KokoroVoicePickerTest, ListsEveryVoiceInCatalogueOrderWithDividersBetween) {
    ASSERT_EQ(picker->rows().size(), 28u);
    EXPECT_EQ(findAllNamed(picker, "divider").size(), 27u);
    // The last row ("Lewis") has no divider after it.
    auto* rows = findNamed(picker, "rows");
    auto* layout = rows->layout();
    QWidget* last = nullptr;
    // Dividers sit in wrapper widgets in the same layout, so a divider after the last row would
    // make a wrapper the last widget found here.
    for (int i = 0; i < layout->count(); ++i)
        if (auto* w = layout->itemAt(i)->widget()) last = w;
    EXPECT_EQ(last->objectName(), "voice_bm_lewis");
    EXPECT_EQ(findNamed<QLabel>(row("af_heart"), "name")->text(), "Heart (Recommended)");
    EXPECT_EQ(findNamed<QLabel>(row("am_adam"), "gender")->text(), "Male");
    EXPECT_EQ(findNamed<QLabel>(picker, "footer")->text().toStdString(),
              "Every voice's pack comes with Parlowen: choosing a voice downloads nothing.");
}

TEST_F(KokoroVoicePickerTest, NoStoredVoiceChecksHeartAndTappingStoresTheVoice) {
    EXPECT_EQ(check("af_heart"), "checkmark.circle.fill");
    EXPECT_TRUE(area("af_heart")->isChecked());
    EXPECT_EQ(check("af_bella"), "circle");
    // Tapping the already-shown default still writes it, turning the empty store into an explicit
    // id.
    area("af_heart")->click();
    EXPECT_EQ(stored.get(), std::optional<std::string>("af_heart"));
    area("bf_emma")->click();
    EXPECT_EQ(stored.get(), std::optional<std::string>("bf_emma"));
    EXPECT_EQ(check("bf_emma"), "checkmark.circle.fill");
    EXPECT_EQ(check("af_heart"), "circle");
    // Selecting never triggers the preview callback.
    EXPECT_TRUE(selectionAtPreview.empty());
}

TEST_F(KokoroVoicePickerTest, AStoredIdentifierOutsideTheCatalogueChecksNoRow) {
    // No row is checked in this case; the default is not used as a fallback.
    stored.set("xx_unknown");
    for (const auto& v : KokoroVoiceCatalog::voices()) EXPECT_FALSE(area(v.id)->isChecked()) << v.id;
}

TEST_F(KokoroVoicePickerTest, PreviewSelectsTheRowThenRunsThePreviewOnce) {
    findNamed<QToolButton>(row("am_adam"), "preview")->click();
    // There is exactly one call, and by then the store already holds the previewed id.
    ASSERT_EQ(selectionAtPreview.size(), 1u);
    EXPECT_EQ(selectionAtPreview[0], std::optional<std::string>("am_adam"));
    EXPECT_EQ(check("am_adam"), "checkmark.circle.fill");
}

TEST_F(KokoroVoicePickerTest, AccessibilityTextsNameTheVoiceAndGender) {
    EXPECT_EQ(area("am_adam")->accessibleName(), "Adam, Male");
    EXPECT_EQ(area("af_heart")->accessibleName(), "Heart (Recommended), Female");
    EXPECT_EQ(area("am_adam")->accessibleDescription(), "Tap to select.");
    auto* preview = findNamed<QToolButton>(row("am_adam"), "preview");
    EXPECT_EQ(preview->accessibleName(), "Preview Adam");
    EXPECT_EQ(preview->toolTip(), "Preview Adam");
}

TEST_F(KokoroVoicePickerTest, Screenshot) {
    // The three symbols the picker uses must come from the theme or be painted.
    for (const char* name : {"checkmark.circle.fill", "circle", "play.circle"}) {
        const auto source = platform::ui::IconRegistry::shared().sourceOf(name);
        EXPECT_TRUE(source == platform::ui::IconRegistry::Source::theme ||
                    source == platform::ui::IconRegistry::Source::painter)
            << name;
    }
    // The id is stored before capture so that a row other than the default appears selected in the
    // image.
    stored.set("am_adam");
    platform::ui::testing::expectScreenshot(&window, std::filesystem::path(PARLOWEN_SCREENSHOT_DIR) / "kokoro-voice-picker.png",
                                            {"kokoroVoicePicker/header", "voice_af_heart/preview", "footer"});
}

}  // namespace
}  // namespace parlowen
