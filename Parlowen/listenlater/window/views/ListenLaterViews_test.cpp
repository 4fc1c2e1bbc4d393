/*
 * Drives the Listen Later content view, the phone-promotion sheet and the window controller
 * through a PlayerFixture, whose main loop, queue, player and progress feed the view. Each test
 * builds content() from deps() and then changes the queue, player, podcast store or progress. It
 * pumps main.runUntilIdle() or settle() so updates land, then finds cards and child widgets by
 * object name. The fake workspace records opened URLs, qrMade counts QR code generation, and
 * companion decides whether any promotion is offered at all.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>

#include "Parlowen/listenlater/render/player/testing/PlayerFixture.h"
#include "Parlowen/listenlater/window/views/IOSPromoSheet.h"
#include "Parlowen/listenlater/window/views/ListenLaterContent.h"
#include "Parlowen/listenlater/window/views/ListenLaterWindowController.h"
#include "platform/defaults/testing/FakeUserDefaults.h"
#include "platform/ui/AllDesktops.h"
#include "platform/ui/Animations.h"
#include "platform/ui/testing/ScreenshotDir.h"
#include "platform/ui/testing/ScreenshotFixture.h"
#include "platform/ui/testing/ShownTexts.h"
#include "platform/testsupport/OtherPlatformWords.h"
#include "platform/ui/WindowHost.h"
#include "platform/workspace/Workspace.h"
#include "platform/workspace/testing/FakeWorkspace.h"

namespace parlowen {
namespace {

using namespace parlowen::testing;
namespace ui = platform::ui;
using testsupport::kShots;

class ListenLaterViewTest : public PlayerFixture {
protected:
    PodcastRenderStore podcastStore{main, clock, home / "podcast-renders.json"};
    platform::FakeUserDefaults defaults;
    PreferencesStore preferences{defaults, {}};
    platform::FakeWorkspace workspace;
    platform::Signal<Uuid> shareRequested;
    std::vector<Uuid> podcastRequests;
    // Wraps the real generator so each call is counted in qrMade; with failQR set, the nullopt
    // path is forced instead.
    IOSPromoSheet::QRCodeImage qr{[this](const std::string& text, int width) {
        ++qrMade;
        return failQR ? std::nullopt : IOSPromoSheet::makeQRCode(text, width);
    }};
    int qrMade = 0;
    bool failQR = false;
    ui::AnimationsOff noAnimations;
    // The build's phone companion listing; none unless a test offers one.
    std::string companion;
    // Empty by default; TheNowPlayingPanelNamesTheVoiceHeard assigns it before building the
    // content.
    MacNowPlayingView::ArticleVoiceName articleVoiceName;

    ListenLaterContent::Dependencies deps() {
        return {main,      queue,    preferences, *player, podcasts, podcastStore, progress, workspace, shareRequested,
                [this](const Uuid& id) { podcastRequests.push_back(id); }, &qr, companion, articleVoiceName};
    }
    // Every test and screenshot gets the same 540×440 size, and running the loop once lets the
    // view take in the queue's current items before a test looks.
    std::unique_ptr<ListenLaterContent> content() {
        auto c = std::make_unique<ListenLaterContent>(deps());
        c->resize(540, 440);
        c->show();
        main.runUntilIdle();
        return c;
    }
    // createdAt counts seconds from the reference date and only orders items; the default state,
    // ready, is one the list shows.
    QueueItem queued(const std::string& title, double createdAt, QueueItem::State state = QueueItem::State::ready) {
        auto item = QueueItem::create({.id = Uuid::random(), .text = "Text of " + title, .title = title, .sourceApp = "Mail",
                                       .state = state,
                                       .createdAt = platform::Date::fromTimeIntervalSinceReferenceDate(createdAt)});
        queue.ingest(item);
        return item;
    }
    static std::vector<std::string> titles(const ListenLaterContent& c) {
        std::vector<std::string> out;
        // The order follows c.cards(), so comparing the vector checks display order as well.
        for (auto* card : c.cards()) out.push_back(card->state().item.title);
        return out;
    }
    template <class W = QWidget>
    static W* child(QWidget* root, const char* name) {
        auto* w = root->findChild<W*>(name);
        // A child that isn't found is reported with its object name, and the null pointer is still
        // returned to the caller.
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
};

TEST_F(ListenLaterViewTest, ListsActiveItemsNewestFirstWithTheCount) {
    auto c = content();
    EXPECT_TRUE(c->showsEmptyState());
    EXPECT_EQ(c->footerText(), "0 items");

    // Error and archived items stay out of both the list and the count, so the view stays in its
    // empty state.
    queued("Failed", 300, QueueItem::State::error);
    queued("Old", 100, QueueItem::State::archived);
    main.runUntilIdle();
    EXPECT_TRUE(c->showsEmptyState());
    EXPECT_EQ(c->footerText(), "0 items");

    queued("Middle", 200);
    main.runUntilIdle();
    EXPECT_FALSE(c->showsEmptyState());
    EXPECT_EQ(c->footerText(), "1 item");

    // Order is by createdAt, newest first, not by insertion: 400, 200, 50. pendingRender and
    // rendering count as active alongside ready.
    queued("Older", 50, QueueItem::State::pendingRender);  // inserted last, created first
    queued("Newest", 400, QueueItem::State::rendering);
    main.runUntilIdle();
    EXPECT_EQ(titles(*c), (std::vector<std::string>{"Newest", "Middle", "Older"}));
    EXPECT_EQ(c->footerText(), "3 items");
}

TEST_F(ListenLaterViewTest, DeletingTheCurrentItemStopsThePlayerFirst) {
    auto playing = article();
    auto other = article();
    auto c = content();
    player->play(playing, Variant::article);
    main.runUntilIdle();
    ASSERT_TRUE(player->isPlaying().get());

    // Deleting a card that isn't the one playing must leave playback running.
    child<QToolButton>(c->card(other.id), "deleteButton")->click();
    main.runUntilIdle();
    EXPECT_TRUE(player->isPlaying().get());  // another item leaves it alone
    EXPECT_EQ(c->cards().size(), 1u);

    // Observes the queue's write: by then the player must have let go of the item.
    bool stoppedBeforeRemoval = false;
    // dropFirst skips the stream's current value, so the callback runs only for the deletion's
    // write and records whether playback had already stopped at that moment.
    auto sub = queue.itemsStream().dropFirst().subscribe(
        [&](const std::vector<QueueItem>&) { stoppedBeforeRemoval = !player->isPlaying().get(); });
    child<QToolButton>(c->card(playing.id), "deleteButton")->click();
    main.runUntilIdle();
    EXPECT_TRUE(stoppedBeforeRemoval);
    EXPECT_TRUE(c->cards().empty());
}

TEST_F(ListenLaterViewTest, CardButtonsPlayShareAndOpenTheSheets) {
    auto item = article();
    auto c = content();
    auto* card = c->card(item.id);
    ASSERT_NE(card, nullptr);
    auto* play = child<QToolButton>(card, "playPauseButton");
    EXPECT_EQ(play->toolTip(), "Play article");
    // The tooltip goes from Play article, to Pause while playing, to Resume article once paused.
    play->click();
    main.runUntilIdle();
    EXPECT_EQ(child<QToolButton>(card, "playPauseButton")->toolTip(), "Pause");
    child<QToolButton>(card, "playPauseButton")->click();
    main.runUntilIdle();
    EXPECT_EQ(child<QToolButton>(card, "playPauseButton")->toolTip(), "Resume article");

    std::vector<Uuid> shared;
    auto sub = shareRequested.subscribe([&](const Uuid& id) { shared.push_back(id); });
    // No loop runs before the check, because the share signal fires within the click.
    child<QToolButton>(card, "shareButton")->click();
    EXPECT_EQ(shared, std::vector{item.id});

    child<QToolButton>(card, "makePodcastButton")->click();
    ASSERT_NE(c->presentedSheet(), nullptr);
    // Return confirms the make-podcast sheet; after settle, the request reaches the callback
    // passed in deps().
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(c->presentedSheet(), &enter);
    ui::testing::settle();
    EXPECT_EQ(podcastRequests, std::vector{item.id});
}

// The article's and the podcast's play symbols are alike: each button says
// what it plays, so the two look different. While a new podcast is made the
// earlier one keeps its button.
TEST_F(ListenLaterViewTest, TheTwoPlayButtonsLookDifferentAndThePodcastsStaysWhileANewOneIsMade) {
    auto item = article();
    // A ready podcast with an audio file gives the card its second play button.
    const auto podcastFile = audioFile(item.id.uuidString() + "-podcast.caf", 40);
    podcastStore.set({.state = PodcastRender::State::ready, .audioURL = Url::fromFilePath(podcastFile)}, item.id);
    auto c = content();
    auto* card = c->card(item.id);
    auto* articleButton = child<QToolButton>(card, "playPauseButton");
    auto* podcastButton = child<QToolButton>(card, "podcastPlayPauseButton");
    ASSERT_TRUE(articleButton && podcastButton);
    EXPECT_EQ(articleButton->text(), "Article");
    EXPECT_EQ(podcastButton->text(), "Podcast");
    for (auto* b : {articleButton, podcastButton}) EXPECT_EQ(b->toolButtonStyle(), Qt::ToolButtonTextUnderIcon);
    // Texts and tooltips could differ while the pixels match, so the grabbed images are compared
    // directly.
    EXPECT_NE(articleButton->grab().toImage(), podcastButton->grab().toImage()) << "the two buttons look the same";

    // Starting a new podcast must keep the finished one playable and disable making another
    // meanwhile.
    podcastStore.set({.state = PodcastRender::State::generatingScript}, item.id);
    main.runUntilIdle();
    auto* kept = card->findChild<QToolButton*>("podcastPlayPauseButton");
    ASSERT_NE(kept, nullptr) << "the earlier podcast cannot be played while a new one is made";
    EXPECT_EQ(kept->toolTip(), "Play podcast");
    EXPECT_FALSE(child<QToolButton>(card, "makePodcastButton")->isEnabled());
}

TEST_F(ListenLaterViewTest, ProgressRedrawsOnlyItsCardWithAMinimumWidth) {
    auto rendering = queued("Rendering", 10, QueueItem::State::rendering);
    auto ready = article();
    auto c = content();
    auto* bar = child(c->card(rendering.id), "progressBar");
    EXPECT_TRUE(bar->isVisible());
    // At zero progress the bar's target width is held at a minimum of 4; at 0.5 it tracks half the
    // bar's width.
    EXPECT_EQ(c->card(rendering.id)->progressTargetWidth(), 4);
    EXPECT_FALSE(child(c->card(ready.id), "progressBar")->isVisible());
    const QueueRowState before = c->card(ready.id)->state();
    progress.update(rendering.id, 0.5);
    main.runUntilIdle();
    EXPECT_EQ(c->card(rendering.id)->state().progress, 0.5);
    EXPECT_DOUBLE_EQ(c->card(rendering.id)->progressTargetWidth(), bar->width() * 0.5);
    // Equality with the earlier snapshot shows that the progress update left the other card's
    // state untouched.
    EXPECT_EQ(c->card(ready.id)->state(), before);
}

TEST_F(ListenLaterViewTest, ScreenshotsAreReadable) {
    // Setting a companion adds the promo pill, so the screenshot includes it.
    companion = "https://phone.example/parlowen";
    auto ready = article(600);
    queued("An item that failed to render", 10, QueueItem::State::error);  // not listed
    auto waiting = queued("Waiting for its turn with a title long enough to wrap onto a second line", 20,
                          QueueItem::State::pendingRender);
    auto c = content();
    ui::testing::expectScreenshot(c.get(), kShots / "listen-later-content.png",
                                  {"promoButton", "footer", "queueList"});
    // Only active items get cards, so none of them should surface an error message.
    for (auto* card : c->cards()) EXPECT_FALSE(child(card, "errorMessage")->isVisible());
    // These casts keep the unused locals from warnings; the locals exist only to fill the queue.
    static_cast<void>(ready);
    static_cast<void>(waiting);
}

// A build that lists no companion app promises none: no pill, no sheet,
// and nothing the window shows names another platform's devices or stores.
TEST_F(ListenLaterViewTest, WithoutACompanionListingNothingPromisesAPhoneApp) {
    article(600);
    auto c = content();
    EXPECT_EQ(c->findChild<QWidget*>("promoButton"), nullptr);
    // Calling showPromotion directly must still present nothing and never ask for a QR code.
    c->showPromotion();
    EXPECT_EQ(c->presentedSheet(), nullptr);
    EXPECT_EQ(qrMade, 0);
    const auto texts = testsupport::shownTexts(c.get());
    EXPECT_TRUE(testsupport::namesNothingOfAnotherPlatform(texts));
    EXPECT_EQ(std::find(texts.begin(), texts.end(), "Listen on the go"), texts.end());
}

// A build that lists one offers it in plain words, with the build's own address.
TEST_F(ListenLaterViewTest, ACompanionListingIsOfferedWithItsAddressAndNoOtherPlatformsNames) {
    companion = "https://phone.example/parlowen";
    auto c = content();
    auto* pill = c->findChild<QPushButton*>("promoButton");
    ASSERT_NE(pill, nullptr);
    pill->click();
    ASSERT_NE(c->presentedSheet(), nullptr);
    ui::testing::settle();
    auto* promo = c->presentedSheet()->findChild<IOSPromoSheet*>();
    ASSERT_NE(promo, nullptr);
    // The window's texts and the sheet's texts are joined so the platform-words check covers both.
    std::vector<std::string> texts = testsupport::shownTexts(c.get());
    const auto sheetTexts = testsupport::shownTexts(promo);
    texts.insert(texts.end(), sheetTexts.begin(), sheetTexts.end());
    EXPECT_TRUE(testsupport::namesNothingOfAnotherPlatform(texts));
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Open the store listing"), texts.end());
    promo->findChild<QPushButton*>("storeButton")->click();
    promo->findChild<QPushButton*>("emailButton")->click();
    // The store button opens the listing itself and the email button opens its mailto link, in
    // click order.
    EXPECT_EQ(workspace.openedURLs(),
              (std::vector<std::string>{companion, IOSPromoSheet::emailLinkURL(companion)}));
}

// The now-playing panel names the voice heard in the article's audio, not
// the identifier stored with the item.
TEST_F(ListenLaterViewTest, TheNowPlayingPanelNamesTheVoiceHeard) {
    std::vector<std::string> asked;
    // Records each voiceID asked about; the kokoro engine gets no name, so the panel has to fall
    // back to the item's own voice identifier.
    articleVoiceName = [&](const QueueItem& item) -> std::optional<std::string> {
        asked.push_back(item.voiceID);
        if (item.voiceEngine == "kokoro") return std::nullopt;
        return "English (America)";
    };
    QueueItem item = article(60);
    // A fresh id makes this a separate queue item from the one article() added.
    item.id = Uuid::random();
    item.voiceEngine = "appleSpeech";
    item.voiceID = "com.apple.voice.premium.en-US.Zoe";
    queue.ingest(item);
    const QueueItem onDevice = article(60);  // a Kokoro voice's item
    auto c = content();
    auto voiceShownFor = [&](const QueueItem& i) {
        c->openNowPlaying(i);
        auto* sheet = c->presentedSheet();
        EXPECT_NE(sheet, nullptr);
        if (!sheet) return std::string();
        const std::string shown = sheet->findChild<QLabel*>("nowPlayingVoice")->text().toStdString();
        EXPECT_TRUE(testsupport::namesNothingOfAnotherPlatform(testsupport::shownTexts(sheet)));
        // Escape closes the sheet, so the next openNowPlaying presents a new one.
        QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QApplication::sendEvent(sheet, &escape);
        ui::testing::settle();
        return shown;
    };
    EXPECT_EQ(voiceShownFor(item), "English (America)");
    auto kokoroItem = onDevice;
    kokoroItem.voiceEngine = "kokoro";
    // With no name returned, the panel shows the item's voiceID, which article() leaves as
    // af_heart here.
    EXPECT_EQ(voiceShownFor(kokoroItem), "af_heart") << "the on-device voice's own name";
    // Exactly two entries are expected, one lookup per opened panel.
    EXPECT_EQ(asked, (std::vector<std::string>{"com.apple.voice.premium.en-US.Zoe", "af_heart"}))
        << "asked once per panel, not at every refresh";
}

TEST_F(ListenLaterViewTest, PromoSheetMakesTheCodeOnceAndClosesOnEscape) {
    companion = "https://phone.example/parlowen";
    auto c = content();
    c->showPromotion();
    auto* sheet = c->presentedSheet();
    ASSERT_NE(sheet, nullptr);
    ui::testing::settle();
    auto* promo = sheet->findChild<IOSPromoSheet*>();
    ASSERT_NE(promo, nullptr);
    EXPECT_TRUE(promo->showsQRCode());
    ui::testing::expectScreenshot(promo, kShots / "ios-promo-sheet.png", {"qrCode", "storeButton", "emailButton"});
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(sheet, &escape);
    ui::testing::settle();
    EXPECT_EQ(c->presentedSheet(), nullptr);

    c->showPromotion();
    ui::testing::settle();
    EXPECT_EQ(qrMade, 1);  // the second sheet reuses the image
}

TEST(IOSPromoSheet, FailingGeneratorShowsThePlaceholderAndLinksOpen) {
    // A generator that always returns an empty optional sends the sheet onto its placeholder.
    IOSPromoSheet::QRCodeImage failing{[](const std::string&, int) { return std::optional<QImage>(); }};
    platform::FakeWorkspace workspace;
    int dismissed = 0;
    const std::string listing = "https://phone.example/parlowen?id=1";
    // The callback counts dismissals, and the close button must trigger it exactly once.
    IOSPromoSheet sheet(palette(Theme::hearth), workspace, listing, [&] { ++dismissed; }, failing);
    sheet.show();
    ui::testing::settle();
    EXPECT_FALSE(sheet.showsQRCode());
    EXPECT_NE(sheet.findChild<QWidget*>("qrPlaceholder"), nullptr);
    sheet.findChild<QToolButton*>("closeButton")->click();
    EXPECT_EQ(dismissed, 1);

    const std::string mail = IOSPromoSheet::emailLinkURL(listing);
    // Spaces in the subject and body are percent-encoded as %20, and the listing follows the body
    // text; the next check confirms no raw space survives.
    EXPECT_TRUE(mail.starts_with("mailto:?subject=Parlowen%20for%20your%20phone&body=Get%20Parlowen%20for%20your%20phone:%20https://phone.example/parlowen"))
        << mail;
    EXPECT_EQ(mail.find(' '), std::string::npos);
    IOSPromoSheet::emailLink(workspace, listing);
    IOSPromoSheet::openStoreListing(workspace, listing);
    // The static helpers open URLs in call order: the email link first, then the store listing.
    EXPECT_EQ(workspace.openedURLs(), (std::vector<std::string>{mail, listing}));

    auto code = IOSPromoSheet::makeQRCode(listing, 480);
    ASSERT_TRUE(code);
    EXPECT_EQ(code->size(), QSize(480, 480));
    EXPECT_EQ(code->pixelColor(2, 2), QColor(Qt::black));  // a finder pattern's corner
}

TEST_F(ListenLaterViewTest, WindowShowsAtTheTopRightAndKeepsTheUsersFrameLater) {
    int activations = 0;
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    // visibleFrame returns the full screen geometry here, so the expected position is measured
    // from that rect; activations are counted per show.
    ListenLaterWindowController controller({deps(), [&] { ++activations; }, [screen] { return std::optional(screen); }});
    controller.show();
    ui::testing::settle();
    auto* window = controller.window();
    EXPECT_EQ(activations, 1);
    EXPECT_EQ(window->windowTitle(), "Listen Later");
    EXPECT_TRUE(platform::ui::joinsAllDesktops(*window));
    // The window is 540 wide, and 440 high unless the screen is shorter; on a 1080-high screen,
    // 1080 − 64 = 1016 exceeds 440, so the height is 440.
    EXPECT_EQ(window->size(), QSize(540, std::min(440, screen.height() - 64)));
    // The right edge sits 32 in from the screen's: on a 1920-wide screen at x 0, right() is 1919,
    // so x is 1920 − 32 − 540 = 1348.
    EXPECT_EQ(window->pos().x(), screen.right() + 1 - 32 - 540);
    EXPECT_EQ(window->pos().y(), screen.top() + 32);

    window->close();  // only hides
    window->move(10, 10);
    window->resize(480, 330);
    // The second show keeps the position and size set while the window was hidden.
    controller.show();
    ui::testing::settle();
    EXPECT_EQ(window->pos(), QPoint(10, 10));
    EXPECT_EQ(window->size(), QSize(480, 330));
}

}  // namespace
}  // namespace parlowen
