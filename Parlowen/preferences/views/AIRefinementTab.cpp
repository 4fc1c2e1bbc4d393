/*
 * Builds the AI Refinement preferences section and the custom tone editor it opens, as Qt widgets
 * over their models. The section constructor lays out three groups: the enable switch with the
 * active model's badge, the default-tone picker with the tone list, and a collapsible advanced
 * group with the cloud model picker and key field. It then subscribes to preference and model
 * streams, and each emission updates the widgets through a sync method or small lambda, so the
 * stores drive what is shown. User actions go back through bindings or model calls. The
 * editingTone stream opens or dismisses a Sheet holding a CustomToneEditorView, whose model
 * reports back through upsertTone or cancelEditing.
 */
#include "Parlowen/preferences/views/AIRefinementTab.h"

#include <algorithm>

#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QToolButton>
#include <QVBoxLayout>

#include "Parlowen/preferences/views/ApiKeyFieldView.h"
#include "Parlowen/notepad/Tones.h"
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
#include "platform/ui/MenuPicker.h"
#include "platform/ui/Palette.h"
#include "platform/ui/Sheet.h"
#include "platform/ui/Surfaces.h"
#include "platform/ui/SymbolLabel.h"
#include "platform/ui/ThemeScope.h"

namespace parlowen {

using namespace platform::ui;
using prefviews::orange;
using prefviews::q;
using prefviews::secondary;
using prefviews::stack;

namespace {

// The cloud badge's text: orange that still reads on its orange-tinted capsule.
Color badgeOrange(const Palette& p) {
    // Mimics the capsule's fill over every surface by moving each surface color 18% of the way
    // toward orange, matching BadgeCard's 0.18 fill alpha. For example, a surface red of 1.0 and
    // an orange red of 0.6 give 1.0 + (0.6 − 1.0) × 0.18 = 0.928. The orange and these blends are
    // then handed to readableOn.
    const Color o = orange(p);
    std::vector<Color> backgrounds;
    for (const auto& s : surfaces(p))
        backgrounds.push_back({s.red + (o.red - s.red) * 0.18, s.green + (o.green - s.green) * 0.18,
                               s.blue + (o.blue - s.blue) * 0.18, 1});
    return readableOn(o, std::span<const Color>(backgrounds));
}

// Secondary-ink, caption-sized, wrapping label; the object name is how the header's child list
// identifies it.
ThemedLabel* caption(std::string_view text, const char* name) {
    auto* l = new ThemedLabel(q(text), secondary);
    l->setObjectName(name);
    l->setFont(systemFont(TextStyle::caption));
    l->setWordWrap(true);
    return l;
}

// A tone's symbol as the lists draw it: one the icon theme or a painter
// knows, else nothing (as an unknown system symbol shows nothing).
bool knownSymbol(const std::string& name) {
    // A placeholder source means the registry has no real icon for the name, so it counts as
    // unknown.
    return IconRegistry::shared().sourceOf(name) != IconRegistry::Source::placeholder;
}

SymbolLabel* toneSymbolLabel(const Tone& tone) {
    const std::string symbol = toneSymbol(tone);
    // An unknown symbol gets an empty name and a cleared label, so the row keeps its 16×16 slot
    // but draws no placeholder glyph.
    auto* label = new SymbolLabel(knownSymbol(symbol) ? symbol : std::string(), 14, secondary);
    label->setObjectName("symbol");
    label->setFixedSize(16, 16);
    if (!knownSymbol(symbol)) label->clear();
    return label;
}

// Bordered small push button named for lookup; callers add icon, text and handlers.
PushButton* smallButton(const QString& text, const char* name) {
    auto* b = new PushButton(text, ButtonStyle::bordered, ControlSize::small);
    b->setObjectName(name);
    return b;
}

// The badge's capsule: orange fill and border for a cloud model, clear for
// the on-device one, in the window's own orange.
class BadgeCard : public Card {
public:
    // Set by syncModel just before it calls restyle; false draws a clear capsule.
    bool cloud = false;
    // Resolves the theme at call time, so the orange follows the current appearance; a cloud badge
    // uses 18% orange fill and a 45% orange border of 0.5 pt.
    void restyle() {
        if (!cloud) {
            setFill(Color::clear());
            setBorder(std::nullopt);
        } else {
            Color o = orange(ThemeScope::resolve(this));
            Color fill = o, border = o;
            fill.alpha = 0.18;
            border.alpha = 0.45;
            setFill(fill);
            setBorder(border, 0.5);
        }
        update();
    }

protected:
    // Restyles on show and on palette change, because the resolved orange can differ once the
    // widget is placed or re-themed.
    void showEvent(QShowEvent* event) override {
        Card::showEvent(event);
        restyle();
    }
    void changeEvent(QEvent* event) override {
        Card::changeEvent(event);
        if (event->type() == QEvent::PaletteChange) restyle();
    }
};

// The prompt editor: a framed plain-text field (6 pt corners, 1 pt separator line).
class PromptEdit : public QPlainTextEdit {
public:
    // Tab moves focus out of the field instead of inserting a tab character, keeping the sheet
    // keyboard-navigable.
    PromptEdit() {
        setFrameShape(QFrame::NoFrame);
        setMinimumHeight(140);
        setFont(systemFont(TextStyle::body));
        setTabChangesFocus(true);
    }

protected:
    // The border is drawn after the base paint, on the viewport, and inset by half a pixel so the
    // 1 px line lands crisply inside the rect.
    void paintEvent(QPaintEvent* event) override {
        QPlainTextEdit::paintEvent(event);
        QPainter p(viewport());
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(toQColor(systemColors(ThemeScope::resolve(this)).separator), 1));
        p.drawRoundedRect(QRectF(viewport()->rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
    }
};

}  // namespace

// ---- editor ----

CustomToneEditorView::CustomToneEditorView(std::unique_ptr<CustomToneEditorModel> model, QWidget* parent)
    : ThemedBackground(parent), model_(std::move(model)) {
    setObjectName("customToneEditor");
    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(20, 20, 20, 20);
    box->setSpacing(12);

    auto* title = new QLabel(q(model_->title()));
    title->setObjectName("title");
    title->setFont(systemFont(TextStyle::headline));
    box->addWidget(title);

    auto* name = new QLineEdit(q(model_->displayName));
    name->setObjectName("name");
    name->setAccessibleName(q(CustomToneEditorText::name));
    // textEdited fires only for user edits, so each keystroke updates the model and re-checks
    // whether Save is allowed.
    connect(name, &QLineEdit::textEdited, this, [this](const QString& t) {
        model_->displayName = t.toStdString();
        syncSave();
    });
    box->addWidget(new LabeledRow(q(CustomToneEditorText::name), name));
    auto* symbol = new QLineEdit(q(model_->symbolName));
    symbol->setObjectName("symbol");
    symbol->setAccessibleName(q(CustomToneEditorText::symbol));
    symbol->setToolTip(q(CustomToneEditorText::symbolHelp()));
    connect(symbol, &QLineEdit::textEdited, this, [this](const QString& t) { model_->symbolName = t.toStdString(); });
    box->addWidget(new LabeledRow(q(CustomToneEditorText::symbol), symbol));

    auto* promptLabel = new QLabel(q(CustomToneEditorText::systemPrompt));
    promptLabel->setObjectName("promptLabel");
    promptLabel->setFont(systemFont(TextStyle::callout));
    box->addWidget(promptLabel);
    auto* prompt = new PromptEdit;
    prompt->setObjectName("prompt");
    prompt->setAccessibleName(q(CustomToneEditorText::systemPrompt));
    prompt->setPlainText(q(model_->systemPrompt));
    // Connected after setPlainText on the line above, so the initial fill does not write back to
    // the model; every later change does, and re-checks Save.
    connect(prompt, &QPlainTextEdit::textChanged, this, [this, prompt] {
        model_->systemPrompt = prompt->toPlainText().toStdString();
        syncSave();
    });
    box->addWidget(prompt, 1);
    box->addWidget(caption(CustomToneEditorText::tip, "tip"));

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto* cancel = new PushButton(q(CustomToneEditorText::cancel), ButtonStyle::bordered);
    cancel->setObjectName("cancel");
    // Keeps Enter from going to Cancel; Save below is the default button.
    cancel->setAutoDefault(false);
    connect(cancel, &QPushButton::clicked, this, [this] { model_->cancel(); });
    save_ = new PushButton(q(CustomToneEditorText::save), ButtonStyle::borderedProminent);
    save_->setObjectName("save");
    save_->setDefault(true);
    // canSave is checked again at click time, so the model's save only runs when its own rule
    // allows it.
    connect(save_, &QPushButton::clicked, this, [this] {
        if (model_->canSave()) model_->save();
    });
    buttons->addWidget(cancel);
    buttons->addWidget(save_);
    box->addLayout(buttons);
    // 480 × 360, unless the fonts need more height for the 140 pt prompt and
    // the wrapped tip: then taller, never overlapping.
    setFixedSize(kWidth, std::max(kHeight, box->totalHeightForWidth(kWidth)));
    // Sets Save's initial state from the starting model, before any edit.
    syncSave();
}

CustomToneEditorView::~CustomToneEditorView() = default;

// Save's enabled state always mirrors the model's canSave.
void CustomToneEditorView::syncSave() { save_->setEnabled(model_->canSave()); }

// ---- section ----

AIRefinementSectionView::AIRefinementSectionView(std::unique_ptr<AIRefinementSectionModel> model, QWidget* parent)
    : QWidget(parent), model_(std::move(model)) {
    setObjectName("aiRefinement");
    auto& prefs = model_->preferences();
    auto* box = stack(this, 20);

    // Section 1.
    auto* ai = new Section(q(AIRefinementText::header));
    ai->setObjectName("aiSection");
    auto* enable = new ToggleRow(q(AIRefinementText::enable));
    enable->setObjectName("enableAI");
    enable->toggle()->setAccessibleName(q(AIRefinementText::enable));
    // Two-way binding of the switch to the stored preference; the visibility effects come from the
    // aiRefinementEnabled subscription below.
    bindToggle(enable->toggle(), settingProperty(prefs.aiRefinementEnabled));
    ai->addRow(enable);
    auto* about = new QWidget;
    auto* aboutBox = stack(about, 6);
    aboutBox->addWidget(caption(AIRefinementText::enableCaption, "enableCaption"));
    activeModelRow_ = new QWidget;
    activeModelRow_->setObjectName("activeModelRow");
    auto* row = new QHBoxLayout(activeModelRow_);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    auto* activeLabel = new QLabel(q(AIRefinementText::activeModel));
    activeLabel->setFont(systemFont(TextStyle::callout));
    row->addWidget(activeLabel);
    auto* badge = new BadgeCard;
    // Stored as a Card*, but syncModel casts it back to BadgeCard, which holds because it is
    // created here.
    badge_ = badge;
    badge_->setObjectName("activeModelBadge");
    badge_->setCapsule(true);
    auto* badgeContent = new QWidget;
    auto* badgeBox = new QHBoxLayout(badgeContent);
    badgeBox->setContentsMargins(0, 0, 0, 0);
    badgeBox->setSpacing(4);
    // Starting symbol and empty text, replaced by syncModel once the cleanUpModel stream emits.
    badgeSymbol_ = new SymbolLabel("cpu", 12, secondary);
    badgeText_ = new ThemedLabel({}, secondary);
    badgeText_->setObjectName("badgeText");
    badgeText_->setFont(systemFont(TextStyle::callout, QFont::DemiBold));
    badgeBox->addWidget(badgeSymbol_);
    badgeBox->addWidget(badgeText_);
    badge_->setContent(badgeContent, QMargins(7, 2, 7, 2));
    row->addWidget(badge_);
    row->addStretch(1);
    aboutBox->addWidget(activeModelRow_);
    activeModelCaption_ = caption(AIRefinementText::activeModelCaption, "activeModelCaption");
    aboutBox->addWidget(activeModelCaption_);
    ai->addRow(about);
    box->addWidget(ai);

    // Section 2.
    tonesSection_ = new Section(q(AIRefinementText::tonesHeader));
    tonesSection_->setObjectName("tonesSection");
    defaultTone_ = new MenuPicker;
    defaultTone_->setObjectName("defaultTone");
    defaultTone_->setAccessibleName(q(AIRefinementText::defaultTone));
    tonesSection_->addRow(new LabeledRow(q(AIRefinementText::defaultTone), defaultTone_));
    auto* library = new QWidget;
    auto* libraryBox = stack(library, 6);
    auto* header = new QHBoxLayout;
    auto* myTones = new QLabel(q(AIRefinementText::myTones));
    myTones->setFont(systemFont(TextStyle::callout));
    header->addWidget(myTones);
    header->addStretch(1);
    auto* add = smallButton(q(AIRefinementText::addTone), "addTone");
    add->setIcon(IconRegistry::shared().icon("plus.circle.fill", {12, 12}));
    // Only asks the model; the editor sheet appears when the editingTone stream emits.
    connect(add, &QPushButton::clicked, this, [this] { model_->startNewTone(); });
    header->addWidget(add);
    libraryBox->addLayout(header);
    toneList_ = new QWidget;
    toneList_->setObjectName("toneList");
    // rebuildTones later fetches this layout through toneList_->layout() and refills it.
    stack(toneList_, 6);
    libraryBox->addWidget(toneList_);
    tonesSection_->addRow(library);
    tonesSection_->setFooter(AIRefinementText::tonesFooter);
    box->addWidget(tonesSection_);

    // Section 3.
    auto* advancedSection = new QWidget;
    advancedSection->setObjectName("advancedSection");
    auto* advancedBox = stack(advancedSection, 8);
    advanced_ = new QToolButton;
    advanced_->setObjectName("advanced");
    advanced_->setText(q(AIRefinementText::advanced));
    advanced_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    advanced_->setAutoRaise(true);
    advanced_->setFocusPolicy(Qt::StrongFocus);
    advanced_->setFont(systemFont(TextStyle::callout));
    // Flips the model's flag only; the arrow, accessibility description and content visibility
    // follow from the showAdvanced subscription.
    connect(advanced_, &QToolButton::clicked, this, [this] { model_->setShowAdvanced(!model_->showAdvanced()); });
    advancedBox->addWidget(advanced_, 0, Qt::AlignLeft);
    advancedContent_ = new QWidget;
    advancedContent_->setObjectName("advancedContent");
    auto* contentBox = stack(advancedContent_, 10);
    auto* advancedCaption = new MarkdownLabel(AIRefinementText::advancedCaption);
    advancedCaption->setObjectName("advancedCaption");
    advancedCaption->setFont(systemFont(TextStyle::caption));
    contentBox->addWidget(advancedCaption);
    cloudModel_ = new MenuPicker;
    cloudModel_->setObjectName("cloudModel");
    cloudModel_->setAccessibleName(q(AIRefinementText::cloudModel));
    std::vector<PickerEntry<CleanUpModel>> models;
    // Each cloud model option becomes a picker entry, bound to the cleanUpModel preference.
    for (const auto& o : model_->cloudModels()) models.push_back(PickerEntry<CleanUpModel>::option(o.label, o.model));
    bindPicker(cloudModel_, std::move(models), settingProperty(prefs.cleanUpModel));
    contentBox->addWidget(new LabeledRow(q(AIRefinementText::cloudModel), cloudModel_));
    keyBlock_ = new QWidget;
    keyBlock_->setObjectName("keyBlock");
    auto* keyBox = stack(keyBlock_, 8);
    keyBox->addWidget(new Divider);
    keyBox->addWidget(new ApiKeyFieldView(model_->anthropicKey()));
    // The effect is owned by keyBlock_; syncEnabled drops its opacity to 0.5 while refinement is
    // off.
    keyBlock_->setGraphicsEffect(new QGraphicsOpacityEffect(keyBlock_));
    contentBox->addWidget(keyBlock_);
    advancedBox->addWidget(advancedContent_);
    box->addWidget(advancedSection);

    // Subscriptions come last, so every widget the handlers touch exists before any value arrives.
    subscriptions_ += prefs.aiRefinementEnabled.stream().subscribe([this](const bool& on) { syncEnabled(on); });
    subscriptions_ += prefs.cleanUpModel.stream().subscribe([this](const CleanUpModel& m) { syncModel(m); });
    subscriptions_ += prefs.customTones.stream().subscribe([this](const std::vector<Tone>& t) { rebuildTones(t); });
    subscriptions_ += model_->showAdvancedStream().subscribe([this](const bool& open) {
        advanced_->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
        advanced_->setAccessibleDescription(open ? QStringLiteral("expanded") : QStringLiteral("collapsed"));
        advancedContent_->setVisible(open);
    });
    // A tone opens the editor for it; no tone closes any open editor.
    subscriptions_ += model_->editingToneStream().subscribe(
        [this](const std::optional<Tone>& tone) { syncEditor(tone); });
}

// Subscriptions are cleared first, so no handler runs into half-destroyed widgets. The direct
// children are then deleted in the body while model_, a member destroyed only after the body, is
// still alive.
AIRefinementSectionView::~AIRefinementSectionView() {
    subscriptions_.clear();
    if (sheet_) sheet_->dismiss();
    // The bindings and the key view refer to the model: they go first.
    qDeleteAll(findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly));
}

// The cast relies on the sheet's content being the CustomToneEditorView created in syncEditor.
CustomToneEditorView* AIRefinementSectionView::editor() const {
    return sheet_ ? static_cast<CustomToneEditorView*>(sheet_->content()) : nullptr;
}

// The model is told on every show, not only the first.
void AIRefinementSectionView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    model_->appear();
}

