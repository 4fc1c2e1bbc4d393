#include "Parlowen/preferences/views/ApiKeyFieldView.h"

#include <QLineEdit>
#include <QVBoxLayout>

#include "Parlowen/preferences/views/testing/PreferencesFixture.h"
#include "Parlowen/services/look/ThemePalette.h"
#include "platform/pasteboard/testing/FakePasteboard.h"
#include "platform/ui/BecameActive.h"
#include "platform/ui/Buttons.h"
#include "platform/ui/IconRegistry.h"
#include "platform/ui/Surfaces.h"
#include "platform/ui/SymbolLabel.h"
#include "platform/ui/ThemeScope.h"
#include "platform/keychain/testing/FakeSecretStore.h"

namespace parlowen {
namespace {

using namespace preferencestest;
using namespace std::chrono_literals;
using platform::ui::findNamed;

platform::Task<ConnectionTestResult> heldTest(std::string, ConnectionTestResult result) {
    co_await platform::sleepFor(5s);
    co_return result;
}

class ApiKeyFieldViewTest : public PreferencesViewTest {
protected:
    platform::FakeSecretStore secrets;
    KeychainStore keychain{secrets, main};
    platform::FakePasteboard pasteboard;
    ConnectionTestResult result = ConnectionTestResult::success();
    std::unique_ptr<ApiKeyField> field;
    platform::ui::ThemedBackground window;
    ApiKeyFieldView* view = nullptr;

