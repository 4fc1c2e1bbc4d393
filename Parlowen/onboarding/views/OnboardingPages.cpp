/*
 * Builds the Qt pages of the walkthrough, one per step, and makeOnboardingPage picks the one for a
 * step. Most pages are a StepFrame filled once from frame() or withBack(), whose buttons
 * acknowledge the step and advance or go back through the shared OnboardingState. The two
 * permission pages derive from PermissionStepView: it subscribes to the permission states and the
 * model's requestInProgress, folds bursts of changes into one posted redraw that rebuilds the hero
 * and rows, and turns non-spontaneous show and hide into the model's appear and disappear. Colours
 * that depend on the theme are computed from the enclosing palette by tint functions, PaletteCard
 * and ThemedLabel, so they follow a theme change. The try-it page counts only dictated text as
 * practice.
 */
#include "Parlowen/onboarding/views/OnboardingPages.h"

#include <algorithm>

#include <QEvent>
#include <QHideEvent>
#include <QShowEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPropertyAnimation>
#include <QVariantAnimation>
#include <QVBoxLayout>

#include "Parlowen/services/look/BrandColors.h"
#include "Parlowen/services/look/BrandViews.h"
#include "Parlowen/services/look/QuonHero.h"
#include "Parlowen/dictation/views/HotkeyBadgeView.h"
#include "Parlowen/onboarding/OnboardingTexts.h"
#include "Parlowen/services/views/WaveformBarView.h"
#include "Parlowen/services/settings/PreferencesStore.h"
#include "platform/accessibility/OwnWindowsAccessibility.h"
#include "platform/ui/Animations.h"
#include "platform/ui/Buttons.h"
#include "platform/ui/Contrast.h"
#include "platform/ui/Fonts.h"
#include "platform/ui/Palette.h"
#include "platform/ui/SymbolLabel.h"
#include "platform/ui/Surfaces.h"
#include "platform/ui/ThemeScope.h"