void AIRefinementSectionView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // Only palette changes re-theme the sheet; other change events pass through to QWidget.
    if (event->type() == QEvent::PaletteChange) themeSheet();
}

void AIRefinementSectionView::themeSheet() {
    // No-op while no sheet is open.
    if (sheet_) ThemeScope::apply(sheet_, ThemeScope::resolve(this));
}

// With refinement off, the active-model row, its caption and the tones section are hidden, while
// the cloud picker and key block stay visible but disabled.
void AIRefinementSectionView::syncEnabled(bool enabled) {
    activeModelRow_->setVisible(enabled);
    activeModelCaption_->setVisible(enabled);
    tonesSection_->setVisible(enabled);
    cloudModel_->setEnabled(enabled);
    keyBlock_->setEnabled(enabled);
    // Casts to the opacity effect installed on keyBlock_ in the constructor; disabled dims it to
    // half.
    static_cast<QGraphicsOpacityEffect*>(keyBlock_->graphicsEffect())->setOpacity(enabled ? 1.0 : 0.5);
}

// activeModelBadge supplies text, symbol and the cloud flag. Cloud models get orange ink from
// badgeOrange and an orange capsule; on-device ones use secondary ink, a clear capsule and a
// hidden key block.
void AIRefinementSectionView::syncModel(CleanUpModel m) {
    const auto badge = activeModelBadge(m);
    auto* card = static_cast<BadgeCard*>(badge_);
    card->cloud = badge.cloud;
    card->restyle();
    // The ink is passed as a palette function rather than a fixed color.
    badgeSymbol_->setSymbol(badge.symbol, badge.cloud ? badgeOrange : secondary);
    static_cast<ThemedLabel*>(badgeText_)->setInk(badge.cloud ? badgeOrange : secondary);
    badgeText_->setText(q(badge.text));
    badge_->setAccessibleName(q(badge.text));
    keyBlock_->setVisible(!isOnDevice(m));
}

