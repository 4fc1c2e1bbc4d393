/*
 * Builds the Privacy tab: a column of sections about where dictation data goes, what is kept on
 * this computer, whether crash reports are sent, and toggles for history and crash reports.
 * `PrivacyTabView` owns its model, which supplies preferences, links, the recognizer and the
 * keychain summary and receives every button action. Most sections are built once, in the
 * constructor. The stored section is rebuilt through one queued redraw that several settings and
 * the keychain summary share, and the sent section is rebuilt directly on each crash-report
 * setting change. `DataFlowRowView` draws one data-flow row, led by a `Dot` in the row's tint.
 */
#include "Parlowen/preferences/views/PrivacyTabView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QToolButton>
#include <QVBoxLayout>

#include "Parlowen/services/look/BrandColors.h"
#include "Parlowen/services/settings/PreferencesStore.h"
#include "Parlowen/services/settings/SettingProperty.h"
#include "Parlowen/preferences/views/ViewHelpers.h"
#include "platform/ui/Bindings.h"
#include "platform/ui/Buttons.h"
#include "platform/ui/Contrast.h"
#include "platform/ui/Fonts.h"
#include "platform/ui/Forms.h"
#include "platform/ui/IconRegistry.h"
#include "platform/ui/MarkdownLabel.h"
#include "platform/ui/Palette.h"
#include "platform/ui/Surfaces.h"
#include "platform/ui/SymbolLabel.h"
#include "platform/ui/ThemeScope.h"

namespace parlowen {

using namespace platform::ui;
using prefviews::green;
using prefviews::link;
using prefviews::q;
using prefviews::readableAmber;
using prefviews::secondary;
using prefviews::stack;

namespace {

// These map a palette to a colour and are passed as ink, so a label's colour is taken from the
// palette it resolves against and is not fixed at construction.
Color tertiary(const Palette& p) { return systemColors(p).tertiary; }
Color primary(const Palette& p) { return p.primaryText; }

// Labels wrap by default and use secondary ink; callers turn wrapping off for short single-line
// values such as kinds and stored values.
ThemedLabel* text(std::string_view s, const char* name, TextStyle style, ThemedLabel::Ink ink = secondary,
                  std::optional<QFont::Weight> weight = std::nullopt) {
    auto* l = new ThemedLabel(q(s), std::move(ink));
    l->setObjectName(name);
    l->setFont(systemFont(style, weight));
    l->setWordWrap(true);
    return l;
}

MarkdownLabel* markdown(std::string_view s, const char* name, TextStyle style) {
    auto* l = new MarkdownLabel(s);
    l->setObjectName(name);
    l->setFont(systemFont(style));
    return l;
}

// `secondary` and any value outside the switch fall through to the system secondary colour.
Color tintOf(FlowTint tint, const Palette& p) {
    switch (tint) {
        case FlowTint::green: return systemColors(p).green;
        case FlowTint::orange: return systemColors(p).orange;
        case FlowTint::secondary: break;
    }
    return systemColors(p).secondary;
}

// The 8 × 8 status dot in the row's tint, in the window's colours.
class Dot : public QWidget {
public:
    explicit Dot(FlowTint tint) : tint_(tint) {
        setObjectName("dot");
        setFixedSize(8, 8);
    }

protected:
    // The fill colour is resolved from the widget's theme scope on every paint and is not stored,
    // so the dot is painted in the palette in force at that moment.
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(toQColor(tintOf(tint_, ThemeScope::resolve(this))));
        p.drawEllipse(rect());
    }

private:
    FlowTint tint_;
};

// One `DataFlowRowView` per row, in the given order; with no rows the section has only its header
// and footer.
Section* flowSection(const char* name, std::string_view header, const std::vector<DataFlowRow>& rows,
                     std::string_view footer) {
    auto* s = new Section(q(header));
    s->setObjectName(name);
    for (const auto& r : rows) s->addRow(new DataFlowRowView(r));
    s->setFooter(footer);
    return s;
}

}  // namespace

