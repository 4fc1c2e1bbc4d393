/*
 * Builds the onboarding window's content: a progress strip of step markers with a caption, above a
 * page host that holds one page per onboarding step. The controller creates the onboarding state,
 * the window host and the root view, and sends the state's finish callback to finish(). The root
 * view subscribes to three of the state's streams, and each delivery runs redraw. redraw reads the
 * selected theme again, applies the palette or fades to it, moves the strip to the step and shows
 * that step's page. Markers spring and the caption fades only when animations are on and the
 * widget is visible.
 */
#include "Parlowen/onboarding/views/OnboardingWindow.h"

#include <algorithm>

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPropertyAnimation>
#include <QVariantAnimation>
#include <QVBoxLayout>

#include "Parlowen/onboarding/views/OnboardingPages.h"
#include "Parlowen/services/settings/PreferencesStore.h"
#include "Parlowen/services/look/ThemePalette.h"
#include "platform/ui/Animations.h"
#include "platform/ui/Fonts.h"
#include "platform/ui/PageHost.h"
#include "platform/ui/SymbolLabel.h"
#include "platform/ui/ThemeScope.h"
#include "platform/ui/WindowHost.h"

namespace parlowen {

using platform::ui::Palette;
using platform::ui::TextStyle;
using platform::ui::systemColors;
using platform::ui::systemFont;
using platform::ui::toQColor;

namespace {

// The view's constructor registers each page under this key and redraw shows a page by it, so both
// calls yield the same key for the same step.
std::string pageKey(OnboardingStep step) { return std::string(label(step)); }

// One marker of the strip: a ring with a dot (current), a filled circle in
// the accent (passed) or in the separator colour (ahead), in a 14-point frame.
class StripMarker : public QWidget {
public:
    StripMarker() {
        setFixedSize(14, 14);
        // A change springs from the old look to the new one.
        spring_ = new QVariantAnimation(this);
        spring_->setStartValue(0.0);
        spring_->setEndValue(1.0);
        // The spring lasts 320 ms.
        spring_->setDuration(320);
        QEasingCurve curve(QEasingCurve::OutBack);
        // OutBack with overshoot 0.8 carries progress_ briefly past 1, so paintEvent's scale 0.6 +
        // 0.4 * progress_ goes a little past full size before settling at 1.0.
        curve.setOvershoot(0.8);
        spring_->setEasingCurve(curve);
        // Each animation value is stored in progress_ and repainted; paintEvent reads only
        // progress_, not the animation.
        connect(spring_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
            progress_ = v.toDouble();
            update();
        });
    }
    // Setting the same kind does nothing, so refresh can call this for every marker and only
    // markers whose kind really changed spring.
    void setKind(ProgressStrip::Marker kind) {
        if (kind == kind_) return;
        from_ = kind_;
        kind_ = kind;
        // Stopping a running spring drops the old partial look: from_ is now the previous target
        // and the new spring starts from 0.
        spring_->stop();
        // Without animations, or while hidden, progress_ stays at 1 so the new look appears at
        // once at full size and the old kind is not drawn.
        progress_ = 1;
        if (platform::ui::animationsEnabled() && isVisible()) {
            progress_ = 0;
            spring_->start();
        }
        update();
    }
    ProgressStrip::Marker kind() const { return kind_; }
    // Backs ProgressStrip::markerIsAnimating, which the tests read.
    bool isAnimating() const { return spring_->state() == QAbstractAnimation::Running; }

protected:
    void paintEvent(QPaintEvent*) override {
        const Palette p = platform::ui::ThemeScope::resolve(this);
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        const QPointF c = QRectF(rect()).center();
        // While progress_ is below 1 the old kind fades out at full size. For example, at 0.5 the
        // old look is drawn at opacity 0.5 and the new one at opacity 0.5 and scale 0.8. During
        // the overshoot the old look is skipped and the opacity clamps to 1.
        if (progress_ < 1) {
            painter.setOpacity(std::clamp(1 - progress_, 0.0, 1.0));
            paintKind(painter, p, c, from_, 1);
        }
        painter.setOpacity(std::clamp(progress_, 0.0, 1.0));
        // Grows into place with the spring (a little past full size, then back).
        paintKind(painter, p, c, kind_, 0.6 + 0.4 * progress_);
    }

private:
    // Draws one kind centred at c with radii multiplied by scale. The two filled kinds use no pen,
    // so only the current ring has a stroke.
    static void paintKind(QPainter& painter, const Palette& p, QPointF c, ProgressStrip::Marker kind, double scale) {
        painter.setPen(Qt::NoPen);
        switch (kind) {
            case ProgressStrip::Marker::current:
                painter.setPen(QPen(toQColor(p.accent), 2));
                painter.setBrush(Qt::NoBrush);
                painter.drawEllipse(c, 5 * scale, 5 * scale);  // 12 across, the stroke centred on it
                painter.setPen(Qt::NoPen);
                painter.setBrush(toQColor(p.accent));
                painter.drawEllipse(c, 3 * scale, 3 * scale);
                break;
            case ProgressStrip::Marker::passed:
                // A passed marker is the accent at 0.85 opacity; an ahead marker is the palette's
                // separator colour.
                painter.setBrush(toQColor(p.accent.opacity(0.85)));
                painter.drawEllipse(c, 5 * scale, 5 * scale);
                break;
            case ProgressStrip::Marker::ahead:
                painter.setBrush(toQColor(systemColors(p).separator));
                painter.drawEllipse(c, 5 * scale, 5 * scale);
                break;
        }
    }

