#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>

#include <QPointer>
#include <QWidget>

#include "Parlowen/listenlater/queue/QueueService.h"
#include "Parlowen/listenlater/queue/RenderProgressStore.h"
#include "Parlowen/listenlater/render/player/MacQueuePlayer.h"
#include "Parlowen/listenlater/render/player/PodcastRenderSource.h"
#include "Parlowen/listenlater/render/views/MacNowPlayingView.h"
#include "Parlowen/listenlater/window/views/IOSPromoSheet.h"
#include "Parlowen/listenlater/window/views/QueueRowView.h"
#include "Parlowen/podcast/PodcastRenderStore.h"
#include "Parlowen/services/settings/PreferencesStore.h"
#include "Parlowen/services/look/ThemePalette.h"
#include "platform/runtime/Executor.h"
#include "platform/runtime/Observable.h"

class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace platform {
class Workspace;
}

namespace parlowen {

// The Listen Later window's content: the header with the phone-companion
// pill (only where the build lists a companion app), the queue's active
// items as cards (newest first) or the empty state,
// the item count, and the three sheets (the promotion, the podcast
// confirmation and the now-playing panel). It follows the queue, the player,
// the render progress and the podcast records, and redraws only the cards
// whose state changed.
class ListenLaterContent : public QWidget {
public:
    struct Dependencies {
        platform::Executor& main;
        QueueService& queue;
        PreferencesStore& preferences;
        MacQueuePlayer& player;
        PodcastRenderSource& podcastSource;  // what the now-playing panel reads
        PodcastRenderStore& podcastStore;
        RenderProgressStore& progress;
        platform::Workspace& workspace;
        // The composition root's request for an item's share link.
        const platform::Signal<platform::Uuid>& shareQueueItemRequested;
        // Starts the podcast render of an item (reading the settings then).
        std::function<void(const platform::Uuid&)> requestPodcast;
        IOSPromoSheet::QRCodeImage* qrCode = nullptr;  // none: the process's image
        // The phone companion's store listing this build offers; empty: no
        // companion, so neither the pill nor its sheet.
        std::string companionListingURL = {};
        // The now-playing panel's name for the voice of an item's article audio.
        MacNowPlayingView::ArticleVoiceName articleVoiceName = {};
    };

    explicit ListenLaterContent(Dependencies deps, QWidget* parent = nullptr);
    ~ListenLaterContent() override;

    void requestPodcast(const platform::Uuid& itemID);

    // The cards in their shown order, and one by item.
    std::vector<QueueRowView*> cards() const;
    QueueRowView* card(const platform::Uuid& itemID) const;
    QString footerText() const;
    bool showsEmptyState() const;

    // What the card hooks do. The promotion shows only with a companion listing.
    void showPromotion();
    void openPodcastConfirmation(const QueueItem& item);
    void openNowPlaying(const QueueItem& item);
    void share(const QueueItem& item);
    void openInBrowser(const QueueItem& item);
    // Stops the player first when it holds the item, then deletes it with its files.
    void deleteItem(const QueueItem& item);

    // The sheet shown now, if any.
    QWidget* presentedSheet() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void build();
    QueueRowState stateFor(const QueueItem& item) const;
    QueueRowView::Hooks hooksFor(const platform::Uuid& id);
    const QueueItem* itemFor(const platform::Uuid& id) const;
    void scheduleRebuild();
    void rebuild();
    void scheduleCardRefresh(std::set<std::string> keys);
    void refreshAllCards();
    void applyPalette(const ThemePalette& palette);

    Dependencies deps_;
    ThemePalette palette_;
    std::vector<QueueItem> items_;
    std::map<std::string, QueueRowView*> cardsByKey_;
    RenderProgressStore::Progress lastProgress_;
    PodcastRenderStore::Renders lastRenders_;
    bool rebuildPending_ = false;
    bool allCardsPending_ = false;
    bool refreshPosted_ = false;
    std::set<std::string> pendingKeys_;

    QLabel* footer_ = nullptr;
    QScrollArea* list_ = nullptr;
    QWidget* listContent_ = nullptr;
    QVBoxLayout* listColumn_ = nullptr;
    QWidget* emptyState_ = nullptr;
    QWidget* pill_ = nullptr;
    QPointer<QWidget> sheet_;
    MacNowPlayingView* nowPlaying_ = nullptr;

    platform::SubscriptionSet subscriptions_;
    platform::Lifetime lifetime_;
};

}  // namespace parlowen
