/*
 * Assembles the preferences window. A page table maps each tab to a page builder and each section
 * to a section builder. The view places a sidebar list of tabs beside a PageHost, whose pages come
 * from that table through factories. The controller owns the window and the shared tab selection.
 * Selection flows both ways: choosing a list row sets the shared TabSelection, and each value the
 * selection streams calls show(), which syncs the list and switches the page. A flag stops the
 * list's own change signal from writing back during show(). The Groq section is added or removed
 * as the dictation engine mode changes.
 */
#include "Parlowen/preferences/views/PreferencesWindow.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QVBoxLayout>

#include "Parlowen/services/look/BrandColors.h"
#include "Parlowen/services/look/BrandFonts.h"
#include "Parlowen/services/look/MascotArtwork.h"
#include "Parlowen/preferences/views/PermissionsTab.h"
#include "Parlowen/services/settings/PreferencesStore.h"
#include "Parlowen/services/look/ThemePalette.h"
#include "Parlowen/preferences/views/ViewHelpers.h"
#include "platform/ui/Fonts.h"
#include "platform/ui/IconRegistry.h"
#include "platform/ui/PageHost.h"
#include "platform/ui/Surfaces.h"
#include "platform/ui/ThemeScope.h"
#include "platform/ui/WindowHost.h"