    // A new marker is ahead and not springing. The strip's first refresh runs in its constructor
    // while the marker is not yet visible, so the initial kinds appear without a spring.
    ProgressStrip::Marker kind_ = ProgressStrip::Marker::ahead;
    ProgressStrip::Marker from_ = ProgressStrip::Marker::ahead;
    double progress_ = 1;
    QVariantAnimation* spring_;
};

// A one-point line between markers that takes the width it is given.
class StripConnector : public QWidget {
public:
    StripConnector() {
        // The connector is one point tall and widens freely. Added to the row with stretch 1, the
        // connectors share whatever width the fixed 14-point markers leave.
        setFixedHeight(1);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    void setAccent(bool accent) {
        accent_ = accent;
        update();
    }
    bool accent() const { return accent_; }

protected:
    void paintEvent(QPaintEvent*) override {
        const Palette p = platform::ui::ThemeScope::resolve(this);
        QPainter painter(this);
        // A connector after a passed marker is the accent at 0.6 opacity; otherwise it uses the
        // separator colour, like an ahead marker.
        painter.fillRect(rect(), toQColor(accent_ ? p.accent.opacity(0.6) : systemColors(p).separator));
    }

private:
    bool accent_ = false;
};

}  // namespace

// ---- progress strip ----

const std::vector<OnboardingStep>& ProgressStrip::stripSteps() {
    // Copies every entry of allOnboardingSteps except the last. The copy is built once, on the
    // first call, as a function-local static.
    static const std::vector<OnboardingStep> steps(allOnboardingSteps().begin(), allOnboardingSteps().end() - 1);
    return steps;
}

// Builds one marker per strip step and one connector between each pair. Connector i sits after
// marker i. The constructor ends with refresh so the strip already reflects currentStep before it
// is shown.
ProgressStrip::ProgressStrip(OnboardingStep currentStep, QWidget* parent)
    : QWidget(parent), current_(currentStep), count_(new QLabel), label_(new QLabel) {
    setObjectName("progressStrip");
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(10);
    auto* row = new QHBoxLayout;
    row->setSpacing(10);
    const int n = static_cast<int>(stripSteps().size());
    for (int i = 0; i < n; ++i) {
        auto* marker = new StripMarker;
        marker->setObjectName(QStringLiteral("marker%1").arg(i));
        markers_.push_back(marker);
        row->addWidget(marker);
        // No connector follows the last marker, so connectors_ holds one entry fewer than
        // markers_. refresh checks this bound before setting a connector's accent.
        if (i + 1 < n) {
            auto* connector = new StripConnector;
            connector->setObjectName(QStringLiteral("connector%1").arg(i));
            connectors_.push_back(connector);
            row->addWidget(connector, 1);
        }
    }
    stack->addLayout(row);

    captionRow_ = new QWidget;
    captionRow_->setObjectName("caption");
    auto* caption = new QHBoxLayout(captionRow_);
    caption->setContentsMargins(0, 0, 0, 0);
    caption->setSpacing(6);
    // The stretches on both sides keep the count, dot and label centred under the markers.
    caption->addStretch(1);
    count_->setObjectName("stepCount");
    count_->setFont(systemFont(TextStyle::caption));
    // The count uses the placeholder-text role for its colour, a dimmer tone than the label.
    count_->setForegroundRole(QPalette::PlaceholderText);
    // The dot's colour is looked up from the resolved palette's tertiary colour, so it follows
    // theme changes.
    auto* dot = new platform::ui::ThemedLabel(QStringLiteral("·"),
                                              [](const Palette& p) { return systemColors(p).tertiary; });
    dot->setObjectName("dot");
    dot->setFont(systemFont(TextStyle::caption));
    label_->setObjectName("stepLabel");
    label_->setFont(systemFont(TextStyle::caption, QFont::Medium));
    caption->addWidget(count_);
    caption->addWidget(dot);
    caption->addWidget(label_);
    caption->addStretch(1);
    stack->addWidget(captionRow_);
    refresh();
}

// refresh runs even when the step is unchanged, so a redraw caused by the other streams still
// reapplies the markers. The caption fade needs a real change, animations on, and a visible strip.
void ProgressStrip::setCurrentStep(OnboardingStep step) {
    const bool changed = step != current_;
    current_ = step;
    refresh();
    if (!changed || !platform::ui::animationsEnabled() || !isVisible()) return;
    // The caption eases in anew over 0.18 s.
    auto* fade = new QGraphicsOpacityEffect(captionRow_);
    // Installing a new effect makes Qt delete any effect already on the caption row.
    captionRow_->setGraphicsEffect(fade);
    auto* ease = new QPropertyAnimation(fade, "opacity", captionRow_);
    ease->setStartValue(0.0);
    ease->setEndValue(1.0);
    ease->setDuration(180);
    ease->setEasingCurve(QEasingCurve::InOutQuad);
    // Once the fade ends the effect is removed, so the caption draws with no effect; the animation
    // test checks this.
    connect(ease, &QPropertyAnimation::finished, captionRow_, [row = captionRow_] { row->setGraphicsEffect(nullptr); });
    // The animation deletes itself when it stops.
    ease->start(QAbstractAnimation::DeleteWhenStopped);
}

ProgressStrip::Marker ProgressStrip::marker(int index) const {
    // Using at() throws std::out_of_range for a bad index. The cast holds because the constructor
    // puts only StripMarker widgets in markers_.
    return static_cast<StripMarker*>(markers_.at(index))->kind();
}

bool ProgressStrip::markerIsAnimating(int index) const {
    return static_cast<StripMarker*>(markers_.at(index))->isAnimating();
}

bool ProgressStrip::connectorIsAccent(int index) const {
    return static_cast<StripConnector*>(connectors_.at(index))->accent();
}

void ProgressStrip::refresh() {
    const auto& steps = stripSteps();
    const auto it = std::find(steps.begin(), steps.end(), current_);
    const int position = it == steps.end() ? 0 : static_cast<int>(it - steps.begin());  // `done` counts as the first
    for (std::size_t i = 0; i < steps.size(); ++i) {
        // Passed is decided by comparing raw step values. For done, every strip step compares
        // lower, so all ten markers are passed and none is current. For microphone at index 2,
        // markers 0 and 1 are passed, 2 is current, the rest are ahead, and the count reads "Step
        // 3 of 10".
        const bool passed = rawValue(steps[i]) < rawValue(current_);
        auto* marker = static_cast<StripMarker*>(markers_[i]);
        marker->setKind(steps[i] == current_ ? Marker::current : passed ? Marker::passed : Marker::ahead);
        // Connector i takes the accent exactly when marker i is passed, so for microphone
        // connectors 0 and 1 are accented.
        if (i < connectors_.size()) static_cast<StripConnector*>(connectors_[i])->setAccent(passed);
    }
    count_->setText(QStringLiteral("Step %1 of %2").arg(position + 1).arg(steps.size()));
    // The string_view label is converted by pointer and length, since a string_view carries no
    // terminating null.
    label_->setText(QString::fromUtf8(label(current_).data(), static_cast<int>(label(current_).size())));
}

// ---- root view ----

OnboardingView::OnboardingView(OnboardingState& state, OnboardingPageServices services, QWidget* parent)
    : ThemedBackground(parent), state_(state), services_(std::move(services)), strip_(new ProgressStrip(state.step.get())),
      pages_(new platform::ui::PageHost) {
    setObjectName("onboardingView");
    setMinimumSize(660, 680);
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);
    auto* stripBox = new QVBoxLayout;
    stripBox->setContentsMargins(36, 44, 36, 4);
    stripBox->addWidget(strip_);
    stack->addLayout(stripBox);
    auto* pageBox = new QVBoxLayout;
    pageBox->setContentsMargins(44, 16, 44, 24);
    pageBox->addWidget(pages_, 1);
    stack->addLayout(pageBox, 1);