    void make(ApiKeyMember member) {
        field = std::make_unique<ApiKeyField>(
            member, ApiKeyField::Dependencies{.keychain = keychain, .pasteboard = pasteboard, .workspace = workspace,
                                              .main = main, .preferences = &preferences,
                                              .connectionTest = [this](std::string k) {
                                                  return heldTest(std::move(k), result);
                                              }});
        window.resize(560, 300);
        auto* box = new QVBoxLayout(&window);
        box->setContentsMargins(20, 20, 20, 20);
        view = new ApiKeyFieldView(*field);
        box->addWidget(view);
        box->addStretch(1);
        window.show();
        field->refreshPresence(true);
        settle();
    }
    template <class T = QWidget>
    T* child(const char* name) { return findNamed<T>(view, name); }
    bool shows(const char* name) { return child(name)->isVisible(); }
};

TEST_F(ApiKeyFieldViewTest, SpacesKeepSaveDisabledAndASaveConfigures) {
    make(ApiKeyMember::openAI);
    EXPECT_EQ(textOf(view, "title"), "OpenAI key — Missing");
    EXPECT_TRUE(shows("entry"));
    EXPECT_FALSE(shows("cancel"));
    EXPECT_TRUE(shows("terminalCommand"));
    auto* entry = child<QLineEdit>("entry");
    EXPECT_EQ(entry->placeholderText(), "sk-…");
    EXPECT_EQ(entry->echoMode(), QLineEdit::Password);
    EXPECT_FALSE(child("save")->isEnabled());

    entry->setFocus();
    entry->insert("   ");
    EXPECT_FALSE(child("save")->isEnabled());
    pressKey(entry, Qt::Key_Return);
    settle();
    EXPECT_EQ(secrets.itemCount(), 0u);

    entry->clear();
    entry->insert(" sk-typed-0123456789abcdef\n");
    EXPECT_TRUE(child("save")->isEnabled());
    pressKey(entry, Qt::Key_Return);
    settle();
    EXPECT_EQ(keychain.read(KeychainStore::Key::openAI).value(), "sk-typed-0123456789abcdef");
    EXPECT_EQ(textOf(view, "title"), "OpenAI key — Configured");
    EXPECT_FALSE(shows("entryArea"));
    EXPECT_TRUE(shows("testConnection"));
}

TEST_F(ApiKeyFieldViewTest, ASaveFailureIsShownInRedAndKeepsTheEntry) {
    make(ApiKeyMember::cartesia);
    secrets.failWith(platform::KeychainStatus{-25291, "No keyring service"});
    auto* entry = child<QLineEdit>("entry");
    entry->insert("sk_car_0123456789abcdef");
    child<QPushButton>("save")->click();
    settle();
    EXPECT_TRUE(shows("saveError"));
    EXPECT_EQ(textOf(view, "saveError"), "Save failed: Keychain error -25291: No keyring service");
    EXPECT_EQ(entry->text(), "sk_car_0123456789abcdef");
}

TEST_F(ApiKeyFieldViewTest, TestConnectionShowsProgressThenTheOutcome) {
    ASSERT_TRUE(keychain.write(KeychainStore::Key::elevenLabs, "sk_stored_key_0123456789"));
    make(ApiKeyMember::elevenLabs);
    child<QPushButton>("testConnection")->click();
    main.runUntilIdle();
    platform::ui::testing::settle();
    EXPECT_TRUE(shows("testProgress"));
    EXPECT_EQ(textOf(view, "testText"), "Testing connection…");
    EXPECT_FALSE(child("testConnection")->isEnabled());
    main.advanceUntilIdle();
    platform::ui::testing::settle();
    EXPECT_EQ(textOf(view, "testText"), "Connected — key works.");
    EXPECT_TRUE(child("testConnection")->isEnabled());

    result = ConnectionTestResult::failure("Invalid API key (HTTP 401)");
    child<QPushButton>("testConnection")->click();
    main.advanceUntilIdle();
    platform::ui::testing::settle();
    EXPECT_EQ(textOf(view, "testText"), "Invalid API key (HTTP 401)");
    EXPECT_EQ(findNamed<platform::ui::ThemedLabel>(view, "testText")->inkColor(),
              platform::ui::toQColor(platform::ui::systemColors(hearthPalette()).red));
}

TEST_F(ApiKeyFieldViewTest, AFailedRemoveIsShownUnderTheConfiguredHeader) {
    ASSERT_TRUE(keychain.write(KeychainStore::Key::anthropic, "sk-ant-0123456789012345678901234567890123"));
    make(ApiKeyMember::anthropic);
    EXPECT_TRUE(shows("remove"));
    EXPECT_FALSE(shows("testConnection"));
    secrets.failRemovalOf(KeychainStore::account, "anthropic", {-25308, "The keyring is locked"});
    child<QPushButton>("remove")->click();
    settle();
    EXPECT_EQ(textOf(view, "title"), "Anthropic key — Configured");
    EXPECT_TRUE(shows("headerError"));
    EXPECT_EQ(textOf(view, "headerError"), "Save failed: Keychain error -25308: The keyring is locked");
    child<QPushButton>("replaceKey")->click();
    settle();
    EXPECT_FALSE(shows("headerError"));
    EXPECT_EQ(textOf(view, "title"), "Replace Anthropic key");
}

TEST_F(ApiKeyFieldViewTest, TheClipboardFillsTheEntryWhenTheApplicationBecomesActive) {
    platform::ui::ManualBecameActiveSource active;
    make(ApiKeyMember::groq);
    view->checkClipboardWhenActive(active);
    EXPECT_FALSE(shows("pasteNote"));
    pasteboard.writeStringAsAnotherClient("gsk_0123456789abcdefghij");
    active.fire();
    settle();
    EXPECT_EQ(child<QLineEdit>("entry")->text(), "gsk_0123456789abcdefghij");
    EXPECT_TRUE(shows("pasteNote"));
    EXPECT_EQ(findNamed<QWidget>(view, "terminalCommand"), nullptr) << "Groq has no terminal command";
}

TEST_F(ApiKeyFieldViewTest, TheKeyBlockInItsThreeStatesInEveryTheme) {
    pasteboard.writeStringAsAnotherClient("sk-0123456789abcdefghijklmn");
    make(ApiKeyMember::openAI);  // missing, filled from the clipboard
    const auto shoot = [&](const std::string& state, std::vector<std::string> names) {
        for (auto theme : {Theme::hearth, Theme::summit, Theme::alpineDawn, Theme::dusk, Theme::chestnut}) {
            setThemePalette(&window, palette(theme));
            platform::ui::testing::expectScreenshot(
                &window, kShots / ("key-block-" + state + "-" + std::string(rawValue(theme)) + ".png"), names);
        }
    };
    shoot("missing", {"headerSymbol", "title", "caption", "entry", "save", "pasteNote", "keyPage", "terminalCommand"});
    child<QPushButton>("save")->click();
    settle();
    child<QPushButton>("testConnection")->click();
    main.advanceUntilIdle();
    settle();
    shoot("configured", {"headerSymbol", "title", "caption", "testConnection", "replaceKey", "testText"});
    child<QPushButton>("replaceKey")->click();
    settle();
    shoot("replacing", {"title", "entry", "save", "cancel", "keyPage", "terminalHint"});
}

TEST(PreferencesSymbols, EverySymbolResolvesToTheThemeOrAPainter) {
    using Source = platform::ui::IconRegistry::Source;
    for (const char* name :
         {"gear", "lightbulb", "mic", "speaker.wave.2", "key.horizontal", "sparkles", "app.badge", "paintpalette",
          "lock.shield", "hand.raised", "info.circle", "checkmark.circle.fill", "xmark.circle.fill",
          "questionmark.circle.fill", "mic.fill", "waveform", "hand.point.up.left.fill", "keyboard",
          "rectangle.on.rectangle", "key.fill", "exclamationmark.triangle.fill", "link"}) {
        const auto source = platform::ui::IconRegistry::shared().sourceOf(name);
        EXPECT_TRUE(source == Source::theme || source == Source::painter) << name;
    }
}

}  // namespace
}  // namespace parlowen
