/*
 * Builds the Qt widgets for editing one gesture setting. GestureField shows the current gesture as
 * a clickable pill; clicking starts recording in its model. The view then swaps in an amber
 * recording pill with a prompt and a cancel button, plus error and desktop-trigger notes. Model
 * changes, hotkey desktop-trigger reports and gesture property changes all lead to refresh.
 * ManualGestureEntry lets the user build a combo or hold gesture from checkboxes and pickers and
 * saves it through its model. GestureRow places an icon and titles beside a GestureField and shows
 * or hides a ManualGestureEntry bound to the same gesture.
 */
#include "Parlowen/dictation/views/GestureRow.h"

#include "Parlowen/dictation/HotkeyManager.h"

#include <algorithm>

#include <QButtonGroup>
#include <QCheckBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>
#include <QVBoxLayout>

#include "Parlowen/services/look/BrandColors.h"
#include "platform/keyevents/QtLocalKeyMonitor.h"
#include "platform/ui/Buttons.h"
#include "platform/ui/Contrast.h"
#include "platform/ui/DefaultActions.h"
#include "platform/ui/Fonts.h"
#include "platform/ui/IconRegistry.h"
#include "platform/ui/MenuPicker.h"
#include "platform/ui/Surfaces.h"
#include "platform/ui/ThemeScope.h"

namespace parlowen {

using namespace platform::ui;

namespace {

// Shared by both pills. The focus ring uses one point less, so it follows the inner curve.
constexpr double kPillRadius = 6;
constexpr int kPillMinWidth = 170;
const QMargins kPillPadding{10, 5, 10, 5};
// A neutral grey. The idle pill's border and fills are drawn from it at different opacities.
const Color kGray = Color::rgb8(142, 142, 147);

// The object name lets code and tests find the label. The label has no parent until a layout
// places it.
QLabel* namedLabel(const char* name, const QString& text = {}) {
    auto* label = new QLabel(text);
    label->setObjectName(QString::fromLatin1(name));
    return label;
}

// A text colour with its hue, made readable on the window's surfaces (seen
// through `overlay`, when the text sits on a translucent fill).
QColor readableText(const QWidget* widget, const Color& color, std::optional<Color> overlay = std::nullopt) {
    // For each surface of the resolved theme, composites the overlay on top when one is given.
    // readableOn then picks a shade of color that reads on all of them.
    std::vector<Color> backgrounds;
    for (const auto& s : surfaces(ThemeScope::resolve(widget)))
        backgrounds.push_back(overlay ? composite(*overlay, s) : s);
    return toQColor(readableOn(color, backgrounds));
}

// Sets WindowText in the label's own palette, which is the role QLabel paints its text with.
void setTextColor(QLabel* label, const QColor& color) {
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, color);
    label->setPalette(p);
}

// The idle pill: one plain button drawn as a rounded rectangle around its content.
class PillButton : public QAbstractButton {
public:
    // QAbstractButton paints nothing itself, so paintEvent draws the whole pill. The content comes
    // from a layout that the caller installs on the button.
    explicit PillButton(QWidget* parent = nullptr) : QAbstractButton(parent) {
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::StrongFocus);
    }
    // With no layout the size falls back to 170×24. Making the minimum equal to the hint keeps
    // layouts from squeezing the content.
    QSize sizeHint() const override { return layout() ? layout()->sizeHint() : QSize(kPillMinWidth, 24); }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // Insets by half a pixel so the 1-pixel pen falls on pixel centres and is not clipped at
        // the edges.
        const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        p.setPen(QPen(toQColor(kGray.opacity(0.25)), 1));
        // The fill doubles its opacity from 0.08 to 0.16 while the button is held down.
        p.setBrush(toQColor(kGray.opacity(isDown() ? 0.16 : 0.08)));
        p.drawRoundedRect(r, kPillRadius, kPillRadius);
        if (hasFocus()) {
            p.setPen(QPen(toQColor(systemColors(ThemeScope::resolve(this)).focusRing), 2));
            p.setBrush(Qt::NoBrush);
            // The focus ring is inset one more pixel so it sits inside the border.
            p.drawRoundedRect(r.adjusted(1, 1, -1, -1), kPillRadius - 1, kPillRadius - 1);
        }
    }
};