    // Pages cross-fade over kCrossFade, which is 220 ms.
    pages_->setCrossFadeDuration(static_cast<int>(kCrossFade.count()));
    // Every step gets a page, including done, which the strip leaves out. Each factory captures
    // this and the step, and builds the page from state_ and services_.
    for (OnboardingStep step : allOnboardingSteps())
        pages_->addPage(pageKey(step), [this, step] { return makeOnboardingPage(state_, step, services_); });

    // The step arrives before the state holds it: the delivered value is the one to show.
    subscriptions_ += state_.step.stream().subscribe([this](const OnboardingStep& step) { redraw(step); });
    // Unlike the step stream, these two drop their first delivery. Later changes redraw at the
    // state's current step, which also reads the theme again.
    subscriptions_ += state_.acknowledgedSteps.stream().dropFirst().subscribe(
        [this](const std::set<OnboardingStep>&) { redraw(state_.step.get()); });
    subscriptions_ +=
        state_.permissionsDeferred.stream().dropFirst().subscribe([this](const bool&) { redraw(state_.step.get()); });
}

void OnboardingView::redraw(OnboardingStep step) {
    // The theme is read at each redraw, not followed on its own.
    const Theme theme = state_.preferences.selectedTheme();
    // The first redraw applies the palette directly. Later, a different theme fades to its palette
    // over kThemeChange (250 ms), and an unchanged theme leaves the palette alone.
    if (!shownTheme_) {
        setThemePalette(this, parlowen::palette(theme));
    } else if (*shownTheme_ != theme) {
        platform::ui::ThemeScope::transition(this, parlowen::palette(theme), kThemeChange);
    }
    shownTheme_ = theme;
    strip_->setCurrentStep(step);
    pages_->showPage(pageKey(step));
}