void AIRefinementSectionView::rebuildTones(const std::vector<Tone>& tones) {
    // The picker: built-in tones, then the user's.
    std::vector<PickerEntry<std::string>> entries{PickerEntry<std::string>::header(AIRefinementText::builtIn)};
    // Kept parallel to entries: index i holds the symbol for picker item i, and headers get "".
    // With 3 built-in and 2 custom tones, both lists hold 7 items: a header, 3 options, a header
    // and 2 options.
    std::vector<std::string> symbols{""};
    for (const auto& t : builtInTones()) {
        entries.push_back(PickerEntry<std::string>::option(t.displayName, t.id));
        symbols.push_back(toneSymbol(t));
    }
    // The "my tones" header appears only when there is at least one custom tone.
    if (!tones.empty()) {
        entries.push_back(PickerEntry<std::string>::header(AIRefinementText::myTones));
        symbols.push_back("");
        for (const auto& t : tones) {
            entries.push_back(PickerEntry<std::string>::option(t.displayName, t.id));
            symbols.push_back(toneSymbol(t));
        }
    }
    // The binding to defaultToneID is created once; later rebuilds only swap its entries, so no
    // second binding is made.
    if (toneBinding_)
        toneBinding_->setEntries(std::move(entries));
    else
        toneBinding_ = bindPicker(defaultTone_, std::move(entries), settingProperty(model_->preferences().defaultToneID));
    // Bounded by both the symbol list and the picker's item count, so a mismatch in length never
    // indexes past either one.
    for (int i = 0; i < static_cast<int>(symbols.size()) && i < defaultTone_->count(); ++i)
        if (!symbols[i].empty() && knownSymbol(symbols[i]))
            defaultTone_->setItemIcon(i, IconRegistry::shared().icon(symbols[i], {14, 14}));

    // The list.
    auto* box = static_cast<QVBoxLayout*>(toneList_->layout());
    // Old rows are hidden at once but deleted later, because a rebuild can be triggered from a
    // row's own delete button while its clicked signal is still running.
    while (auto* item = box->takeAt(0)) {
        if (auto* w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    // With no custom tones the list shows only the "noTones" caption.
    if (tones.empty()) {
        box->addWidget(caption(AIRefinementText::noTones, "noTones"));
        return;
    }
    int n = 0;
    for (const auto& tone : tones) {
        auto* row = new QWidget;
        // Rows are named by position, tone_0, tone_1 and so on, in stored order.
        row->setObjectName(QStringLiteral("tone_%1").arg(n++));
        auto* rowBox = new QHBoxLayout(row);
        rowBox->setContentsMargins(0, 0, 0, 0);
        rowBox->setSpacing(8);
        rowBox->addWidget(toneSymbolLabel(tone));
        auto* name = new QLabel(q(tone.displayName));
        name->setObjectName("name");
        name->setFont(systemFont(TextStyle::callout));
        rowBox->addWidget(name);
        rowBox->addStretch(1);
        auto* edit = smallButton(q(AIRefinementText::edit), "edit");
        edit->setAccessibleName(q(AIRefinementText::edit + std::string(" ") + tone.displayName));
        // Edit captures the whole tone by value to seed the editor, while delete needs only the
        // id.
        connect(edit, &QPushButton::clicked, this, [this, tone] { model_->editTone(tone); });
        rowBox->addWidget(edit);
        auto* remove = smallButton({}, "delete");
        remove->setDestructive(true);
        remove->setIcon(IconRegistry::shared().icon("trash", {12, 12}));
        remove->setAccessibleName(q(AIRefinementText::deleteLabel(tone.displayName)));
        connect(remove, &QPushButton::clicked, this, [this, id = tone.id] { model_->deleteTone(id); });
        rowBox->addWidget(remove);
        box->addWidget(row);
    }
}

// An empty value only dismisses; a tone replaces any open sheet with a fresh editor.
void AIRefinementSectionView::syncEditor(const std::optional<Tone>& tone) {
    if (!tone) {
        if (sheet_) sheet_->dismiss();
        return;
    }
    if (sheet_) sheet_->dismiss();
    // The editor's save callback upserts the tone into the section model, and its cancel callback
    // ends editing. The sheet's own cancel below does the same.
    auto editorModel = std::make_unique<CustomToneEditorModel>(
        *tone, [this](Tone saved) { model_->upsertTone(std::move(saved)); }, [this] { model_->cancelEditing(); });
    auto* sheet = new Sheet(this, new CustomToneEditorView(std::move(editorModel)));
    sheet->setObjectName("toneEditorSheet");
    sheet->setOnCancel([this] { model_->cancelEditing(); });
    // sheet_ is a QPointer, so it reads null once the sheet is destroyed, which editor() and
    // themeSheet rely on.
    sheet_ = sheet;
    // Themed before present, so the sheet's first paint already matches the section.
    themeSheet();
    sheet->present();
}

}  // namespace parlowen
