// The API key block on a real desktop: the clipboard belongs to another
// program (xclip), the keychain is gnome-keyring on a private session bus,
// and what Save stored is read back with secret-tool, as a user would.

#include <gtest/gtest.h>

#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "Parlowen/preferences/ApiKeyField.h"
#include "Parlowen/preferences/views/ApiKeyFieldView.h"
#include "Parlowen/services/KeychainStore.h"
#include "platform/keychain/SecretStore.h"
#include "platform/pasteboard/QtPasteboard.h"
#include "platform/runtime/QtMainExecutor.h"
#include "platform/runtime/Strand.h"
#include "platform/runtime/WorkerPool.h"
#include "platform/testsupport/OnDisplay.h"
#include "platform/ui/BecameActive.h"
#include "platform/ui/Finders.h"
#include "platform/ui/WindowHost.h"
#include "platform/workspace/Workspace.h"
#include "platform/workspace/testing/FakeWorkspace.h"

namespace parlowen {
namespace {

using namespace std::chrono_literals;
using platform::ui::findNamed;

// The test runs in two processes. The first starts a desktop session and a keyring on that
// session's bus, then reruns this same test as a child inside the session and returns. The child
// takes the path below and does the real work. If the session or the keyring cannot start, the
// test is skipped rather than failed.
TEST(ApiKeyFieldDesktop, AKeyOnTheClipboardFillsTheEntrySaveStoresItAndTheShownCommandsKeyReadsAsConfigured) {
    if (!testsupport::onDisplayChild()) {
        testsupport::DesktopSession desktop;
        PARLOWEN_REQUIRE_OR_SKIP(desktop.start());
        testsupport::KeyringService keyring{desktop.bus()};
        PARLOWEN_REQUIRE_OR_SKIP(keyring.start());
        return testsupport::runCurrentTestOnDisplay(desktop.environment(), 90s);
    }
    const auto env = platform::Environment::fromProcess();
    platform::QtMainExecutor main;
    // A single worker thread; the keychain's work is serialized on a Strand over it.
    platform::WorkerPool pool{1};
    platform::Strand work{pool};
    auto secrets = platform::makeLibsecretStore();
    KeychainStore keychain{*secrets, work};
    platform::QtPasteboard pasteboard;
    platform::FakeWorkspace workspace;
    platform::ui::QtBecameActiveSource becameActive;

    // Another program holds an OpenAI key (with stray white space) on the clipboard.
    const std::string key = "sk-proj-" + std::string(40, 'k') + "Q7";
    // Two leading spaces and a trailing newline around the key. The field therefore has to trim
    // before the entry can equal the bare key checked below.
    testsupport::xclipWrite("  " + key + "\n");

    ApiKeyField openAI(ApiKeyMember::openAI, {.keychain = keychain, .pasteboard = pasteboard,
                                              .workspace = workspace, .main = main});
    platform::ui::WindowHost window(QStringLiteral("Keys"), {.size = {560, 420}});
    auto* content = new QWidget;
    auto* box = new QVBoxLayout(content);
    auto* view = new ApiKeyFieldView(openAI);
    view->checkClipboardWhenActive(becameActive);
    box->addWidget(view);
    box->addStretch(1);
    window.setContent(content);
    openAI.refreshPresence();
    // refreshPresence works asynchronously, so the event loop is pumped until the field is idle
    // and shows the entry (no key is stored yet).
    ASSERT_TRUE(testsupport::pumpUntil([&] { return !openAI.isBusy() && openAI.entryShown(); }, 20s));
    // Only the became-active source triggers a clipboard check, and the window has not been
    // activated yet.
    EXPECT_EQ(openAI.keyEntry(), "") << "nothing is read before the window is active";

    // The window becoming active looks at the clipboard.
    window.showAndActivate();
    auto* entry = findNamed<QLineEdit>(view, "entry");
    ASSERT_NE(entry, nullptr);
    ASSERT_TRUE(testsupport::pumpUntil([&] { return entry->text().toStdString() == key; }, 20s))
        << "entry: " << entry->text().toStdString();
    EXPECT_TRUE(openAI.pastedFromClipboard());

    findNamed<QPushButton>(view, "save")->click();
    // On failure, the assertion message carries the field's save error, or an empty string if
    // there is none.
    ASSERT_TRUE(testsupport::pumpUntil([&] { return !openAI.isBusy() && openAI.configured(); }, 20s))
        << openAI.saveError().value_or("");
    const std::string service = KeychainStore::service(KeychainStore::Key::openAI);
    // Reads the stored secret back with secret-tool, using the attributes account=Parlowen and the
    // service name KeychainStore gives for the key, as a user would.
    auto lookup = testsupport::runProcess({"secret-tool", "lookup", "account", "Parlowen", "service", service}, env,
                                          {.timeout = 20s});
    // The stored value must be exactly the trimmed key, with no white space.
    EXPECT_EQ(lookup.out, key) << lookup.describe();

    // ElevenLabs: the block shows the command; a key stored with it reads as configured.
    ApiKeyField elevenLabs(ApiKeyMember::elevenLabs, {.keychain = keychain, .pasteboard = pasteboard,
                                                      .workspace = workspace, .main = main});
    const std::string command = ApiKeyFieldText::terminalCommand(ApiKeyMember::elevenLabs);
    auto* elevenView = new ApiKeyFieldView(elevenLabs);
    // Inserted at index 1: below the first block and above the stretch.
    box->insertWidget(1, elevenView);
    elevenLabs.refreshPresence();
    ASSERT_TRUE(testsupport::pumpUntil([&] { return !elevenLabs.isBusy() && elevenLabs.entryShown(); }, 20s));
    auto* shown = findNamed<QLabel>(elevenView, "terminalCommand");
    ASSERT_NE(shown, nullptr);
    EXPECT_NE(shown->text().toStdString().find(command), std::string::npos) << shown->text().toStdString();
    // Runs the command the block shows through sh and feeds the key on standard input, as if a
    // user ran it in a terminal.
    auto stored = testsupport::runProcess({"sh", "-c", command}, env,
                                          {.input = std::string("sk_") + std::string(32, 'e'), .timeout = 20s});
    ASSERT_EQ(stored.exitCode, 0) << stored.describe();
    // Presence is refreshed again because the key was stored outside the field.
    elevenLabs.refreshPresence();
    EXPECT_TRUE(testsupport::pumpUntil([&] { return !elevenLabs.isBusy() && elevenLabs.configured(); }, 20s))
        << "a key stored by the shown command reads as stored";
    // Reading through KeychainStore confirms that the value stored by the command is the one the
    // program sees.
    auto read = keychain.read(KeychainStore::Key::elevenLabs);
    ASSERT_TRUE(read) << read.error().description;
    EXPECT_EQ(*read, std::string("sk_") + std::string(32, 'e'));
}

}  // namespace
}  // namespace parlowen