// ---- controller ----

OnboardingWindowController::OnboardingWindowController(Dependencies dependencies)
    : preferences_(dependencies.preferences),
      state_(std::make_unique<OnboardingState>(dependencies.preferences, dependencies.permissions,
                                               dependencies.dictation, dependencies.main)) {
    // The state starts observing permissions before any view is built on it.
    state_->observePermissions();
    // The window is fixed-size, cannot be minimised and stays on top; the window test checks these
    // flags.
    window_ = std::make_unique<platform::ui::WindowHost>(
        QStringLiteral("Welcome to Parlowen"),
        platform::ui::WindowHost::Options{
            .size = {kWidth, kHeight}, .resizable = false, .minimizable = false, .stayOnTop = true});
    window_->setObjectName("onboardingWindow");
    view_ = new OnboardingView(
        *state_, OnboardingPageServices{.workspace = dependencies.workspace,
                                        .makeMeterCapture = std::move(dependencies.makeMeterCapture),
                                        .main = dependencies.main});
    window_->setContent(view_);
    // The state's finish callback goes through lifetime_.guard to this controller's finish.
    state_->onFinished = lifetime_.guard([this] { finish(); });
}

// Members are destroyed in reverse order of declaration, so window_ and the view inside it go
// before state_, which the view holds by reference.
OnboardingWindowController::~OnboardingWindowController() = default;

void OnboardingWindowController::resumeAtFirstIncompleteStep() { state_->resumeAtFirstIncompleteStep(); }

void OnboardingWindowController::showAndActivate() { window_->showAndActivate(); }

void OnboardingWindowController::replay() { state_->replay(); }

// Nothing here resets the step: it stays where it was, and the window is only hidden, so
// showAndActivate can show the same window again.
void OnboardingWindowController::finish() {
    preferences_.hasCompletedFirstRun.set(true);
    log_.info("onboarding finished");
    window_->hide();
}

}  // namespace parlowen