// A symbol-only plain button (the recording pill's cancel button).
class SymbolButton : public QAbstractButton {
public:
    // Fixed at 16×16 to match the pixmap that GestureField::recolor renders for it.
    explicit SymbolButton(QWidget* parent = nullptr) : QAbstractButton(parent) {
        setCursor(Qt::PointingHandCursor);
        setFixedSize(16, 16);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        // Paints only the icon across the whole rect, with no pressed or focus state.
        icon().paint(&p, rect());
    }
};

}  // namespace

// ---- GestureField ----------------------------------------------------------------

GestureField::GestureField(Property<Gesture> gesture, std::vector<Gesture> otherGestures, HotkeyManager* hotkey,
                           platform::LocalKeyMonitorFactory monitors, QWidget* parent)
    : QWidget(parent),
      model_(std::move(gesture), std::move(otherGestures), hotkey,
             monitors ? std::move(monitors) : platform::qtLocalKeyMonitorFactory(this)) {
    // When no monitor factory is passed, the model gets a Qt-based factory bound to this widget.
    setObjectName(QStringLiteral("gestureField"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);

    idle_ = new PillButton;
    idle_->setObjectName(QStringLiteral("idlePill"));
    idle_->setToolTip(QStringLiteral("Click to record a new shortcut."));
    auto* idleRow = new QHBoxLayout(idle_);
    idleRow->setContentsMargins(kPillPadding);
    idleRow->setSpacing(6);
    name_ = namedLabel("gestureName");
    name_->setFont(systemFont(TextStyle::callout, std::nullopt, FontDesign::monospaced));
    // Clicks on the labels pass through to the pill button underneath.
    name_->setAttribute(Qt::WA_TransparentForMouseEvents);
    pencil_ = namedLabel("pencil");
    pencil_->setFixedSize(12, 12);
    pencil_->setAttribute(Qt::WA_TransparentForMouseEvents);
    // The stretch pushes the name and pencil to the right edge of the pill.
    idleRow->addStretch(1);
    idleRow->addWidget(name_);
    idleRow->addWidget(pencil_);
    idle_->setMinimumWidth(kPillMinWidth);
    // Only the model changes here. The view follows through onChange and refresh.
    connect(idle_, &QAbstractButton::clicked, this, [this] { model_.beginRecording(); });
    column->addWidget(idle_, 0, Qt::AlignRight);

    recording_ = new Card;
    recording_->setObjectName(QStringLiteral("recordingPill"));
    recording_->setCornerRadius(kPillRadius);
    // This fill must stay in step with the overlay that recolor passes for the prompt colour, or
    // the computed contrast will be wrong.
    recording_->setFill(brandAmber().opacity(0.18));
    recording_->setBorder(brandAmber(), 1.5);
    recording_->setMinimumWidth(kPillMinWidth);
    auto* recordingContent = new QWidget;
    auto* recordingRow = new QHBoxLayout(recordingContent);
    recordingRow->setContentsMargins(0, 0, 0, 0);
    recordingRow->setSpacing(6);
    prompt_ = namedLabel("prompt");
    prompt_->setFont(systemFont(TextStyle::callout, std::nullopt, FontDesign::monospaced));
    cancel_ = new SymbolButton;
    cancel_->setObjectName(QStringLiteral("cancelRecording"));
    cancel_->setToolTip(QStringLiteral("Cancel (esc)"));
    cancel_->setAccessibleName(QStringLiteral("Cancel recording shortcut"));
    connect(cancel_, &QAbstractButton::clicked, this, [this] { model_.stopRecording(); });
    recordingRow->addStretch(1);
    recordingRow->addWidget(prompt_);
    recordingRow->addWidget(cancel_);
    recording_->setContent(recordingContent, kPillPadding);
    // Starts hidden. refresh decides which pill is visible.
    recording_->hide();
    column->addWidget(recording_, 0, Qt::AlignRight);

    error_ = namedLabel("error");
    error_->setFont(systemFont(TextStyle::caption2));
    error_->setWordWrap(true);
    // A cap only. refresh sets the real width from the message text.
    error_->setMaximumWidth(240);
    error_->setAlignment(Qt::AlignRight | Qt::AlignTop);
    error_->hide();
    column->addWidget(error_, 0, Qt::AlignRight);

    desktopNote_ = namedLabel("desktopNote");
    desktopNote_->setFont(systemFont(TextStyle::caption2));
    desktopNote_->setWordWrap(true);
    desktopNote_->setFixedWidth(280);
    desktopNote_->setAlignment(Qt::AlignRight | Qt::AlignTop);
    desktopNote_->hide();
    column->addWidget(desktopNote_, 0, Qt::AlignRight);

    // The callback captures this, which is why the destructor clears it.
    model_.onChange = [this] { refresh(); };
    if (hotkey)
        desktopSubscription_ = hotkey->desktopTriggerReports().stream().dropFirst().subscribe([this](int) { refresh(); });
    // The store delivers a new value before it holds it: show the delivered one.
    gestureSubscription_ = model_.gesture.changes().subscribe([this](const Gesture& g) {
        shown_ = g;
        refresh();
    });
    // recolor ends with refresh, which fills in every text before the first show.
    recolor();
}

GestureField::~GestureField() {
    // Leaving the screen for good: never leave the hotkey manager paused.
    model_.onChange = nullptr;
    if (model_.isRecording()) model_.stopRecording();
}

void GestureField::refresh() {
    // Reads shown_, not the property, so the name and desktop note follow the last delivered
    // gesture.
    const QString display = QString::fromStdString(shown_.displayName());
    name_->setText(display);
    idle_->setAccessibleName(QStringLiteral("Current shortcut: ") + display +
                             QStringLiteral(". Click to record a new one, or use the manual entry option below."));
    prompt_->setText(QString::fromStdString(model_.promptText()));
    const auto& error = model_.error();
    error_->setText(error ? QString::fromStdString(*error) : QString());
    // As wide as the text up to 240 points, so a long message wraps there
    // instead of at whatever width the pill leaves.
    if (error) error_->setFixedWidth(std::min(240, error_->fontMetrics().horizontalAdvance(error_->text()) + 2));
    error_->setVisible(error.has_value());
    const auto note = model_.desktopNote(shown_);
    desktopNote_->setText(note ? QString::fromStdString(*note) : QString());
    desktopNote_->setVisible(note.has_value());

    // recordingShown_ makes the key monitor install once per recording session, and only while the
    // widget is visible. If recording starts while the widget is hidden, a later refresh from
    // showEvent installs it.
    const bool recording = model_.isRecording();
    idle_->setVisible(!recording);
    recording_->setVisible(recording);
    if (!recording) {
        recordingShown_ = false;
    } else if (!recordingShown_ && isVisible()) {
        // The recording pill comes on screen.
        recordingShown_ = true;
        model_.installMonitor();
    }
}

void GestureField::recolor() {
    // Everything below depends on the resolved theme and device pixel ratio, so it is all redone
    // on show and on palette change.
    const Palette theme = ThemeScope::resolve(this);
    const QColor secondary = toQColor(systemColors(theme).secondary);
    setTextColor(name_, toQColor(theme.primaryText));
    setTextColor(prompt_, readableText(this, brandAmberDeep(), brandAmber().opacity(0.18)));
    setTextColor(error_, readableText(this, brandCoral()));
    setTextColor(desktopNote_, secondary);
    const qreal dpr = devicePixelRatioF();
    // Icons are rendered as tinted template pixmaps at the current device pixel ratio, so they
    // must be rebuilt when that ratio or the theme changes.
    pencil_->setPixmap(IconRegistry::shared().templatePixmap("pencil.circle", {12, 12}, secondary, dpr));
    cancel_->setIcon(QIcon(IconRegistry::shared().templatePixmap("xmark.circle.fill", {16, 16}, secondary, dpr)));
    refresh();
}

void GestureField::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The theme or screen may have changed while the widget was hidden. recolor's refresh also
    // installs the monitor if recording is underway.
    recolor();
}