// The top line holds the dot, the engine in medium weight, then the unwrapped kind pushed to the
// right edge; below it come the destination in primary ink and the detail as a caption.
DataFlowRowView::DataFlowRowView(const DataFlowRow& row, QWidget* parent) : QWidget(parent) {
    setObjectName("dataFlowRow");
    auto* box = stack(this, 4);
    auto* top = new QHBoxLayout;
    top->setSpacing(8);
    top->addWidget(new Dot(row.tint), 0, Qt::AlignVCenter);
    auto* engine = new QLabel(q(row.engine));
    engine->setObjectName("engine");
    engine->setFont(systemFont(TextStyle::body, QFont::Medium));
    top->addWidget(engine);
    top->addStretch(1);
    auto* kind = text(row.kind, "kind", TextStyle::caption);
    kind->setWordWrap(false);
    top->addWidget(kind);
    box->addLayout(top);
    box->addWidget(text(row.destination, "destination", TextStyle::callout, primary));
    box->addWidget(text(row.detail, "detail", TextStyle::caption));
}

PrivacyTabView::PrivacyTabView(std::unique_ptr<PrivacyTabModel> model, QWidget* parent)
    : QWidget(parent), model_(std::move(model)) {
    setObjectName("privacy");
    auto& prefs = model_->preferences();
    const auto& links = model_->links();
    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(24, 24, 24, 24);
    box->setSpacing(20);

    // Hero.
    auto* hero = new Section;
    hero->setObjectName("hero");
    auto* heroContent = new QWidget;
    auto* heroBox = stack(heroContent, 10);
    auto* heroTitle = new QHBoxLayout;
    heroTitle->setSpacing(8);
    heroTitle->addWidget(new SymbolLabel("lock.shield.fill", 22, green));
    heroTitle->addWidget(text(PrivacyText::heroTitle, "heroTitle", TextStyle::title3, readableAmber, QFont::DemiBold), 1);
    heroBox->addLayout(heroTitle);
    heroBox->addWidget(text(PrivacyText::heroBody, "heroBody", TextStyle::callout, primary));
    hero->addRow(heroContent);
    box->addWidget(hero);

    // The on-device rows depend on the model's recognizer.
    box->addWidget(flowSection("onDeviceSection", PrivacyText::onDeviceHeader, onDeviceRows(model_->recognizer()),
                             PrivacyText::onDeviceFooter));

    // Cloud, collapsed each time it is built.
    auto* cloud = new Section(q(PrivacyText::cloudHeader));
    cloud->setObjectName("cloudSection");
    auto* cloudContent = new QWidget;
    auto* cloudBox = stack(cloudContent, 8);
    cloudDisclosure_ = new QToolButton;
    cloudDisclosure_->setObjectName("cloudDisclosure");
    cloudDisclosure_->setText(q(PrivacyText::cloudDisclosure));
    cloudDisclosure_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    cloudDisclosure_->setArrowType(Qt::RightArrow);
    cloudDisclosure_->setAutoRaise(true);
    cloudDisclosure_->setFocusPolicy(Qt::StrongFocus);
    cloudDisclosure_->setFont(systemFont(TextStyle::callout));
    cloudDisclosure_->setAccessibleDescription(QStringLiteral("collapsed"));
    cloudBox->addWidget(cloudDisclosure_, 0, Qt::AlignLeft);
    cloudRows_ = new QWidget;
    cloudRows_->setObjectName("cloudRows");
    auto* rowsBox = stack(cloudRows_, 12);
    for (const auto& r : cloudRows(links)) rowsBox->addWidget(new DataFlowRowView(r));
    cloudRows_->hide();
    cloudBox->addWidget(cloudRows_);
    // Each click inverts the rows' visibility and keeps the arrow and the accessible description
    // in step: right and "collapsed" when closed, down and "expanded" when open.
    connect(cloudDisclosure_, &QToolButton::clicked, this, [this] {
        const bool open = !cloudRows_->isVisible();
        cloudRows_->setVisible(open);
        cloudDisclosure_->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
        cloudDisclosure_->setAccessibleDescription(open ? QStringLiteral("expanded") : QStringLiteral("collapsed"));
    });
    cloud->addRow(cloudContent);
    cloud->setFooter(PrivacyText::cloudFooter);
    box->addWidget(cloud);

    // Stored on this computer, with its footer.
    stored_ = new Section(q(PrivacyText::storedHeader));
    stored_->setObjectName("storedSection");
    box->addWidget(stored_);
    auto* storedFooter = new QWidget;
    storedFooter->setObjectName("storedFooter");
    auto* footerBox = stack(storedFooter, 4);
    auto* footerRow = new QHBoxLayout;
    footerRow->addWidget(text(PrivacyText::storedFooter, "contentStaysLocal", TextStyle::callout), 1);
    auto* keychainAccess = new PushButton(q(PrivacyText::openKeychainAccess), ButtonStyle::plain);
    keychainAccess->setObjectName("openKeychainAccess");
    keychainAccess->setFont(systemFont(TextStyle::callout));
    connect(keychainAccess, &QPushButton::clicked, this, [this] { model_->openKeychainAccess(); });
    footerRow->addWidget(keychainAccess, 0, Qt::AlignVCenter);
    footerBox->addLayout(footerRow);
    footerBox->addWidget(markdown(PrivacyText::uninstallPointer, "uninstallPointer", TextStyle::callout));
    box->addWidget(storedFooter);

    // Left empty here; the crash-report subscription at the end of the constructor adds its only
    // row.
    sent_ = new Section(q(PrivacyText::sentHeader));
    sent_->setObjectName("sentSection");
    sent_->setFooter(PrivacyText::sentFooter);
    box->addWidget(sent_);

    // Recovery.
    auto* recovery = new Section(q(PrivacyText::recoveryHeader));
    recovery->setObjectName("recoverySection");
    auto* remember = new ToggleRow(q(PrivacyText::recoveryTitle), q(PrivacyText::recoveryCaption));
    remember->setObjectName("rememberHistory");
    remember->toggle()->setAccessibleName(q(PrivacyText::recoveryTitle));
    // Binds the toggle to the history setting; the crash-report toggle below is bound the same
    // way.
    bindToggle(remember->toggle(), settingProperty(prefs.rememberDictationHistory));
    recovery->addRow(remember);
    recovery->setFooter(PrivacyText::recoveryFooter);
    box->addWidget(recovery);

    // Help Quon improve.
    auto* improve = new Section(q(PrivacyText::improveHeader));
    improve->setObjectName("improveSection");
    auto* send = new ToggleRow(q(PrivacyText::crashTitle), q(PrivacyText::crashCaption));
    send->setObjectName("sendCrashReports");
    send->toggle()->setAccessibleName(q(PrivacyText::crashTitle));
    bindToggle(send->toggle(), settingProperty(prefs.sendCrashReports));
    improve->addRow(send);
    auto* note = new QWidget;
    auto* noteBox = new QHBoxLayout(note);
    noteBox->setContentsMargins(0, 0, 0, 0);
    noteBox->setSpacing(8);
    noteBox->addWidget(new SymbolLabel("info.circle", 12, tertiary), 0, Qt::AlignTop);
    noteBox->addWidget(text(PrivacyText::crashNote, "crashNote", TextStyle::caption, tertiary), 1);
    improve->addRow(note);
    improve->setFooter(PrivacyText::improveFooter(links));
    box->addWidget(improve);

    // More.
    auto* more = new Section(q(PrivacyText::moreHeader));
    more->setObjectName("moreSection");
    auto* policy = link(PrivacyText::privacyPolicyLink, "safari", "privacyPolicy");
    connect(policy, &QPushButton::clicked, this, [this] { model_->openPrivacyPolicy(); });
    auto* question = link(PrivacyText::privacyQuestionLink, "envelope", "privacyQuestion");
    connect(question, &QPushButton::clicked, this, [this] { model_->askPrivacyQuestion(); });
    for (auto* b : {policy, question}) {
        auto* row = new QWidget;
        auto* rowBox = new QHBoxLayout(row);
        rowBox->setContentsMargins(0, 0, 0, 0);
        rowBox->addWidget(b);
        rowBox->addStretch(1);
        more->addRow(row);
    }
    box->addWidget(more);
    box->addStretch(1);

    // The stored items follow the settings and the keychain summary.
    // A setting's subscribers hear of a change before the setting holds it:
    // the redraw runs after, once for changes that come together.
    auto redraw = [this](const auto&) {
        if (redrawPending_) return;
        redrawPending_ = true;
        QMetaObject::invokeMethod(this, [this] {
            redrawPending_ = false;
            rebuildStored();
        }, Qt::QueuedConnection);
    };
    // `dropFirst` skips each stream's first value; the rows for the values at construction come
    // from the direct `rebuildStored` call below.
    subscriptions_ += prefs.dictationContextualPhrases.stream().dropFirst().subscribe(redraw);
    subscriptions_ += prefs.learnFromDictation.stream().dropFirst().subscribe(redraw);
    subscriptions_ += prefs.learnedVocabulary.stream().dropFirst().subscribe(redraw);
    subscriptions_ += prefs.customTones.stream().dropFirst().subscribe(redraw);
    subscriptions_ += prefs.perAppRules.stream().dropFirst().subscribe(redraw);
    subscriptions_ += model_->keychainSummaryStream().dropFirst().subscribe(redraw);
    rebuildStored();
    // Without `dropFirst`, the first value this stream delivers builds the crash row, and each
    // later change rebuilds it at once, not queued.
    subscriptions_ += prefs.sendCrashReports.stream().subscribe([this](const bool& on) { rebuildCrashRow(on); });
}