namespace parlowen {

using namespace platform::ui;
using prefviews::q;

namespace {

// A page's column of sections, scrolled, over the window's background.
QWidget* scrollingColumn(const char* name, QWidget* column) {
    // The column is resized to the viewport, and the horizontal bar is off, so sections wrap to
    // the page width instead of scrolling sideways.
    auto* scroll = new QScrollArea;
    scroll->setObjectName(name);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The gradient shows through.
    scroll->setAutoFillBackground(false);
    scroll->viewport()->setAutoFillBackground(false);
    column->setAutoFillBackground(false);
    scroll->setWidget(column);
    return scroll;
}

// Shared margins and spacing for every composed page's column.
QVBoxLayout* columnLayout(QWidget* column) {
    auto* box = new QVBoxLayout(column);
    box->setContentsMargins(24, 24, 24, 24);
    box->setSpacing(20);
    return box;
}

// The Groq section, present only while the dictation engine is Groq.
class GroqSlot : public QWidget {
public:
    // Captures pages by reference, so the table must outlive the slot. The context is captured by
    // value.
    GroqSlot(const PreferencesPages& pages, const PreferencesContext& context) {
        setObjectName("groqSlot");
        auto* box = new QVBoxLayout(this);
        box->setContentsMargins(0, 0, 0, 0);
        subscription_ = context.preferences.dictationEngineMode.stream().subscribe(
            [this, &pages, context](const DictationEngineMode& mode) {
                // The section is built only when the mode turns to groq and none exists, and
                // deleted only when it leaves groq; repeating a mode changes nothing.
                const bool want = mode == DictationEngineMode::groq;
                if (want && !section_) {
                    section_ = pages.buildSection(PreferencesSection::groq, context);
                    // If no Groq builder is registered, section_ stays null and the slot stays
                    // hidden.
                    if (section_) layout()->addWidget(section_);
                } else if (!want && section_) {
                    // Deleting the widget also takes it out of the slot's layout.
                    delete section_;
                    section_ = nullptr;
                }
                setVisible(section_ != nullptr);
            });
    }

private:
    QWidget* section_ = nullptr;
    platform::Subscription subscription_;
};

}  // namespace

// Exposes the scrolling column to code outside this file, for pages registered with setPage.
QWidget* preferencesScrollingPage(const char* name, QWidget* column) { return scrollingColumn(name, column); }

// ---- page table ----

PreferencesPages::PreferencesPages() {
    // The Permissions page has a fixed builder here; setPage can replace it.
    pages_[PreferencesTab::permissions] = [](const PreferencesContext& c) -> QWidget* {
        return scrollingColumn("permissionsPage", new PermissionsTab(c.permissions, c.workspace, c.main));
    };
    // The builders capture this, so this table must outlive every page built from it. Sections are
    // built again on each page build.
    auto composed = [this](const char* name, std::vector<PreferencesSection> sections) {
        return [this, name, sections](const PreferencesContext& c) -> QWidget* {
            auto* column = new QWidget;
            auto* box = columnLayout(column);
            for (auto s : sections) {
                // Groq goes through the slot so it can come and go with the engine mode; any other
                // section without a builder is skipped.
                if (s == PreferencesSection::groq) {
                    box->addWidget(new GroqSlot(*this, c));
                } else if (auto* w = buildSection(s, c)) {
                    box->addWidget(w);
                }
            }
            box->addStretch(1);
            return scrollingColumn(name, column);
        };
    };
    using S = PreferencesSection;
    pages_[PreferencesTab::dictation] = composed(
        "dictationPage", {S::dictationEngineMode, S::groq, S::recognitionHints, S::vocabularySuggestions, S::voiceCommands});
    pages_[PreferencesTab::readAloud] = composed("readAloudPage", {S::readAloud, S::pronunciations});
    pages_[PreferencesTab::aiRefinement] = composed("aiRefinementPage", {S::aiRefinement});
    pages_[PreferencesTab::perApp] = composed("perAppPage", {S::perAppRules});
}

// Adds a builder or replaces an existing one, including the defaults from the constructor.
void PreferencesPages::setPage(PreferencesTab tab, Builder builder) { pages_[tab] = std::move(builder); }

void PreferencesPages::setSection(PreferencesSection section, Builder builder) {
    sections_[section] = std::move(builder);
}

QWidget* PreferencesPages::build(PreferencesTab tab, const PreferencesContext& context) const {
    QWidget* page = nullptr;
    // A missing tab or a builder that returns null still yields a page: an empty widget.
    if (auto it = pages_.find(tab); it != pages_.end()) page = it->second(context);
    if (!page) page = new QWidget;  // the background only
    // Builders that name their page keep the name. Otherwise the tab's raw value plus "Page" is
    // used, as in "readAloudPage".
    if (page->objectName().isEmpty()) page->setObjectName(q(rawValue(tab)) + "Page");
    return page;
}

QWidget* PreferencesPages::buildSection(PreferencesSection section, const PreferencesContext& context) const {
    auto it = sections_.find(section);
    // Null when no builder is registered; callers skip or hide on null.
    return it == sections_.end() ? nullptr : it->second(context);
}

// ---- root view ----

PreferencesView::PreferencesView(PreferencesContext context, const PreferencesPages& pages, TabSelection& selection,
                                 QWidget* parent)
    : QWidget(parent), context_(std::move(context)), pages_(pages), selection_(selection) {
    setObjectName("preferencesView");
    setMinimumSize(780, 520);
    auto* split = new QHBoxLayout(this);
    split->setContentsMargins(0, 0, 0, 0);
    split->setSpacing(0);

    // Sidebar.
    auto* sidebar = new QWidget;
    sidebar->setObjectName("sidebar");
    sidebar->setMinimumWidth(200);
    sidebar->setMaximumWidth(260);
    sidebar->setFixedWidth(220);
    sidebar->setAutoFillBackground(true);
    auto* side = new QVBoxLayout(sidebar);
    side->setContentsMargins(0, 0, 0, 0);
    side->setSpacing(0);

    auto* header = new QWidget;
    header->setObjectName("sidebarHeader");
    auto* headerBox = new QHBoxLayout(header);
    headerBox->setContentsMargins(14, 18, 14, 12);
    headerBox->setSpacing(10);
    auto* mascot = new QLabel;
    mascot->setObjectName("mascot");
    mascot->setFixedSize(34, 34);
    {
        // The artwork is registered before the pixmap lookup, so the icon exists when it is drawn.
        ensureMascotArtwork();
        QPixmap picture = IconRegistry::shared().pixmap("quon-listening", {34, 34}, devicePixelRatioF());
        // The target keeps the source's size and device pixel ratio, so the 8-unit rounded clip is
        // applied at full device resolution.
        QPixmap clipped(picture.size());
        clipped.setDevicePixelRatio(picture.devicePixelRatio());
        clipped.fill(Qt::transparent);
        QPainter painter(&clipped);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(0, 0, 34, 34), 8, 8);
        painter.setClipPath(path);
        painter.drawPixmap(0, 0, picture);
        painter.end();
        mascot->setPixmap(clipped);
    }
    headerBox->addWidget(mascot);
    auto* names = new QVBoxLayout;
    names->setSpacing(0);
    auto* product = new QLabel(QStringLiteral("Parlowen"));
    product->setObjectName("product");
    QFont productFont = brandBody();
    productFont.setWeight(QFont::DemiBold);
    product->setFont(productFont);
    {
        QPalette p = product->palette();
        p.setColor(QPalette::WindowText, toQColor(brandAmber()));
        product->setPalette(p);
    }
    // The wordmark's fixed amber is exempted from the contrast check, with its reason recorded.
    exemptFromContrastCheck(product, QStringLiteral("the product's wordmark in the brand amber"));
    auto* settings = new QLabel(QStringLiteral("Settings"));
    settings->setObjectName("settingsCaption");
    settings->setFont(brandCaption());
    settings->setForegroundRole(QPalette::PlaceholderText);
    names->addWidget(product);
    names->addWidget(settings);
    headerBox->addLayout(names);
    headerBox->addStretch(1);
    side->addWidget(header);