void GestureField::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // The recording pill leaves the screen (another tab, a closed window).
    if (model_.isRecording()) model_.stopRecording();
}

void GestureField::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Only palette changes need new colours. Other changes are passed to QWidget alone.
    if (event->type() == QEvent::PaletteChange) recolor();
}

// ---- ManualGestureEntry -------------------------------------------------------------

namespace {

// A note under a section: caption 2, secondary, wrapping.
QLabel* note(const char* name, const QString& text) {
    auto* label = namedLabel(name, text);
    label->setFont(systemFont(TextStyle::caption2));
    // The placeholder-text role gives the secondary, dimmer colour.
    label->setForegroundRole(QPalette::PlaceholderText);
    label->setWordWrap(true);
    return label;
}

}  // namespace

// Builds a title label named name plus "Label" and a MenuPicker whose entries follow labels in
// order. The chosen index reaches choose as that same position.
MenuPicker* ManualGestureEntry::addPicker(QVBoxLayout* section, const char* name, const QString& title,
                                          const QString& accessibleName, const std::vector<QString>& labels,
                                          std::function<void(std::size_t)> choose) {
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    row->addWidget(namedLabel((std::string(name) + "Label").c_str(), title));
    auto* picker = new MenuPicker;
    picker->setObjectName(QString::fromLatin1(name));
    picker->setAccessibleName(accessibleName);
    std::vector<MenuPicker::Item> items;
    for (const auto& l : labels) items.push_back({l});
    picker->setItems(items);
    const std::size_t count = labels.size();
    connect(picker, &MenuPicker::entryChosen, this, [this, count, choose = std::move(choose)](int index) {
        // Indices outside the label list are ignored, so choose always gets a valid position.
        if (index < 0 || static_cast<std::size_t>(index) >= count) return;
        choose(static_cast<std::size_t>(index));
        // Syncs every control after the model changes, including the checked state and the save
        // button.
        refresh();
    });
    row->addWidget(picker);
    row->addStretch(1);
    section->addLayout(row);
    return picker;
}