// Subscriptions are cleared first so no setting change calls back during teardown; the direct
// children are then deleted while `model_` is still alive, before members are destroyed.
PrivacyTabView::~PrivacyTabView() {
    subscriptions_.clear();
    qDeleteAll(findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly));
}

// The model is told on every show, not only the first one.
void PrivacyTabView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    model_->appear();
}

// Clears the section and adds the intro, then one row per stored item, named stored_0, stored_1,
// and so on. Each value is a single monospaced line whose accessible name joins title and value;
// for instance, title "A" and value "3" give "A: 3".
void PrivacyTabView::rebuildStored() {
    stored_->clearRows();
    stored_->addRow(markdown(PrivacyText::storedIntro, "storedIntro", TextStyle::callout));
    int n = 0;
    for (const auto& item : storedItems(model_->preferences(), model_->keychainSummary())) {
        auto* row = new QWidget;
        row->setObjectName(QStringLiteral("stored_%1").arg(n++));
        auto* rowBox = stack(row, 2);
        auto* top = new QHBoxLayout;
        auto* title = new QLabel(q(item.title));
        title->setObjectName("title");
        title->setFont(systemFont(TextStyle::body));
        top->addWidget(title);
        top->addStretch(1);
        auto* value = text(item.value, "value", TextStyle::body);
        value->setWordWrap(false);
        value->setFont(systemFont(TextStyle::body, std::nullopt, FontDesign::monospaced));
        value->setAccessibleName(q(item.title + ": " + item.value));
        top->addWidget(value);
        rowBox->addLayout(top);
        rowBox->addWidget(text(item.detail, "detail", TextStyle::caption));
        stored_->addRow(row);
    }
}

// The section holds just one row, rebuilt from the current setting and the model's links.
void PrivacyTabView::rebuildCrashRow(bool send) {
    sent_->clearRows();
    auto* row = new DataFlowRowView(crashReportRow(send, model_->links()));
    row->setObjectName("crashRow");
    sent_->addRow(row);
}

}  // namespace parlowen