namespace parlowen {

using platform::ui::Card;
using platform::ui::Color;
using platform::ui::FontDesign;
using platform::ui::Palette;
using platform::ui::SymbolLabel;
using platform::ui::TextStyle;
using platform::ui::ThemedLabel;
using platform::ui::systemColors;
using platform::ui::systemFont;
using platform::ui::toQColor;

namespace {

// Converts UTF-8 std::string to QString for every label and name built here.
QString q(const std::string& s) { return QString::fromStdString(s); }

// The text style's point size truncated to whole points, so a symbol matches the text set in that
// style.
int symbolSize(TextStyle style) { return static_cast<int>(platform::ui::pointSize(style)); }

// A tint is a function of the palette, so symbols tinted with it are recoloured when the theme
// changes.
Color accentOf(const Palette& p) { return p.accent; }

// A label that wraps onto as many lines as it needs; `secondary` draws it in
// the theme's secondary text colour.
QLabel* textLabel(const std::string& text, const QFont& font, bool secondary = false, const char* name = nullptr) {
    auto* label = new QLabel(q(text));
    if (name) label->setObjectName(name);
    // Plain text, so characters in the strings are never read as rich-text markup.
    label->setTextFormat(Qt::PlainText);
    label->setFont(font);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    // Height-for-width lets a wrapped label get the height its current width needs instead of one
    // line's height.
    policy.setHeightForWidth(true);
    label->setSizePolicy(policy);
    // Secondary text uses the palette's placeholder role, so it follows the theme like the rest.
    if (secondary) label->setForegroundRole(QPalette::PlaceholderText);
    return label;
}

// The primary text colour at `opacity`, wrapping.
QLabel* softLabel(const std::string& text, const QFont& font, double opacity, const char* name = nullptr) {
    // ThemedLabel computes the colour from the palette each time, so the opacity captured here
    // applies over whatever primary text colour the theme has.
    auto* label = new ThemedLabel(q(text), [opacity](const Palette& p) { return p.primaryText.opacity(opacity); });
    if (name) label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    label->setFont(font);
    label->setWordWrap(true);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Minimum);
    policy.setHeightForWidth(true);
    label->setSizePolicy(policy);
    return label;
}

// A card whose colours come from the enclosing theme, styled again whenever it changes.
class PaletteCard : public Card {
public:
    using Style = std::function<void(Card&, const Palette&)>;
    explicit PaletteCard(Style style) : style_(std::move(style)) {}

protected:
    // Styled on each show and each palette change, so a card built before it joins a themed window
    // still gets that window's colours.
    void showEvent(QShowEvent* event) override {
        restyle();
        Card::showEvent(event);
    }
    void changeEvent(QEvent* event) override {
        if (event->type() == QEvent::PaletteChange) restyle();
        Card::changeEvent(event);
    }

private:
    // The palette is resolved from the enclosing ThemeScope of this widget, not from a global.
    void restyle() { style_(*this, platform::ui::ThemeScope::resolve(this)); }
    Style style_;
};

// Symbol in a column `width` wide at the top, then `texts` stacked with `spacing`.
QWidget* symbolRow(QWidget* symbol, int width, int topInset, QLayout* texts, int spacing = 12) {
    auto* row = new QWidget;
    auto* box = new QHBoxLayout(row);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(spacing);
    box->addWidget(platform::ui::symbolColumn(symbol, width, topInset));
    // Stretch 1 gives the text column all the width the symbol column leaves.
    box->addLayout(texts, 1);
    return row;
}

// The cards of the setup and AI pages: a tinted symbol, a title, an optional
// monospaced value and an explanation, on the control background.
Card* infoCard(const std::string& name, const std::string& symbol, const std::string& title,
               const std::optional<std::string>& value, const std::string& explanation) {
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(textLabel(title, systemFont(TextStyle::callout, QFont::DemiBold), false, "cardTitle"));
    // The monospaced value row appears only when a value is given; the title and explanation are
    // always there.
    if (value)
        texts->addWidget(
            textLabel(*value, systemFont(TextStyle::callout, std::nullopt, FontDesign::monospaced), true, "cardValue"));
    texts->addWidget(textLabel(explanation, systemFont(TextStyle::caption), true, "cardExplanation"));
    auto* glyph = new SymbolLabel(symbol, symbolSize(TextStyle::title3), accentOf);
    glyph->setObjectName("symbol");
    auto* card = new Card;
    // `name` becomes the object name, so findChild can reach each card.
    card->setObjectName(q(name));
    card->setCornerRadius(10);
    // The symbol column is 28 wide, with no top inset.
    card->setContent(symbolRow(glyph, 28, 0, texts), QMargins(12, 12, 12, 12));
    return card;
}

QVBoxLayout* column(QWidget* owner, int spacing) {
    // The layout is installed on `owner`, so callers can fetch it later through owner->layout().
    auto* box = new QVBoxLayout(owner);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(spacing);
    return box;
}

StepFrameFields frame(std::string title, std::string subtitle, std::string primary, std::function<void()> action,
                      QWidget* content, std::optional<std::string> secondary = std::nullopt,
                      std::function<void()> secondaryAction = {}) {
    // primaryDisabled always starts false; permission pages change it on each redraw.
    return StepFrameFields{.title = std::move(title), .subtitle = std::move(subtitle),
                           .primaryLabel = std::move(primary), .primaryAction = std::move(action),
                           .primaryDisabled = false, .secondaryLabel = std::move(secondary),
                           .secondaryAction = std::move(secondaryAction), .content = content};
}

StepFrameFields withBack(OnboardingState& state, std::string title, std::string subtitle, std::string primary,
                         OnboardingStep step, QWidget* content) {
    // Both lambdas keep a reference to `state`, so the state must outlive the page. The primary
    // button acknowledges `step` and advances; "Back" only goes back.
    return frame(std::move(title), std::move(subtitle), std::move(primary),
                 [&state, step] { state.acknowledgeAndAdvance(step); }, content, "Back", [&state] { state.goBack(); });
}

// ---- welcome ----

QWidget* welcomeContent() {
    auto* content = new QWidget;
    auto* box = column(content, 22);
    auto* hero = new QuonHero(QuonKind::listening, 160);
    hero->setObjectName("hero");
    box->addWidget(hero, 0, Qt::AlignHCenter);
    auto* rows = new QVBoxLayout;
    rows->setContentsMargins(0, 4, 0, 0);
    rows->setSpacing(10);
    const std::pair<const char*, const char*> features[] = {
        {"mic.fill", "Dictate at the cursor in any app — hold a key, speak, release."},
        {"speaker.wave.2.fill", "Highlight any text and have it read aloud, with controls."},
        {"lock.shield",
         "Your voice is processed on-device for transcription. Cloud features are bring-your-own-key."}};
    int index = 0;
    for (const auto& [symbol, text] : features) {
        auto* texts = new QVBoxLayout;
        texts->addWidget(softLabel(text, systemFont(14), 0.85, "featureText"));
        auto* row = symbolRow(new SymbolLabel(symbol, 15, accentOf), 24, 0, texts);
        // Rows are named feature0, feature1 and feature2 in the order of the table above.
        row->setObjectName(QStringLiteral("feature%1").arg(index++));
        rows->addWidget(row);
    }
    box->addLayout(rows);
    return content;
}

// ---- permissions overview ----

QWidget* privacyCard() {
    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    texts->addWidget(textLabel("Your voice stays on your computer.", systemFont(TextStyle::callout, QFont::DemiBold), false,
                               "privacyTitle"));
    texts->addWidget(textLabel("Dictation, transcription, and the AI polish all run on-device by default. Cloud "
                               "read-aloud and Claude rewrites exist as opt-in extras — they're clearly marked and "
                               "never the default.",
                               systemFont(TextStyle::caption), true, "privacyText"));
    auto* shield = new SymbolLabel("lock.shield.fill", symbolSize(TextStyle::title2),
                                   [](const Palette& p) { return systemColors(p).green; });
    // The green is composited at 8% over the surface background, so the fill is opaque and still
    // tinted; the border uses 25% of the same green.
    auto* card = new PaletteCard([](Card& c, const Palette& p) {
        const Color green = systemColors(p).green;
        c.setFill(platform::ui::composite(green.opacity(0.08), p.surfaceBackground));
        c.setBorder(green.opacity(0.25), 1);
    });
    card->setObjectName("privacyCard");
    card->setCornerRadius(10);
    card->setContent(symbolRow(shield, 28, 0, texts), QMargins(12, 12, 12, 12));
    return card;
}

// A row with a kind that is granted shows a green check and green text; every other row, including
// one with no kind, shows its status in a grey capsule.
QWidget* statusMark(const OverviewPermissionRow& row, const PermissionStates& states, PermissionObstacle obstacle) {
    // overviewStatus decides the words from the row, the states and the obstacle; only the look is
    // chosen here.
    const std::string status = overviewStatus(row, states, obstacle);
    if (row.kind && isGranted(states, *row.kind)) {
        auto* mark = new QWidget;
        mark->setObjectName("status");
        auto* box = new QHBoxLayout(mark);
        box->setContentsMargins(0, 0, 0, 0);
        box->setSpacing(4);
        auto green = [](const Palette& p) { return systemColors(p).green; };
        auto* check = new SymbolLabel("checkmark.circle.fill", symbolSize(TextStyle::caption2), green);
        auto* text = new ThemedLabel(q(status), green);
        text->setObjectName("statusText");
        text->setFont(systemFont(TextStyle::caption2, QFont::Medium));
        box->addWidget(check);
        box->addWidget(text);
        return mark;
    }
    auto* text = new QLabel(q(status));
    text->setObjectName("statusText");
    text->setFont(systemFont(TextStyle::caption2, QFont::Medium));
    text->setForegroundRole(QPalette::PlaceholderText);
    auto* tag = new PaletteCard([](Card& c, const Palette& p) {
        c.setFill(platform::ui::composite(systemColors(p).secondary.opacity(0.15), systemColors(p).controlBackground));
    });
    tag->setObjectName("status");
    tag->setCapsule(true);
    tag->setContent(text, QMargins(7, 2, 7, 2));
    return tag;
}

QWidget* permissionRow(const OverviewPermissionRow& row, const PermissionStates& states, PermissionObstacle obstacle,
                       int index) {
    const bool granted = row.kind && isGranted(states, *row.kind);
    SymbolLabel::Tint tint = accentOf;  // the Notes row
    // A row without a kind keeps the accent tint; granted rows turn green, the others amber.
    if (row.kind)
        tint = granted ? SymbolLabel::Tint([](const Palette& p) { return systemColors(p).green; })
                       : SymbolLabel::Tint([](const Palette& p) {
                             // The brand amber, darkened where it would not show on the row.
                             return platform::ui::readableOn(brandAmber(), {systemColors(p).controlBackground}, 3.0);
                         });
    auto* glyph = new SymbolLabel(row.symbol, symbolSize(TextStyle::title3), tint);
    glyph->setObjectName("symbol");

    auto* heading = new QHBoxLayout;
    heading->setSpacing(8);
    heading->addWidget(textLabel(row.name, systemFont(TextStyle::callout, QFont::DemiBold), false, "name"), 1);
    heading->addWidget(statusMark(row, states, obstacle), 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(3);
    texts->addLayout(heading);
    texts->addWidget(textLabel(row.whenAsked, systemFont(TextStyle::caption), true, "whenAsked"));
    texts->addWidget(softLabel(row.purpose, systemFont(TextStyle::caption), 0.78, "purpose"));

    auto* card = new Card;
    card->setObjectName(QStringLiteral("permission%1").arg(index));
    card->setCornerRadius(8);
    card->setContent(symbolRow(glyph, 28, 1, texts), QMargins(10, 10, 10, 10));
    return card;
}

QWidget* overviewContent(const PermissionsManager& permissions) {
    // Read once, when the page is built: this page keeps the states of that moment and does not
    // follow later changes.
    const PermissionStates states = permissions.states.get();
    // Only key monitoring meets what the desktop itself lacks.
    const PermissionObstacle keys = permissions.obstacle(PermissionKind::inputMonitoring);
    auto* content = new QWidget;
    auto* box = column(content, 18);
    box->addWidget(new QuonHero(QuonKind::portraitCurious, 110), 0, Qt::AlignHCenter);
    box->addWidget(privacyCard());
    auto* list = new QVBoxLayout;
    list->setSpacing(8);
    int index = 0;
    for (const auto& row : overviewPermissionRows())
        list->addWidget(permissionRow(
            row, states, row.kind == PermissionKind::inputMonitoring ? keys : PermissionObstacle::none, index++));
    box->addLayout(list);
    auto* footnote = textLabel("You can revoke any of these any time in your desktop's Settings.",
                               systemFont(TextStyle::caption), true, "footnote");
    footnote->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    footnote->setContentsMargins(0, 2, 0, 0);
    box->addWidget(footnote);
    return content;
}

// ---- setup ----

QWidget* setupContent(const PreferencesStore& preferences) {
    auto* content = new QWidget;
    auto* box = column(content, 16);
    const auto cards = setupCards(preferences.dictationGesture(), preferences.readAloudGesture(),
                                  preferences.dictationEngineMode(), preferences.readAloudEngine());
    // Cards are named card1, card2 and so on, starting at 1.
    int index = 1;
    for (const auto& card : cards)
        box->addWidget(infoCard("card" + std::to_string(index++), card.symbol, card.title, card.value, card.explanation));
    auto* tip = textLabel("Tip: pressing your dictation key from Preferences (or anywhere else on your desktop) will start "
                          "dictation. If your hotkey collides with something else, change it in Preferences → General.",
                          systemFont(TextStyle::caption), true, "tip");
    tip->setContentsMargins(0, 4, 0, 0);
    box->addWidget(tip);
    return content;
}

// ---- tours ----

struct Tour {
    const char* title;
    const char* subtitle;
    QuonKind pose;
    const char* hint;
};

// Steps other than the notepad and read-aloud tours get the tones tour's texts.
Tour tourOf(OnboardingStep step) {
    switch (step) {
        case OnboardingStep::notepadTour:
            return {"Open the Quon Notepad",
                    "A floating scratch surface for longer thoughts. Dictate into it, clean it up with tones, then "
                    "copy out when you're ready.",
                    QuonKind::notetakingTall, "Try the shortcut now — a floating window will appear."};
        case OnboardingStep::readAloudTour:
            return {"Hear text read back",
                    "Highlight any text — an article, a draft, a code comment — and Quon will read it to you. Useful "
                    "for proofreading or eyes-free review while you do something else.",
                    QuonKind::reading, "Highlight a sentence in any app, then try the shortcut."};
        default:
            return {"Rewrite with a tone",
                    "Inside the Quon Notepad, tap a tone — Email, Slack, Concise — and Quon will restyle what you "
                    "dictated. Runs on the on-device model where the system has one: no API key, no cost. This "
                    "desktop has none — set up a cloud model in Preferences.",
                    QuonKind::thinking,
                    "Dictate a few sentences into the Quon Notepad, then click one of the tone chips at the top."};
    }
}

// Only the notepad and read-aloud tours have a badge, each built from the gestures currently in
// the preferences.
std::optional<TourBadge> badgeOf(OnboardingStep step, const PreferencesStore& preferences) {
    if (step == OnboardingStep::notepadTour)
        return notepadTourBadge(preferences.dictationGesture(), preferences.notepadGesture());
    if (step == OnboardingStep::readAloudTour) return readAloudTourBadge(preferences.readAloudGesture());
    return std::nullopt;
}

// Where no gesture reaches Parlowen, the tours of a gesture show none and say why.
Tour tourOf(OnboardingStep step, bool gesturesUnavailable) {
    Tour tour = tourOf(step);
    // A null hint makes tourContent show tourHintWithoutGestures() instead; the tones tour keeps
    // its hint since it needs no gesture.
    if (gesturesUnavailable && (step == OnboardingStep::notepadTour || step == OnboardingStep::readAloudTour))
        tour.hint = nullptr;
    return tour;
}

QWidget* tourContent(const Tour& tour, const std::optional<TourBadge>& badge) {
    auto* content = new QWidget;
    auto* box = column(content, 16);
    auto* hero = new QuonHero(tour.pose, 130);
    hero->setObjectName("hero");
    box->addWidget(hero, 0, Qt::AlignHCenter);
    if (badge) {
        // The badge text is brand ink at 78% opacity, fixed rather than read from the theme.
        auto* view = new HotkeyBadgeView(badge->trigger, badge->verb, badge->suffix, toQColor(brandInk().opacity(0.78)));
        view->setObjectName("badge");
        auto* card = brandCard(view, 14, 0.35, QMargins(14, 10, 14, 10));
        // Maximum width and fixed height keep the badge card at its own size, centred, instead of
        // stretching across the page.
        card->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
        box->addWidget(card, 0, Qt::AlignHCenter);
    }
    box->addWidget(new BrandTryItCard(tour.hint ? tour.hint : tourHintWithoutGestures()));
    return content;
}

QWidget* aiContent() {
    auto* content = new QWidget;
    auto* box = column(content, 14);
    box->addWidget(infoCard("card1", "pawprint.fill", "Everything Quon does, he does here", std::nullopt,
                            "Dictation, read-aloud, your weekly Quon report — all of it runs on this computer. No "
                            "analytics, no usage reports, no server quietly logging what you say or read."));
    box->addWidget(infoCard("card2", "cpu", "The on-device model does the polish", std::nullopt,
                            "Punctuation cleanup after dictations and the Quon Notepad's tone rewrites both run on "
                            "the system's on-device model where it has one. Free, fast, and yours. (Not available "
                            "on this desktop: until you pick a cloud model, they stay off.)"));
    box->addWidget(infoCard("card3", "lock.open", "Cloud upgrades wait for you", std::nullopt,
                            "Fancier voices (ElevenLabs, OpenAI, Cartesia) and sharper AI (Claude in the Quon "
                            "Notepad) live in Preferences. BYOK — Quon doesn't sit in the billing path, and direct "
                            "dictation always stays on-device regardless."));
    return content;
}

// The practice field's outline: amber while the field has the focus, the separator otherwise.
class PracticeOutline : public QWidget {
public:
    // Margins of 3 leave room around the field for the outline drawn in paintEvent.
    explicit PracticeOutline(QPlainTextEdit* field) {
        setObjectName("practiceField");
        auto* box = new QVBoxLayout(this);
        box->setContentsMargins(3, 3, 3, 3);
        box->addWidget(field);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    void setFocused(bool focused) {
        focused_ = focused;
        update();
    }
    // Read at paint time, so the unfocused outline follows the enclosing theme's separator colour.
    QColor outlineColor() const {
        return toQColor(focused_ ? brandAmber()
                                 : systemColors(platform::ui::ThemeScope::resolve(this)).separator);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Inset by 2.5 so the 1-pixel pen centred on the path covers 2 to 3 pixels from the edge,
        // inside the 3-pixel margin around the field.
        const QRectF r = QRectF(rect()).adjusted(2.5, 2.5, -2.5, -2.5);
        QPainterPath path;
        path.addRoundedRect(r, 8, 8);
        // Filled with the Base colour behind the frameless field, so the rounded shape reads as
        // the field's own background.
        painter.fillPath(path, palette().color(QPalette::Base));
        painter.setPen(QPen(outlineColor(), 1));
        painter.drawPath(path);
    }

private:
    bool focused_ = false;
};

}  // namespace

// ---- pages ----

WelcomeStepView::WelcomeStepView(OnboardingState& state)
    : StepFrame(frame("Parlowen listens. Parlowen reads.",
                      "A tray utility that adds dictation and read-aloud to every app on your desktop. Hold a key, "
                      "speak, release — your words appear at the cursor. Press another key to hear your selection read aloud.",
                      "Get started", [&state] { state.acknowledgeAndAdvance(OnboardingStep::welcome); },
                      welcomeContent())),
      hero_(content()->findChild<QuonHero*>("hero")) {
    setObjectName("welcomeStep");
}

void WelcomeStepView::showEvent(QShowEvent* event) {
    StepFrame::showEvent(event);
    // The grow-in plays once per page: later shows keep the hero as it is.
    if (heroAppeared_) return;
    heroAppeared_ = true;
    // With animations off, the hero keeps the full appearance it was built with.
    if (!platform::ui::animationsEnabled()) return;
    // The mascot fades in while growing from 0.92 to full size, with a
    // little spring; its glow and shadow come along.
    hero_->setAppearance(0, 0.92);
    auto* grow = new QVariantAnimation(hero_);
    grow->setObjectName("heroGrowIn");
    grow->setStartValue(0.0);
    grow->setEndValue(1.0);
    grow->setDuration(500);
    QEasingCurve spring(QEasingCurve::OutBack);
    // OutBack overshoots, so `t` runs past 1 before settling.
    spring.setOvershoot(0.8);
    grow->setEasingCurve(spring);
    QObject::connect(grow, &QVariantAnimation::valueChanged, hero_, [hero = hero_](const QVariant& v) {
        const double t = v.toDouble();
        // Opacity is clamped to 0..1 but the scale is not, so the overshoot briefly enlarges the
        // hero: at t = 1.05 the scale is 0.92 + 0.084 = 1.004.
        hero->setAppearance(std::clamp(t, 0.0, 1.0), 0.92 + 0.08 * t);
    });
    // Sets exactly full opacity and size at the end, whatever the last animated value was.
    QObject::connect(grow, &QVariantAnimation::finished, hero_, [hero = hero_] { hero->setAppearance(1, 1); });
    // The animation deletes itself once stopped; hero_ as parent also removes it with the hero.
    grow->start(QAbstractAnimation::DeleteWhenStopped);
}

PermissionsOverviewStepView::PermissionsOverviewStepView(OnboardingState& state)
    : StepFrame(frame("A heads-up before we start",
                      "Parlowen checks a few permissions over the next couple of steps. Here's the whole list up "
                      "front — what each one is for, and what Parlowen does (and doesn't do) with it.",
                      "Got it — let's set things up",
                      [&state] { state.acknowledgeAndAdvance(OnboardingStep::permissionsOverview); },
                      overviewContent(state.permissions), "Skip for now", [&state] {
                          // Deferral is recorded before acknowledging, so the state already holds
                          // it when it advances; the primary button acknowledges the same step
                          // without it.
                          state.permissionsDeferred.set(true);
                          state.acknowledgeAndAdvance(OnboardingStep::permissionsOverview);
                      })) {
    setObjectName("permissionsOverviewStep");
}

namespace {

constexpr const char* kMicrophoneSubtitle =
    "Parlowen checks two things — that there is a Microphone, and that its speech model for Speech Recognition is "
    "installed. Parlowen needs both. Both stay on-device: your voice never leaves your computer for transcription, "
    "and Parlowen only listens while you're holding the dictation key.";
constexpr const char* kAccessibilitySubtitle =
    "Parlowen needs two things — Accessibility (it switches on your desktop's assistive technologies, so Parlowen "
    "can paste at your cursor) and Input Monitoring (so it can detect your hotkey). Both stay scoped: Parlowen never "
    "reads other apps' content and only watches for the specific keys you've bound. The wizard catches up "
    "automatically when you return.";

SymbolLabel::Tint green() {
    return [](const Palette& p) { return systemColors(p).green; };
}

// The status rows of both permission pages: a mark, the name, and at the
// trailing end `trailing` (the status text or a button).
QWidget* permissionStatusRow(const char* objectName, const std::string& name, bool granted, QWidget* trailing) {
    auto* row = new QWidget;
    auto* box = new QHBoxLayout(row);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(10);
    auto* mark = granted ? new SymbolLabel("checkmark.circle.fill", symbolSize(TextStyle::title3), green())
                         : new SymbolLabel("circle", symbolSize(TextStyle::title3),
                                           [](const Palette& p) { return systemColors(p).secondary; });
    mark->setObjectName("symbol");
    box->addWidget(mark);
    auto* label = textLabel(name, systemFont(TextStyle::callout), false, "name");
    // The name stays on one line; the stretch after it pushes `trailing` to the far end.
    label->setWordWrap(false);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    box->addWidget(label, 0, Qt::AlignVCenter);
    box->addStretch(1);
    box->addWidget(trailing, 0, Qt::AlignVCenter);
    auto* card = new PaletteCard([](Card& c, const Palette& p) { c.setFill(systemColors(p).controlBackground); });
    card->setObjectName(objectName);
    card->setCornerRadius(8);
    card->setContent(row, QMargins(12, 10, 12, 10));
    return card;
}

QLabel* statusText(bool granted) {
    // "Granted" or "Needed", right-aligned on one line at the end of a row.
    auto* status = textLabel(granted ? "Granted" : "Needed", systemFont(TextStyle::caption), true, "status");
    status->setWordWrap(false);
    status->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return status;
}

}  // namespace

// ---- the permission pages ----

PermissionStepView::PermissionStepView(StepFrameFields fields, platform::Executor& main)
    : StepFrame(std::move(fields)), main_(main), heroSlot_(new QWidget), rows_(new QWidget) {
    heroSlot_->setObjectName("heroSlot");
    auto* heroBox = new QHBoxLayout(heroSlot_);
    heroBox->setContentsMargins(0, 0, 0, 0);
    rows_->setObjectName("rows");
    // The returned layout is not kept: setRows fetches it again through rows_->layout().
    column(rows_, 10);
    auto* box = column(content(), 20);
    box->addWidget(heroSlot_);
    box->addWidget(rows_);
}

// Ends lifetime_, which guards each redraw posted by scheduleRedraw.
PermissionStepView::~PermissionStepView() { lifetime_.end(); }

void PermissionStepView::watch(PermissionsManager& permissions, platform::Observable<bool>& requestInProgress) {
    // The delivered value is ignored: any change only asks for a redraw, which reads everything
    // again from the model.
    auto later = [this](const auto&) { scheduleRedraw(); };
    // dropFirst skips the first delivery, as the constructors already call redraw themselves.
    subscriptions_ += permissions.states.stream().dropFirst().subscribe(later);
    subscriptions_ += requestInProgress.stream().dropFirst().subscribe(later);
}

void PermissionStepView::scheduleRedraw() {
    // Coalesces: a state change and a request flip in the same turn give one redraw. The flag is
    // cleared before redraw runs, so a change made during it schedules another.
    if (redrawPending_) return;
    redrawPending_ = true;
    main_.post(lifetime_.guard([this] {
        redrawPending_ = false;
        redraw();
    }));
}

void PermissionStepView::showHero(QuonKind pose) {
    // The same pose keeps the existing widget; only a change of pose replaces it.
    if (hero_ && hero_->kind() == pose) return;
    delete hero_;
    hero_ = new QuonHero(pose, 110);
    hero_->setObjectName("hero");
    static_cast<QHBoxLayout*>(heroSlot_->layout())->addWidget(hero_, 0, Qt::AlignHCenter);
}

void PermissionStepView::setRows(std::initializer_list<QWidget*> rows) {
    auto* box = static_cast<QVBoxLayout*>(rows_->layout());
    // takeAt(0) returns null once the layout is empty; each old row widget and its layout item are
    // deleted before the new rows go in.
    while (auto* item = box->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (auto* row : rows) box->addWidget(row);
}

void PermissionStepView::showEvent(QShowEvent* event) {
    StepFrame::showEvent(event);
    // Spontaneous shows and hides come from the window system; only those Qt makes for the page
    // itself start or end the model's visit.
    if (!event->spontaneous()) appear();
}

void PermissionStepView::hideEvent(QHideEvent* event) {
    StepFrame::hideEvent(event);
    if (!event->spontaneous()) disappear();
}

// ---- microphone ----

MicrophoneStepView::MicrophoneStepView(OnboardingState& state, const OnboardingPageServices& services)
    : PermissionStepView(frame("Microphone access", kMicrophoneSubtitle, "Grant access",
                               [this] { model_->primaryAction(); }, new QWidget, "Back", [&state] { state.goBack(); }),
                         services.main),
      model_(std::make_unique<MicrophoneStepModel>(state, services.makeMeterCapture, services.main)),
      levelPanel_(new QWidget),
      bars_(new WaveformBarView(model_->meter().samples.toVector(), brandAmber(), 2, 2)) {
    setObjectName("microphoneStep");
    levelPanel_->setObjectName("levelPanel");
    auto* panel = column(levelPanel_, 8);
    panel->setContentsMargins(0, 4, 0, 0);
    auto* prompt = new QHBoxLayout;
    auto* waveform = new SymbolLabel("waveform", symbolSize(TextStyle::callout), [](const Palette&) {
        return brandAmber();
    });
    waveform->setObjectName("levelSymbol");
    prompt->addWidget(waveform);
    prompt->addWidget(textLabel("Say something — you should see the bars react.", systemFont(TextStyle::callout),
                                false, "levelText"),
                      1);
    panel->addLayout(prompt);
    bars_->setObjectName("bars");
    bars_->setFixedHeight(36);
    auto* barsCard = new PaletteCard([](Card& c, const Palette& p) { c.setFill(systemColors(p).controlBackground); });
    barsCard->setObjectName("barsCard");
    barsCard->setCornerRadius(8);
    barsCard->setContent(bars_, QMargins(8, 8, 8, 8));
    panel->addWidget(barsCard);
    // The base's column layout on content() already holds the hero slot and the rows; the level
    // panel goes under them.
    auto* box = static_cast<QVBoxLayout*>(content()->layout());
    box->addWidget(levelPanel_);
    box->addStretch(1);

    // Permission and request changes schedule a redraw; samples update the bars directly, with no
    // redraw.
    watch(state.permissions, model_->requestInProgress);
    subscriptions_ += model_->meter().samples.subscribe(
        [this](const AmplitudeRing::Levels& samples) { bars_->setSamples({samples.begin(), samples.end()}); });
    // The first look, since both subscriptions skip their first delivery.
    redraw();
}

void MicrophoneStepView::redraw() {
    const bool ready = model_->ready();
    showHero(ready ? QuonKind::success : QuonKind::portraitCurious);
    const bool mic = model_->granted(PermissionKind::microphone);
    const bool speech = model_->granted(PermissionKind::speech);
    setRows({permissionStatusRow("microphoneRow", "Microphone", mic, statusText(mic)),
             permissionStatusRow("speechRow", "Speech Recognition", speech, statusText(speech))});
    // The level panel shows only when both permissions are granted, the same condition under which
    // the model runs the meter.
    levelPanel_->setVisible(ready);
    setPrimaryLabel(model_->primaryLabel());
    // While a request runs the primary button is disabled.
    setPrimaryDisabled(model_->requestInProgress.get());
    // Last, so the model compares `ready` with its previous value and starts or stops the meter.
    model_->redraw();
}

// ---- accessibility ----

AccessibilityStepView::AccessibilityStepView(OnboardingState& state, const OnboardingPageServices& services)
    : PermissionStepView(frame("Accessibility access", kAccessibilitySubtitle, "Grant access",
                               [this] { model_->primaryAction(); }, new QWidget, "Back", [&state] { state.goBack(); }),
                         services.main),
      model_(std::make_unique<AccessibilityStepModel>(state, services.workspace, services.main)),
      desktopNote_(textLabel("", systemFont(TextStyle::caption), true, "desktopNote")),
      readyCard_(nullptr) {
    setObjectName("accessibilityStep");
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(textLabel("Parlowen can now type for you.", systemFont(TextStyle::callout, QFont::DemiBold), false,
                               "readyTitle"));
    texts->addWidget(
        textLabel("Your hotkey works anywhere on your desktop.", systemFont(TextStyle::caption), true, "readyText"));
    // The ready card is built once and only shown or hidden by redraw.
    auto* seal = new SymbolLabel("checkmark.seal.fill", symbolSize(TextStyle::title), green());
    auto* card = new PaletteCard([](Card& c, const Palette& p) {
        c.setFill(platform::ui::composite(systemColors(p).green.opacity(0.08), p.surfaceBackground));
    });
    card->setObjectName("readyCard");
    card->setCornerRadius(10);
    auto* row = new QWidget;
    auto* rowBox = new QHBoxLayout(row);
    rowBox->setContentsMargins(0, 0, 0, 0);
    rowBox->setSpacing(10);
    rowBox->addWidget(seal);
    rowBox->addLayout(texts, 1);
    card->setContent(row, QMargins(12, 12, 12, 12));
    readyCard_ = card;
    auto* box = static_cast<QVBoxLayout*>(content()->layout());
    box->addWidget(desktopNote_);
    box->addWidget(readyCard_);
    box->addStretch(1);

    // No meter here: only permission and request changes redraw the page.
    watch(state.permissions, model_->requestInProgress);
    redraw();
}

void AccessibilityStepView::redraw() {
    const bool ready = model_->ready();
    showHero(ready ? QuonKind::success : QuonKind::concerned);
    auto rowFor = [this](const char* objectName, const std::string& name, PermissionKind kind) {
        const bool granted = model_->granted(kind);
        QWidget* trailing = nullptr;
        // A granted kind needs no action, so settingsLabel is asked only for kinds still missing.
        const auto action = granted ? std::nullopt : model_->settingsLabel(kind);
        if (granted) {
            trailing = statusText(true);
        } else if (!action) {
            // Nothing on this desktop grants it: no button that does nothing.
            trailing = textLabel("Not available on this desktop", systemFont(TextStyle::caption), true, "status");
        } else {
            auto* open = new platform::ui::PushButton(QString::fromStdString(*action), platform::ui::ButtonStyle::bordered,
                                                      platform::ui::ControlSize::small);
            open->setObjectName("openSettings");
            // The row's button calls openSettings for that row's kind; `this` as context
            // disconnects it when the page goes.
            QObject::connect(open, &QPushButton::clicked, this, [this, kind] { model_->openSettings(kind); });
            trailing = open;
        }
        return permissionStatusRow(objectName, name, granted, trailing);
    };
    setRows({rowFor("accessibilityRow", "Accessibility", PermissionKind::accessibility),
             rowFor("inputMonitoringRow", "Input Monitoring", PermissionKind::inputMonitoring)});
    const auto note = model_->desktopNote();
    // An absent note hides the label; value_or leaves it empty meanwhile.
    desktopNote_->setText(QString::fromStdString(note.value_or("")));
    desktopNote_->setVisible(note.has_value());
    // The ready card needs both kinds granted; canContinue alone does not show it.
    readyCard_->setVisible(ready);
    setPrimaryLabel(model_->primaryLabel());
    setPrimaryDisabled(model_->requestInProgress.get());
}

EngineHotkeyStepView::EngineHotkeyStepView(OnboardingState& state)
    : StepFrame(withBack(state, "Pick your defaults",
                         "These are pre-filled — most users keep them. You can change everything later in Preferences.",
                         "Continue", OnboardingStep::engineHotkey, setupContent(state.preferences))) {
    setObjectName("engineHotkeyStep");
}

namespace {
QWidget* gestureRow(const Gesture& dictation) {
    const TryItGestureRow texts = tryItGestureRow(dictation);
    // `italic` is also passed as textLabel's `secondary`, so the italic phrase is drawn in the
    // secondary colour and the monospaced keys in the primary one.
    auto pair = [](const std::string& small, const std::string& large, bool italic, const char* name) {
        auto* box = new QVBoxLayout;
        box->setSpacing(2);
        // The temporary name string lives until the end of the full expression, which covers
        // textLabel's use of it.
        box->addWidget(textLabel(small, systemFont(TextStyle::caption), true, (std::string(name) + "Caption").c_str()));
        QFont font = italic ? systemFont(TextStyle::title3) : systemFont(TextStyle::title3, std::nullopt, FontDesign::monospaced);
        font.setItalic(italic);
        auto* big = textLabel(large, font, italic, name);
        big->setWordWrap(false);
        box->addWidget(big);
        return box;
    };
    auto* row = new QWidget;
    auto* box = new QHBoxLayout(row);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(10);
    auto* command = new SymbolLabel("command.circle", symbolSize(TextStyle::title2), accentOf);
    command->setObjectName("commandSymbol");
    box->addWidget(command);
    box->addLayout(pair(texts.verb, texts.keys, false, "keys"));
    box->addStretch(1);
    auto* arrow = new SymbolLabel("arrow.right", symbolSize(TextStyle::body),
                                  [](const Palette& p) { return p.secondaryText; });
    box->addWidget(arrow);
    // The right column is the `then` caption over a fixed spoken phrase in italics.
    box->addLayout(pair(texts.then, "Hi Quon", true, "phrase"));
    box->addStretch(1);
    auto* card = new PaletteCard([](Card& c, const Palette& p) {
        c.setFill(platform::ui::composite(p.accent.opacity(0.08), p.surfaceBackground));
    });
    card->setObjectName("gestureRow");
    card->setCornerRadius(10);
    card->setContent(row, QMargins(12, 12, 12, 12));
    return card;
}
}  // namespace

// Asks the state once whether gestures are unavailable and builds the page with that answer.
TryItNowStepView::TryItNowStepView(OnboardingState& state) : TryItNowStepView(state, state.gesturesUnavailable()) {}

TryItNowStepView::TryItNowStepView(OnboardingState& state, bool gesturesUnavailable)
    : StepFrame(withBack(state, "Try it now",
                         gesturesUnavailable ? tryItNowSubtitleWithoutGestures()
                                             : tryItNowSubtitle(state.preferences.dictationGesture()),
                         gesturesUnavailable ? "Continue" : "Skip", OnboardingStep::tryItNow, new QWidget)),
      state_(state),
      field_(new QPlainTextEdit),
      outline_(nullptr),
      heroSlot_(new QWidget),
      tip_(textLabel("Tip: this field is focused. When you release the key, your transcription pastes here just like "
                     "it would in any app.",
                     systemFont(TextStyle::caption), true, "feedback")),
      success_(new QWidget) {
    setObjectName("tryItNowStep");
    auto* box = column(content(), 12);

    auto* heroBox = new QHBoxLayout(heroSlot_);
    heroBox->setContentsMargins(0, 0, 0, 0);
    heroSlot_->setObjectName("heroSlot");
    box->addWidget(heroSlot_);
    box->addWidget(gestureRow(state.preferences.dictationGesture()));

    field_->setObjectName("practiceText");
    field_->setFont(systemFont(TextStyle::body));
    field_->setFrameShape(QFrame::NoFrame);
    field_->setTabChangesFocus(true);  // Tab leaves the field for the buttons
    field_->setMinimumHeight(130);
    field_->setAccessibleName("Practice field");
    // Dictation lands here like in any other application's field; only what
    // it writes counts as practice, not keys the user types.
    platform::OwnWindowsAccessibility::acceptDictation(field_, [this](const std::string&) {
        dictated_ = true;
        practiceTextChanged();
    });
    field_->installEventFilter(this);
    auto* outline = new PracticeOutline(field_);
    outline_ = outline;
    box->addWidget(outline_);

    success_->setObjectName("feedback");
    auto* successBox = new QHBoxLayout(success_);
    successBox->setContentsMargins(0, 0, 0, 0);
    successBox->setSpacing(6);
    successBox->addWidget(new SymbolLabel("checkmark.circle.fill", symbolSize(TextStyle::caption),
                                          [](const Palette&) { return brandMoss(); }));
    successBox->addWidget(textLabel("Nice — you just dictated. The same flow works anywhere on your desktop.",
                                    systemFont(TextStyle::caption), true, "successText"),
                          1);
    box->addWidget(tip_);
    box->addWidget(success_);

    // Text changes matter too, so an emptied field returns to the waiting look.
    connect(field_, &QPlainTextEdit::textChanged, this, [this] { practiceTextChanged(); });
    practised_ = true;  // so the first look is set
    practiceTextChanged();
    gesturesUnavailable_ = gesturesUnavailable;
    if (gesturesUnavailable_) {
        // Without gestures nothing can be practised, so the gesture row, field outline and tip are
        // hidden.
        for (QWidget* practice : {findChild<QWidget*>("gestureRow"), outline_, tip_}) practice->setVisible(false);
        setPrimaryLabel("Continue");
    }
}

void TryItNowStepView::practiceTextChanged() {
    // An emptied field waits for the next dictation.
    if (field_->toPlainText().isEmpty()) dictated_ = false;
    const bool practised = dictated_;
    // Unchanged and already built: typing does not rebuild the hero.
    if (practised == practised_ && hero_) return;
    practised_ = practised;
    delete hero_;
    hero_ = new QuonHero(practised ? QuonKind::success : QuonKind::listening, 92);
    hero_->setObjectName("hero");
    static_cast<QHBoxLayout*>(heroSlot_->layout())->addWidget(hero_, 0, Qt::AlignHCenter);
    tip_->setVisible(!practised && !gesturesUnavailable_);
    success_->setVisible(practised);
    setPrimaryLabel(practised || gesturesUnavailable_ ? "Continue" : "Skip");
}

void TryItNowStepView::setFieldFocused(bool focused) {
    fieldFocused_ = focused;
    // outline_ always holds the PracticeOutline made in the constructor, so the cast holds.
    static_cast<PracticeOutline*>(outline_)->setFocused(focused);
}

void TryItNowStepView::showEvent(QShowEvent* event) {
    StepFrame::showEvent(event);
    // Without gestures the field is hidden, so it is not focused.
    if (focusedOnAppear_ || gesturesUnavailable_) return;
    // Once per visit: the page does not take the focus back later.
    focusedOnAppear_ = true;
    field_->setFocus(Qt::OtherFocusReason);
    setFieldFocused(true);
}

// Installed on field_ in the constructor; it follows focus for the outline and always passes the
// event on, swallowing nothing.
bool TryItNowStepView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == field_) {
        if (event->type() == QEvent::FocusIn) setFieldFocused(true);
        if (event->type() == QEvent::FocusOut) setFieldFocused(false);
    }
    return StepFrame::eventFilter(watched, event);
}

TourStepView::TourStepView(OnboardingState& state, OnboardingStep step, bool gesturesUnavailable)
    : StepFrame(withBack(state, tourOf(step).title, tourOf(step).subtitle, "Continue", step,
                         tourContent(tourOf(step, gesturesUnavailable),
                                     gesturesUnavailable ? std::nullopt : badgeOf(step, state.preferences)))) {
    setObjectName(step == OnboardingStep::notepadTour     ? "notepadTourStep"
                  : step == OnboardingStep::readAloudTour ? "readAloudTourStep"
                                                          : "tonesTourStep");
}

AIRefinementStepView::AIRefinementStepView(OnboardingState& state)
    : StepFrame(withBack(state, "One last thing — Quon keeps things to himself",
                         "Out of the box, Quon does everything right here on your computer — listening, reading aloud, "
                         "polishing, tracking your weekly stats. Cloud upgrades exist if you want them, but Quon waits "
                         "for you to ask.",
                         "Finish", OnboardingStep::aiRefinement, aiContent())) {
    setObjectName("aiRefinementStep");
}

// Every step has a page except done, which falls out of the switch to the empty widget named
// doneStep.
QWidget* makeOnboardingPage(OnboardingState& state, OnboardingStep step, const OnboardingPageServices& services) {
    switch (step) {
        case OnboardingStep::welcome: return new WelcomeStepView(state);
        case OnboardingStep::permissionsOverview: return new PermissionsOverviewStepView(state);
        case OnboardingStep::microphone: return new MicrophoneStepView(state, services);
        case OnboardingStep::accessibility: return new AccessibilityStepView(state, services);
        case OnboardingStep::engineHotkey: return new EngineHotkeyStepView(state);
        case OnboardingStep::tryItNow: return new TryItNowStepView(state);
        case OnboardingStep::notepadTour:
        case OnboardingStep::readAloudTour:
        // The three tours share one view type, told which step it shows and whether gestures reach
        // the app.
        case OnboardingStep::tonesTour: return new TourStepView(state, step, state.gesturesUnavailable());
        case OnboardingStep::aiRefinement: return new AIRefinementStepView(state);
        case OnboardingStep::done: break;
    }
    auto* empty = new QWidget;
    empty->setObjectName("doneStep");
    return empty;
}

}  // namespace parlowen