ManualGestureEntry::ManualGestureEntry(Property<Gesture> gesture, std::vector<Gesture> otherGestures,
                                       QWidget* parent)
    : QWidget(parent), model_(std::move(gesture), std::move(otherGestures)) {
    setObjectName(QStringLiteral("manualEntry"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);

    auto* style = new QWidget;
    style->setObjectName(QStringLiteral("shortcutStyle"));
    style->setAccessibleName(QStringLiteral("Shortcut style"));
    style->setAccessibleDescription(QStringLiteral("Choose whether to build a combo with modifier keys plus a primary "
                                                   "key, or a single modifier-key hold."));
    auto* styleRow = new QHBoxLayout(style);
    styleRow->setContentsMargins(0, 0, 0, 0);
    styleRow->setSpacing(0);
    // The group is exclusive by default, so checking one mode button unchecks the other.
    auto* group = new QButtonGroup(style);
    comboMode_ = new PushButton(QString::fromUtf8(title(Mode::combo).data(), title(Mode::combo).size()),
                                ButtonStyle::bordered, ControlSize::small);
    comboMode_->setObjectName(QStringLiteral("comboMode"));
    holdMode_ = new PushButton(QString::fromUtf8(title(Mode::hold).data(), title(Mode::hold).size()),
                               ButtonStyle::bordered, ControlSize::small);
    holdMode_->setObjectName(QStringLiteral("holdMode"));
    for (auto* b : {comboMode_, holdMode_}) {
        b->setCheckable(true);
        // Keeps the mode buttons from grabbing Enter, which should reach the save button set as
        // the default action.
        b->setAutoDefault(false);
        group->addButton(b);
        styleRow->addWidget(b);
    }
    styleRow->addStretch(1);
    connect(comboMode_, &QAbstractButton::clicked, this, [this] {
        model_.mode = Mode::combo;
        refresh();
    });
    connect(holdMode_, &QAbstractButton::clicked, this, [this] {
        model_.mode = Mode::hold;
        refresh();
    });
    column->addWidget(style);

    // Combination.
    comboSection_ = new QWidget;
    comboSection_->setObjectName(QStringLiteral("comboSection"));
    auto* combo = new QVBoxLayout(comboSection_);
    combo->setContentsMargins(0, 0, 0, 0);
    combo->setSpacing(6);
    auto* heading = namedLabel("modifiersHeading", QStringLiteral("Modifiers"));
    heading->setFont(systemFont(TextStyle::caption, QFont::DemiBold));
    heading->setForegroundRole(QPalette::PlaceholderText);
    combo->addWidget(heading);
    auto* boxes = new QHBoxLayout;
    boxes->setSpacing(12);
    // The pointer-to-member picks which model flag each box writes.
    auto makeBox = [&](const char* name, const char* text, bool ManualGestureEntryModel::*field) {
        auto* box = new QCheckBox(QString::fromUtf8(text));
        box->setObjectName(QString::fromLatin1(name));
        connect(box, &QCheckBox::toggled, this, [this, field](bool on) {
            // refresh calls setChecked, which emits toggled. Without this guard, a refresh would
            // write back into the model and refresh again.
            if (refreshing_) return;
            model_.*field = on;
            refresh();
        });
        boxes->addWidget(box);
        return box;
    };
    command_ = makeBox("command", "Super", &ManualGestureEntryModel::commandOn);
    option_ = makeBox("option", "Alt", &ManualGestureEntryModel::optionOn);
    control_ = makeBox("control", "Ctrl", &ManualGestureEntryModel::controlOn);
    shift_ = makeBox("shift", "Shift", &ManualGestureEntryModel::shiftOn);
    boxes->addStretch(1);
    combo->addLayout(boxes);
    std::vector<QString> keys;
    for (auto k : allCases<ManualKeyChoice>()) keys.push_back(QString::fromUtf8(label(k).data(), label(k).size()));
    primaryKey_ = addPicker(combo, "primaryKey", QStringLiteral("Primary key"),
                            QStringLiteral("Primary key for the combo"), keys, [this](std::size_t index) {
                                // Maps back through the same allCases list. refresh selects the
                                // entry by the enum's integer value, so the two orders must agree.
                                model_.selectedKey = allCases<ManualKeyChoice>()[index];
                            });
    combo->addWidget(note("comboNote", QStringLiteral("Include at least one of Super, Alt, or Ctrl — Shift alone fires on "
                                                      "every keystroke and isn't allowed.")));
    column->addWidget(comboSection_);

    // Hold.
    holdSection_ = new QWidget;
    holdSection_->setObjectName(QStringLiteral("holdSection"));
    auto* hold = new QVBoxLayout(holdSection_);
    hold->setContentsMargins(0, 0, 0, 0);
    hold->setSpacing(6);
    std::vector<QString> holds;
    // One list feeds the labels, the index lookup when a key is chosen and the reverse search in
    // refresh.
    for (Hotkey h : ManualGestureEntryModel::holdKeyChoices())
        holds.push_back(QString::fromUtf8(displayName(h).data(), displayName(h).size()));
    holdKey_ = addPicker(hold, "holdKey", QStringLiteral("Hold key"), QStringLiteral("Modifier key to hold"), holds,
                         [this](std::size_t index) {
                             model_.selectedHoldKey = ManualGestureEntryModel::holdKeyChoices()[index];
                         });
    hold->addWidget(note("holdNote", QStringLiteral("Only right-side modifier keys are offered — left-side keys "
                                                    "collide with normal typing.")));
    column->addWidget(holdSection_);

    error_ = namedLabel("error");
    error_->setFont(systemFont(TextStyle::caption2));
    error_->setWordWrap(true);
    column->addWidget(error_);

    auto* saveRow = new QHBoxLayout;
    saveRow->addStretch(1);
    save_ = new PushButton(QStringLiteral("Use this shortcut"), ButtonStyle::borderedProminent, ControlSize::small);
    save_->setObjectName(QStringLiteral("save"));
    // Pressing Enter in this widget triggers save.
    setDefaultAction(save_);
    connect(save_, &QAbstractButton::clicked, this, [this] {
        // Saves through the model, then refreshes so any error or new state appears.
        model_.save();
        refresh();
    });
    saveRow->addWidget(save_);
    column->addLayout(saveRow);
    // Brings the controls in line with the model's starting state.
    refresh();
}

void ManualGestureEntry::refresh() {
    // Set for the whole refresh so that the checkbox signals fired by setChecked are ignored.
    refreshing_ = true;
    const bool combo = model_.mode == Mode::combo;
    comboMode_->setChecked(combo);
    holdMode_->setChecked(!combo);
    // The chosen segment is filled.
    comboMode_->setButtonStyle(combo ? ButtonStyle::borderedProminent : ButtonStyle::bordered);
    holdMode_->setButtonStyle(combo ? ButtonStyle::bordered : ButtonStyle::borderedProminent);
    comboSection_->setVisible(combo);
    holdSection_->setVisible(!combo);
    command_->setChecked(model_.commandOn);
    option_->setChecked(model_.optionOn);
    control_->setChecked(model_.controlOn);
    shift_->setChecked(model_.shiftOn);
    primaryKey_->setCurrentEntry(static_cast<int>(model_.selectedKey));
    const auto& holds = ManualGestureEntryModel::holdKeyChoices();
    for (std::size_t i = 0; i < holds.size(); ++i)
        if (holds[i] == model_.selectedHoldKey) holdKey_->setCurrentEntry(static_cast<int>(i));
    error_->setText(model_.error ? QString::fromStdString(*model_.error) : QString());
    error_->setVisible(model_.error.has_value());
    // The save button's accessible description carries the hint explaining its state.
    save_->setEnabled(model_.canSave());
    save_->setAccessibleDescription(QString::fromStdString(model_.saveHint()));
    refreshing_ = false;
}

void ManualGestureEntry::recolor() { setTextColor(error_, readableText(this, brandCoral())); }

void ManualGestureEntry::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Each time the entry is shown, the model is reloaded from the current gesture before the
    // controls are redrawn.
    model_.loadFromGesture();
    recolor();
    refresh();
}