    list_ = new QListWidget;
    list_->setObjectName("tabs");
    list_->setAccessibleName(QStringLiteral("Settings sections"));
    list_->setFrameShape(QFrame::NoFrame);
    list_->setIconSize({16, 16});
    list_->setFont(brandBody());
    list_->setAutoFillBackground(false);
    list_->viewport()->setAutoFillBackground(false);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    {
        // The sidebar keeps the brand amber whatever the theme.
        QPalette p = list_->palette();
        p.setColor(QPalette::Highlight, toQColor(brandAmber()));
        p.setColor(QPalette::HighlightedText, toQColor(brandInk()));
        list_->setPalette(p);
    }
    for (const auto& tab : preferencesTabs) {
        auto* item = new QListWidgetItem(
            QIcon(IconRegistry::shared().templatePixmap(std::string(tab.symbol), {16, 16}, toQColor(brandAmberDeep()))),
            q(tab.title));
        // The tab value is stored on the item and read back when the current row changes.
        item->setData(Qt::UserRole, static_cast<int>(tab.tab));
        item->setSizeHint({0, 28});
        list_->addItem(item);
    }
    auto* listInset = new QHBoxLayout;
    listInset->setContentsMargins(8, 0, 8, 0);
    listInset->addWidget(list_);
    side->addLayout(listInset, 1);
    auto* company = new QLabel(QStringLiteral("Vant & Quon"));
    company->setObjectName("company");
    company->setFont(brandCaption());
    company->setForegroundRole(QPalette::PlaceholderText);
    company->setContentsMargins(14, 0, 14, 12);
    side->addWidget(company);
    split->addWidget(sidebar);

    // Detail.
    auto* detail = new ThemedBackground;
    detail->setObjectName("detail");
    auto* detailBox = new QVBoxLayout(detail);
    detailBox->setContentsMargins(0, 0, 0, 0);
    host_ = new PageHost;
    host_->setObjectName("pages");
    host_->setMinimumWidth(540);
    for (const auto& tab : preferencesTabs) {
        const auto which = tab.tab;
        // Each page is built by the table with the view's context when the host asks for it.
        host_->addPage(std::string(tab.rawValue), [this, which] { return pages_.build(which, context_); });
    }
    detailBox->addWidget(host_);
    split->addWidget(detail, 1);

    connect(list_, &QListWidget::currentRowChanged, this, [this](int row) {
        // The row is -1 when the list is cleared. showing_ is true while show() moves the row, so
        // that programmatic change does not write back to the selection.
        if (row < 0 || showing_) return;
        const auto tab = static_cast<PreferencesTab>(list_->item(row)->data(Qt::UserRole).toInt());
        // The selection is set only on a real change, so it does not stream the same tab again.
        if (tab != selection_.current.get()) selection_.current.set(tab);
    });
    subscriptions_ += selection_.current.stream().subscribe([this](const PreferencesTab& tab) { show(tab); });
    // Follows the selected theme, using the kThemeChange setting for the change.
    subscriptions_ += followTheme(this, context_.preferences.selectedTheme.stream(), kThemeChange);
}

PreferencesView::~PreferencesView() = default;

void PreferencesView::show(PreferencesTab tab) {
    showing_ = true;
    // Assumes a tab's enum value equals its list row, so preferencesTabs must list the tabs in
    // enum order.
    const int row = static_cast<int>(tab);
    if (list_->currentRow() != row) list_->setCurrentRow(row);
    showing_ = false;
    // Pages are keyed by the tab's raw value, the same key addPage used.
    host_->showPage(std::string(rawValue(tab)));
}

void PreferencesView::replayOnboarding() const {
    // Both callbacks are optional; without one the call does nothing.
    if (context_.replayOnboarding) context_.replayOnboarding();
}

void PreferencesView::onPreviewVoice() const {
    if (context_.previewVoice) context_.previewVoice();
}

// ---- controller ----

PreferencesWindowController::PreferencesWindowController(PreferencesContext context,
                                                         std::shared_ptr<const PreferencesPages> pages,
                                                         PreferencesTab initialTab)
    : pages_(std::move(pages)), tabSelection_(initialTab) {
    window_ = std::make_unique<WindowHost>(QStringLiteral("Parlowen"), WindowHost::Options{.size = {kWidth, kHeight}});
    window_->setObjectName("preferencesWindow");
    window_->setMinimumSize(780, 520);
    // The view holds the page table and the tab selection by reference; both belong to this
    // controller.
    view_ = new PreferencesView(std::move(context), *pages_, tabSelection_);
    window_->setContent(view_);
}

PreferencesWindowController::~PreferencesWindowController() = default;

// Changing the tab goes through the selection, whose stream makes the view show it.
void PreferencesWindowController::setTab(PreferencesTab tab) { tabSelection_.current.set(tab); }

void PreferencesWindowController::showAndActivate() { window_->showAndActivate(); }

}  // namespace parlowen
