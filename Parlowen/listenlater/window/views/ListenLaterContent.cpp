#include "Parlowen/listenlater/window/views/ListenLaterContent.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "Parlowen/services/look/BrandColors.h"
#include "Parlowen/listenlater/render/views/MacNowPlayingView.h"
#include "Parlowen/listenlater/window/ListenLaterPodcasts.h"
#include "Parlowen/listenlater/window/views/ListenLaterSymbols.h"
#include "Parlowen/podcast/views/PodcastConfirmSheet.h"
#include "platform/ui/Contrast.h"
#include "platform/ui/Fonts.h"
#include "platform/ui/IconRegistry.h"
#include "platform/ui/Sheet.h"
#include "platform/ui/ThemeScope.h"
#include "platform/workspace/Workspace.h"

namespace parlowen {

using platform::Uuid;
using platform::ui::Color;
using platform::ui::TextStyle;
using platform::ui::toQColor;

namespace {

QColor onCream(const Color& c) { return toQColor(platform::ui::readableOn(c, {brandCream()})); }


// The header's "Listen on the go" capsule.
class PromotionPill : public QPushButton {
public:
    explicit PromotionPill(const Color& accent) : accent_(accent) {
        setObjectName("promoButton");
        setToolTip("Get Parlowen for your phone to listen on headphones and from the lock screen");
        setCursor(Qt::PointingHandCursor);
        setFlat(true);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(12, 7, 12, 7);
        row->setSpacing(4);
        const QFont font = platform::ui::systemFont(TextStyle::callout, QFont::Medium);
        const QColor ink = toQColor(platform::ui::readableOn(brandInk(), {fill()}));
        const int side = QFontMetrics(font).ascent();
        auto symbol = [&](const char* name) {
            auto* l = new QLabel;
            l->setObjectName(QString(name).replace('.', '_'));
            l->setPixmap(platform::ui::IconRegistry::shared().templatePixmap(name, {side, side}, ink));
            l->setAttribute(Qt::WA_TransparentForMouseEvents);
            return l;
        };
        row->addWidget(symbol("iphone"));
        auto* text = styledLabel("Listen on the go", font, ink, "promoText");
        text->setAttribute(Qt::WA_TransparentForMouseEvents);
        row->addWidget(text);
        row->addWidget(symbol("arrow.right"));
        setFixedSize(row->sizeHint());
        setAccessibleName("Listen on the go");
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        p.setPen(QPen(toQColor(accent_.opacity(0.35)), 1));
        p.setBrush(toQColor(fill()));
        p.drawRoundedRect(r, r.height() / 2, r.height() / 2);
    }

private:
    Color fill() const { return platform::ui::composite(accent_.opacity(0.12), brandCream()); }
    Color accent_;
};

}  // namespace

ListenLaterContent::ListenLaterContent(Dependencies deps, QWidget* parent)
    : QWidget(parent), deps_(std::move(deps)), palette_(parlowen::palette(deps_.preferences.selectedTheme())) {
    setObjectName("listenLaterContent");
    ensureListenLaterSymbols();
    build();

    // Observers hear each change before its owner holds it: the work runs a turn later.
    subscriptions_ += deps_.queue.itemsStream().dropFirst().subscribe(
        [this](const std::vector<QueueItem>&) { scheduleRebuild(); });
    auto playerChanged = [this](const auto&) {
        allCardsPending_ = true;
        scheduleCardRefresh({});
    };
    subscriptions_ += deps_.player.currentItemID().stream().dropFirst().subscribe(playerChanged);
    subscriptions_ += deps_.player.currentVariant().stream().dropFirst().subscribe(playerChanged);
    subscriptions_ += deps_.player.isPlaying().stream().dropFirst().subscribe(playerChanged);
    // Only the cards whose entry or record changed redraw.
    lastProgress_ = deps_.progress.progress();
    subscriptions_ += deps_.progress.progressStream().dropFirst().subscribe([this](const RenderProgressStore::Progress& now) {
        std::set<std::string> changed;
        for (const auto& [id, value] : now)
            if (auto it = lastProgress_.find(id); it == lastProgress_.end() || it->second != value)
                changed.insert(id.uuidString());
        for (const auto& [id, value] : lastProgress_)
            if (!now.contains(id)) changed.insert(id.uuidString());
        lastProgress_ = now;
        scheduleCardRefresh(std::move(changed));
    });
    lastRenders_ = deps_.podcastStore.renders();
    subscriptions_ += deps_.podcastStore.rendersStream().dropFirst().subscribe([this](const PodcastRenderStore::Renders& now) {
        std::set<std::string> changed;
        for (const auto& [key, record] : now)
            if (auto it = lastRenders_.find(key); it == lastRenders_.end() || !(it->second == record)) changed.insert(key);
        for (const auto& [key, record] : lastRenders_)
            if (!now.contains(key)) changed.insert(key);
        lastRenders_ = now;
        scheduleCardRefresh(std::move(changed));
    });
    subscriptions_ += deps_.preferences.selectedTheme.stream().dropFirst().subscribe([this](const Theme& theme) {
        deps_.main.post(lifetime_.guard([this, theme] { applyPalette(parlowen::palette(theme)); }));
    });
    rebuild();
}

ListenLaterContent::~ListenLaterContent() {
    lifetime_.end();
    subscriptions_.clear();
}

void ListenLaterContent::build() {
    setThemePalette(this, palette_);
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(32, 32, 32, 16);
    header->setSpacing(16);
    auto* titles = new QVBoxLayout;
    titles->setSpacing(6);
    titles->addWidget(styledLabel("Listen Later", platform::ui::systemFont(TextStyle::title2, QFont::DemiBold),
                            onCream(brandInk()), "title"));
    auto* subtitle = styledLabel(
        "Articles, emails, and drafts queued for listening. Items stay on this computer for offline listening.",
        platform::ui::systemFont(TextStyle::callout), onCream(brandInk().opacity(0.7)), "subtitle");
    subtitle->setWordWrap(true);
    titles->addWidget(subtitle);
    header->addLayout(titles, 1);
    header->addSpacing(12);
    // No pill promises a companion app the build does not list.
    if (!deps_.companionListingURL.empty()) {
        auto* pill = new PromotionPill(palette_.accent);
        connect(pill, &QPushButton::clicked, this, [this] { showPromotion(); });
        pill_ = pill;
        header->addWidget(pill, 0, Qt::AlignTop);
    }
    stack->addLayout(header);
    stack->addWidget(accentDivider(palette_.accent));

    list_ = new QScrollArea;
    list_->setObjectName("queueList");
    list_->setFrameShape(QFrame::NoFrame);
    list_->setWidgetResizable(true);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list_->viewport()->setAutoFillBackground(false);
    listContent_ = new QWidget;
    listContent_->setObjectName("queueListContent");
    listColumn_ = new QVBoxLayout(listContent_);
    listColumn_->setContentsMargins(32, 16, 32, 16);
    listColumn_->setSpacing(8);
    listColumn_->addStretch(1);
    list_->setWidget(listContent_);
    listContent_->setAutoFillBackground(false);
    stack->addWidget(list_, 1);

    emptyState_ = new QWidget;
    emptyState_->setObjectName("emptyState");
    auto* empty = new QVBoxLayout(emptyState_);
    empty->setContentsMargins(40, 40, 40, 40);
    empty->setSpacing(12);
    empty->addStretch();
    auto* mascot = new QLabel;
    mascot->setObjectName("mascot");
    {
        QPixmap image = platform::ui::IconRegistry::shared().pixmap("quon-dozing", {96, 96}, devicePixelRatioF());
        QPixmap faded(image.size());
        faded.setDevicePixelRatio(image.devicePixelRatio());
        faded.fill(Qt::transparent);
        QPainter p(&faded);
        p.setOpacity(0.85);
        p.drawPixmap(0, 0, image);
        p.end();
        mascot->setPixmap(faded);
    }
    empty->addWidget(mascot, 0, Qt::AlignHCenter);
    empty->addWidget(styledLabel("Nothing queued yet", platform::ui::systemFont(TextStyle::body, QFont::DemiBold),
                           onCream(brandInk()), "emptyTitle"),
                     0, Qt::AlignHCenter);
    auto* hint = styledLabel(
        "Highlight some text in any app, then pick \"Add selection to Listen Later\" from Quon's tray icon.",
        platform::ui::systemFont(TextStyle::caption), onCream(brandInk().opacity(0.65)), "emptyHint");
    hint->setWordWrap(true);
    hint->setAlignment(Qt::AlignHCenter);
    hint->setMaximumWidth(380);
    empty->addWidget(hint, 0, Qt::AlignHCenter);
    empty->addStretch();
    stack->addWidget(emptyState_, 1);

    stack->addWidget(accentDivider(palette_.accent));
    auto* footerRow = new QHBoxLayout;
    footerRow->setContentsMargins(32, 12, 32, 12);
    footerRow->setSpacing(8);
    footer_ = styledLabel({}, platform::ui::systemFont(TextStyle::caption), onCream(brandInk().opacity(0.55)), "footer");
    footerRow->addWidget(footer_);
    footerRow->addStretch();
    stack->addLayout(footerRow);
}

void ListenLaterContent::paintEvent(QPaintEvent*) { QPainter(this).fillRect(rect(), toQColor(brandCream())); }

QueueRowState ListenLaterContent::stateFor(const QueueItem& item) const {
    QueueRowState s{.item = item};
    s.isCurrent = deps_.player.currentItemID().get() == item.id;
    s.isPlaying = s.isCurrent && deps_.player.isPlaying().get();
    s.currentVariant = deps_.player.currentVariant().get();
    s.podcast = deps_.podcastStore.render(item.id);
    s.earlierPodcast = deps_.podcastStore.earlierPodcast(item.id);
    if (auto it = lastProgress_.find(item.id); it != lastProgress_.end()) s.progress = it->second;
    return s;
}

const QueueItem* ListenLaterContent::itemFor(const Uuid& id) const {
    for (const auto& item : items_)
        if (item.id == id) return &item;
    return nullptr;
}

QueueRowView::Hooks ListenLaterContent::hooksFor(const Uuid& id) {
    // Each hook acts on the item as the list holds it at the click.
    auto with = [this, id](void (ListenLaterContent::*action)(const QueueItem&)) {
        return [this, id, action] {
            if (const QueueItem* item = itemFor(id)) {
                const QueueItem copy = *item;
                (this->*action)(copy);
            }
        };
    };
    QueueRowView::Hooks hooks;
    hooks.onPlayPause = [this, id] {
        if (const QueueItem* item = itemFor(id)) deps_.player.toggle(*item, MacQueuePlayer::Variant::article);
    };
    hooks.onPlayPausePodcast = [this, id] {
        if (const QueueItem* item = itemFor(id)) deps_.player.toggle(*item, MacQueuePlayer::Variant::podcast);
    };
    hooks.onMakePodcast = with(&ListenLaterContent::openPodcastConfirmation);
    hooks.onOpenPlayer = with(&ListenLaterContent::openNowPlaying);
    hooks.onShare = with(&ListenLaterContent::share);
    hooks.onOpenInBrowser = with(&ListenLaterContent::openInBrowser);
    hooks.onDelete = with(&ListenLaterContent::deleteItem);
    return hooks;
}

void ListenLaterContent::scheduleRebuild() {
    if (rebuildPending_) return;
    rebuildPending_ = true;
    deps_.main.post(lifetime_.guard([this] {
        rebuildPending_ = false;
        rebuild();
    }));
}

void ListenLaterContent::rebuild() {
    items_ = deps_.queue.activeItems();
    std::map<std::string, QueueRowView*> kept;
    for (std::size_t i = 0; i < items_.size(); ++i) {
        const QueueItem& item = items_[i];
        const std::string key = item.id.uuidString();
        QueueRowView* card = nullptr;
        if (auto it = cardsByKey_.find(key); it != cardsByKey_.end()) {
            card = it->second;
            cardsByKey_.erase(it);
            card->setState(stateFor(item));
        } else {
            card = new QueueRowView(deps_.main, stateFor(item), palette_, hooksFor(item.id));
        }
        listColumn_->removeWidget(card);
        listColumn_->insertWidget(static_cast<int>(i), card);
        kept[key] = card;
    }
    for (auto& [key, card] : cardsByKey_) {
        listColumn_->removeWidget(card);
        card->hide();
        card->deleteLater();
    }
    cardsByKey_ = std::move(kept);
    const bool empty = items_.empty();
    list_->setVisible(!empty);
    emptyState_->setVisible(empty);
    footer_->setText(QString::number(items_.size()) + (items_.size() == 1 ? " item" : " items"));
    if (nowPlaying_)
        if (const QueueItem* item = itemFor(nowPlaying_->item().id)) nowPlaying_->setItem(*item);
}

void ListenLaterContent::scheduleCardRefresh(std::set<std::string> keys) {
    pendingKeys_.merge(keys);
    if (refreshPosted_) return;
    refreshPosted_ = true;
    deps_.main.post(lifetime_.guard([this] {
        refreshPosted_ = false;
        auto pending = std::exchange(pendingKeys_, {});
        if (std::exchange(allCardsPending_, false)) return refreshAllCards();
        for (const auto& key : pending) {
            auto it = cardsByKey_.find(key);
            if (it == cardsByKey_.end()) continue;
            if (const QueueItem* item = itemFor(it->second->state().item.id)) it->second->setState(stateFor(*item));
        }
    }));
}

void ListenLaterContent::refreshAllCards() {
    for (const auto& item : items_)
        if (auto it = cardsByKey_.find(item.id.uuidString()); it != cardsByKey_.end()) it->second->setState(stateFor(item));
}

void ListenLaterContent::applyPalette(const ThemePalette& p) {
    palette_ = p;
    setThemePalette(this, palette_);
    for (auto& [key, card] : cardsByKey_) card->setPalette(palette_);
    update();
}

std::vector<QueueRowView*> ListenLaterContent::cards() const {
    std::vector<QueueRowView*> out;
    for (const auto& item : items_)
        if (auto it = cardsByKey_.find(item.id.uuidString()); it != cardsByKey_.end()) out.push_back(it->second);
    return out;
}

QueueRowView* ListenLaterContent::card(const Uuid& id) const {
    auto it = cardsByKey_.find(id.uuidString());
    return it == cardsByKey_.end() ? nullptr : it->second;
}

QString ListenLaterContent::footerText() const { return footer_->text(); }
bool ListenLaterContent::showsEmptyState() const { return !emptyState_->isHidden(); }
QWidget* ListenLaterContent::presentedSheet() const { return sheet_.data(); }

void ListenLaterContent::requestPodcast(const Uuid& itemID) {
    if (deps_.requestPodcast) deps_.requestPodcast(itemID);
}

void ListenLaterContent::showPromotion() {
    if (sheet_ || deps_.companionListingURL.empty()) return;
    auto holder = std::make_shared<QPointer<platform::ui::Sheet>>();
    auto* promo = new IOSPromoSheet(palette_, deps_.workspace, deps_.companionListingURL,
                                    [holder] { if (*holder) (*holder)->dismiss(); },
                                    deps_.qrCode ? *deps_.qrCode : IOSPromoSheet::qrCodeImage());
    auto* sheet = new platform::ui::Sheet(this, promo);
    *holder = sheet;
    sheet->setObjectName("iosPromoSheetWindow");
    sheet_ = sheet;
    sheet->present();
}

void ListenLaterContent::openPodcastConfirmation(const QueueItem& item) {
    if (sheet_) return;
    const auto values = listen_later::podcastConfirmValues(item, deps_.preferences);
    auto* sheet = new PodcastConfirmSheet(values.itemTitle, values.engineName, values.scriptModelName,
                                          values.hostAVoiceName, values.hostBVoiceName, palette_,
                                          [this, id = item.id] { requestPodcast(id); }, this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    sheet_ = sheet;
    sheet->show();
    sheet->raise();
    sheet->activateWindow();
}

void ListenLaterContent::openNowPlaying(const QueueItem& item) {
    if (sheet_) return;
    auto holder = std::make_shared<QPointer<platform::ui::Sheet>>();
    auto* view = new MacNowPlayingView({deps_.main, deps_.player, deps_.podcastSource, deps_.articleVoiceName}, item, palette_,
                                       [holder] { if (*holder) (*holder)->dismiss(); });
    auto* sheet = new platform::ui::Sheet(this, view);
    *holder = sheet;
    sheet->setObjectName("nowPlayingSheet");
    nowPlaying_ = view;
    connect(view, &QObject::destroyed, this, [this, view] {
        if (nowPlaying_ == view) nowPlaying_ = nullptr;
    });
    sheet_ = sheet;
    sheet->present();
}

void ListenLaterContent::share(const QueueItem& item) { deps_.shareQueueItemRequested.send(item.id); }

void ListenLaterContent::openInBrowser(const QueueItem& item) {
    if (item.sourceURL) deps_.workspace.openURL(item.sourceURL->absoluteString());
}

void ListenLaterContent::deleteItem(const QueueItem& item) {
    // No audio may keep playing from a file about to be deleted.
    if (deps_.player.currentItemID().get() == item.id) deps_.player.stop();
    deps_.queue.remove(item.id);
}

}  // namespace parlowen