void ManualGestureEntry::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) recolor();
}

// ---- GestureRow ---------------------------------------------------------------------

GestureRow::GestureRow(std::string icon, const QString& title, const QString& subtitle, Property<Gesture> gesture,
                       std::vector<Gesture> otherGestures, HotkeyManager* hotkey,
                       platform::LocalKeyMonitorFactory monitors, QWidget* parent)
    : QWidget(parent), iconName_(std::move(icon)) {
    setObjectName(QStringLiteral("gestureRow"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 4, 0, 4);
    column->setSpacing(6);

    auto* top = new QHBoxLayout;
    top->setSpacing(8);
    auto* label = new QHBoxLayout;
    label->setSpacing(8);
    icon_ = namedLabel("icon");
    icon_->setFixedWidth(24);
    icon_->setAlignment(Qt::AlignCenter);
    label->addWidget(icon_, 0, Qt::AlignVCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* titleLabel = namedLabel("title", title);
    titleLabel->setFont(systemFont(TextStyle::body));
    auto* subtitleLabel = namedLabel("subtitle", subtitle);
    subtitleLabel->setFont(systemFont(TextStyle::caption));
    subtitleLabel->setForegroundRole(QPalette::PlaceholderText);
    subtitleLabel->setWordWrap(true);  // long subtitles must not widen the page
    texts->addWidget(titleLabel);
    texts->addWidget(subtitleLabel);
    label->addLayout(texts, 1);
    top->addLayout(label, 1);
    top->setAlignment(label, Qt::AlignTop);
    // GestureField gets copies of gesture and otherGestures. The moves into ManualGestureEntry
    // below must stay after this line.
    field_ = new GestureField(gesture, otherGestures, hotkey, std::move(monitors));
    top->addWidget(field_, 0, Qt::AlignTop);
    column->addLayout(top);

    disclosure_ = new QToolButton;
    disclosure_->setObjectName(QStringLiteral("manualEntryDisclosure"));
    disclosure_->setText(QString::fromUtf8(kDisclosureLabel));
    disclosure_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    disclosure_->setArrowType(Qt::RightArrow);
    disclosure_->setAutoRaise(true);
    disclosure_->setFont(systemFont(TextStyle::caption));
    disclosure_->setForegroundRole(QPalette::PlaceholderText);
    disclosure_->setAccessibleDescription(QString::fromUtf8(kDisclosureHint));
    // Toggles through setShowManualEntry so the arrow and the visibility change together.
    connect(disclosure_, &QToolButton::clicked, this, [this] { setShowManualEntry(!showManualEntry_); });
    column->addWidget(disclosure_, 0, Qt::AlignLeft);

    manualContainer_ = new QWidget;
    manualContainer_->setObjectName(QStringLiteral("manualEntryContainer"));
    auto* inset = new QVBoxLayout(manualContainer_);
    inset->setContentsMargins(0, 6, 0, 0);
    manualEntry_ = new ManualGestureEntry(std::move(gesture), std::move(otherGestures));
    inset->addWidget(manualEntry_);
    // Starts hidden, matching the right-pointing arrow and showManualEntry_'s starting value.
    manualContainer_->hide();
    column->addWidget(manualContainer_);
}

void GestureRow::setShowManualEntry(bool show) {
    showManualEntry_ = show;
    // The arrow points down while the manual entry is open.
    disclosure_->setArrowType(show ? Qt::DownArrow : Qt::RightArrow);
    manualContainer_->setVisible(show);
}

void GestureRow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The icon is rendered at the title3 point size in amber, inside a 24-point-wide slot. It is
    // redone on every show so it matches the current device pixel ratio.
    const int size = static_cast<int>(pointSize(TextStyle::title3));
    icon_->setPixmap(IconRegistry::shared().templatePixmap(iconName_, {size, size}, toQColor(brandAmber()),
                                                           devicePixelRatioF()));
}

}  // namespace parlowen
