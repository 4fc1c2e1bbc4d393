/*
 * Builds the two Read-Aloud preferences views and the small widgets they share.
 * ReadAloudSectionView takes its look from preference and model streams: a change of engine
 * refills both card rows, sets the footer and rebuilds the voice controls for that engine's kind
 * of voice choice. The rate label follows both the engine and the rate, and the on-device voice's
 * status row follows its download. PronunciationsSectionView rebuilds its whole list, together
 * with the add row, each time the store's entries stream delivers. Old widgets are hidden and
 * handed to deleteLater, because a click on one of them can be what set off the rebuild.
 */
#include "Parlowen/preferences/views/ReadAloudTab.h"

#include "Parlowen/kokoro/views/KokoroVoicePicker.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "Parlowen/brand/EngineCard.h"
#include "Parlowen/brand/EngineCardRules.h"
#include "Parlowen/preferences/views/ApiKeyFieldView.h"
#include "Parlowen/services/settings/PreferencesStore.h"
#include "Parlowen/services/settings/SettingProperty.h"
#include "Parlowen/preferences/views/ViewHelpers.h"
#include "platform/ui/Bindings.h"
#include "platform/ui/Buttons.h"
#include "platform/ui/DefaultActions.h"
#include "platform/ui/Fonts.h"
#include "platform/ui/Forms.h"
#include "platform/ui/IconRegistry.h"
#include "platform/ui/MarkdownLabel.h"
#include "platform/ui/Palette.h"
#include "platform/ui/SymbolLabel.h"
#include "platform/ui/ThemeScope.h"

namespace parlowen {

using namespace platform::ui;
using prefviews::q;
using prefviews::secondary;
using prefviews::stack;

namespace {

// Makes a word-wrapped label in the secondary colour, with the font picked by text style and
// design; the object name lets the page's children be found by name.
ThemedLabel* quiet(std::string_view text, const char* name, TextStyle style,
                   FontDesign design = FontDesign::standard) {
    auto* l = new ThemedLabel(q(text), secondary);
    l->setObjectName(name);
    l->setFont(systemFont(style, std::nullopt, design));
    l->setWordWrap(true);
    return l;
}

// A button whose symbol is drawn in `ink` again whenever it shows or its
// palette changes (the theme's colours are known only in the window).
template <class Button>
class SymbolTinted : public Button {
public:
    using Ink = std::function<QColor(const Button&)>;
    // The symbol, its square size and the ink come first; any remaining arguments go unchanged to
    // the wrapped button's own constructor.
    template <class... Args>
    SymbolTinted(std::string symbol, int size, Ink ink, Args&&... args)
        : Button(std::forward<Args>(args)...), symbol_(std::move(symbol)), size_(size), ink_(std::move(ink)) {
        // The icon size is set once here, and tint() renders its pixmap at this same square size.
        this->setIconSize({size, size});
    }

protected:
    void showEvent(QShowEvent* event) override {
        Button::showEvent(event);
        // The symbol is tinted on show, because the ink reads colours that are only settled once
        // the button is in a window.
        tint();
    }
    void changeEvent(QEvent* event) override {
        Button::changeEvent(event);
        // Only palette changes cause a redraw; other change events fall through to the base class
        // alone.
        if (event->type() == QEvent::PaletteChange) tint();
    }

private:
    // The ink is asked each time, so it picks up the current colours. The pixmap is rendered at
    // the widget's device pixel ratio, so it stays sharp on high-density screens.
    void tint() {
        this->setIcon(QIcon(IconRegistry::shared().templatePixmap(symbol_, {size_, size_}, ink_(*this),
                                                                  this->devicePixelRatioF())));
    }
    std::string symbol_;
    int size_;
    Ink ink_;
};

// A small bordered button with a symbol before its text, tinted like the text.
PushButton* symbolButton(const QString& text, std::string symbol, const char* name) {
    // The 12-point symbol takes the button's own textColor(), so the icon and the label change
    // colour together.
    auto* b = new SymbolTinted<PushButton>(
        std::move(symbol), 12, [](const PushButton& self) { return self.textColor(); }, text, ButtonStyle::bordered,
        ControlSize::small);
    b->setObjectName(name);
    return b;
}

// A borderless symbol button in the secondary style.
QToolButton* quietSymbolButton(std::string symbol, const char* name) {
    // Its 14-point symbol is tinted with the secondary colour, resolved from the theme scope this
    // button sits in.
    auto* b = new SymbolTinted<QToolButton>(std::move(symbol), 14, [](const QToolButton& self) {
        return toQColor(secondary(ThemeScope::resolve(&self)));
    });
    b->setObjectName(name);
    b->setAutoRaise(true);
    return b;
}

// A text field whose Return runs its own action only: QLineEdit passes the
// key on, and the window's default button (another field's Save) would run too.
class OwnReturnLineEdit : public QLineEdit {
public:
    using QLineEdit::QLineEdit;

protected:
    void keyPressEvent(QKeyEvent* event) override {
        QLineEdit::keyPressEvent(event);
        // The base handler runs first, so returnPressed still fires; accepting the key afterwards
        // keeps it from travelling on to the window.
        if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) event->accept();
    }
};

// A row of cards that scrolls sideways without indicators.
QWidget* cardScroller(const char* name, QWidget** row) {
    // Returns the scroll area and hands back the inner row through `row`. fillCards later casts
    // that row's layout to QHBoxLayout, so the layout made here must stay horizontal.
    auto* scroll = new QScrollArea;
    scroll->setObjectName(QString::fromUtf8(name) + "Scroll");
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidgetResizable(true);
    scroll->setAutoFillBackground(false);
    scroll->viewport()->setAutoFillBackground(false);
    // Fixed at the card height plus 4, which covers the 2-pixel top and bottom margins set on the
    // row's layout below.
    scroll->setFixedHeight(EngineCard::kHeight + 4);
    *row = new QWidget;
    (*row)->setObjectName(name);
    (*row)->setAutoFillBackground(false);
    auto* box = new QHBoxLayout(*row);
    box->setContentsMargins(0, 2, 0, 2);
    // Cards sit 10 apart; there are no scroll bars, so a row wider than the scroll area is only
    // reached by scrolling.
    box->setSpacing(10);
    scroll->setWidget(*row);
    (*row)->setAutoFillBackground(false);  // setWidget turned it on; the card shows through
    return scroll;
}

}  // namespace

// ---- read-aloud section ----

ReadAloudSectionView::ReadAloudSectionView(std::unique_ptr<ReadAloudSectionModel> model,
                                           std::function<void()> onPreviewVoice, QWidget* parent)
    : QWidget(parent), model_(std::move(model)), onPreviewVoice_(std::move(onPreviewVoice)) {
    // Builds two sections. Rows 2 and 4 are filled later by the engine and rate subscriptions at
    // the end of this constructor.
    setObjectName("readAloud");
    auto& prefs = model_->preferences();
    auto* box = stack(this, 20);

    // Kept in a member because showEngine replaces its footer with the engine description.
    section_ = new Section(q(ReadAloudSectionText::header));
    section_->setObjectName("readAloudSection");
    box->addWidget(section_);

    // Row 1: the engines.
    auto* engines = new QWidget;
    auto* enginesBox = stack(engines, 10);
    auto* engineLabel = new QLabel(q(ReadAloudSectionText::engine));
    engineLabel->setObjectName("engineLabel");
    engineLabel->setFont(systemFont(TextStyle::callout));
    enginesBox->addWidget(engineLabel);
    enginesBox->addWidget(cardScroller("onDeviceCards", &onDeviceCards_));
    advanced_ = new QToolButton;
    advanced_->setObjectName("advanced");
    advanced_->setText(q(ReadAloudSectionText::advanced));
    advanced_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    advanced_->setArrowType(Qt::RightArrow);
    advanced_->setAutoRaise(true);
    advanced_->setFocusPolicy(Qt::StrongFocus);
    advanced_->setFont(systemFont(TextStyle::callout));
    // The click only flips the model's flag. The arrow and the cloud cards change through the
    // showAdvancedEnginesStream subscription, which calls syncAdvanced.
    connect(advanced_, &QToolButton::clicked, this,
            [this] { model_->setShowAdvancedEngines(!model_->showAdvancedEngines()); });
    enginesBox->addWidget(advanced_, 0, Qt::AlignLeft);
    advancedContent_ = new QWidget;
    advancedContent_->setObjectName("advancedContent");
    auto* advancedBox = stack(advancedContent_, 8);
    advancedBox->setContentsMargins(0, 4, 0, 0);
    advancedBox->addWidget(quiet(ReadAloudSectionText::advancedNote, "advancedNote", TextStyle::caption));
    advancedBox->addWidget(cardScroller("cloudCards", &cloudCards_));
    enginesBox->addWidget(advancedContent_);
    section_->addRow(engines);

    // Row 2: the selected engine's voice controls, rebuilt with the engine.
    voiceControls_ = new QWidget;
    voiceControls_->setObjectName("voiceControls");
    // The layout is made here so showEngine can empty it and refill it; it must stay a QVBoxLayout
    // for the cast there.
    stack(voiceControls_, 12);
    section_->addRow(voiceControls_);

    // Row 3: preview.
    auto* previewRow = new QWidget;
    auto* previewBox = new QHBoxLayout(previewRow);
    previewBox->setContentsMargins(0, 0, 0, 0);
    auto* preview = symbolButton(q(ReadAloudSectionText::previewVoice), "play.circle", "previewVoice");
    connect(preview, &QPushButton::clicked, this, [this] {
        if (onPreviewVoice_) onPreviewVoice_();
    });
    previewBox->addWidget(preview);
    previewBox->addStretch(1);
    section_->addRow(previewRow);

    // Row 4: rate.
    auto* rateRow = new QWidget;
    rateRow->setObjectName("rate");
    auto* rateBox = new QHBoxLayout(rateRow);
    rateBox->setContentsMargins(0, 0, 0, 0);
    rateBox->addWidget(new QLabel(q(ReadAloudSectionText::rate)), 0, Qt::AlignVCenter);
    // The range comes from the platform's speech rate limits, and the slider is bound both ways to
    // the stored rate.
    auto* slider = new FloatSlider(platform::kSpeechMinimumRate, platform::kSpeechMaximumRate);
    slider->setObjectName("rateSlider");
    slider->setAccessibleName(q(ReadAloudSectionText::rate));
    bindSlider(slider, settingProperty(prefs.readAloudRate));
    rateBox->addWidget(slider, 1, Qt::AlignVCenter);
    // The monospaced font and a fixed width of 52 keep the slider from shifting as the digits
    // change.
    rateLabel_ = quiet({}, "rateLabel", TextStyle::callout, FontDesign::monospaced);
    rateLabel_->setWordWrap(false);
    rateLabel_->setFixedWidth(52);
    rateLabel_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    rateBox->addWidget(rateLabel_, 0, Qt::AlignVCenter);
    section_->addRow(rateRow);

    // Cost Protection.
    auto* cost = new Section(q(ReadAloudSectionText::costHeader));
    cost->setObjectName("costSection");
    auto* downgrade = new ToggleRow(q(ReadAloudSectionText::downgradeTitle), q(ReadAloudSectionText::downgradeCaption));
    downgrade->setObjectName("autoDowngrade");
    // The toggle is bound straight to the stored setting; nothing else in this view reads that
    // setting.
    bindToggle(downgrade->toggle(), settingProperty(prefs.autoDowngradeForLargeReads));
    cost->addRow(downgrade);
    cost->setFooter(ReadAloudSectionText::costFooter);
    box->addWidget(cost);

    // The stream hands over the new value before the setting holds it.
    subscriptions_ += prefs.readAloudEngine.stream().subscribe([this](const ReadAloudEngineKind& kind) {
        // Uses the kind passed in rather than readAloudEngine.get(), which may still return the
        // old engine at this point.
        showEngine(kind);
        rateLabel_->setText(q(rateLabel(kind, model_->preferences().readAloudRate.get())));
    });
    subscriptions_ += prefs.readAloudRate.stream().subscribe([this](const float& rate) {
        // The label text depends on both the engine and the rate, so each stream sets it, using
        // the value it was handed for its own part.
        rateLabel_->setText(q(rateLabel(model_->preferences().readAloudEngine.get(), rate)));
    });
    subscriptions_ += model_->showAdvancedEnginesStream().subscribe([this](const bool& open) { syncAdvanced(open); });
    // The on-device voice's status line follows its download.
    subscriptions_ += model_->watchOnDeviceVoice([this] {
        // Refreshes only while the on-device engine is chosen; showOnDeviceVoiceStatus also
        // returns at once when no holder exists.
        if (model_->preferences().readAloudEngine.get() == ReadAloudEngineKind::kokoro) showOnDeviceVoiceStatus();
    });
}

// Members are destroyed after this body but before ~QWidget deletes the children. Deleting the
// children here means widgets that capture model_ or this go while model_ still exists.
ReadAloudSectionView::~ReadAloudSectionView() {
    // The bindings and key views below refer to the model: they go first.
    subscriptions_.clear();
    qDeleteAll(findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly));
}

void ReadAloudSectionView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Called on every show, not just the first, so the model can refresh whatever it reads on
    // appearing.
    model_->appear();
}

void ReadAloudSectionView::syncAdvanced(bool open) {
    advanced_->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
    // The expanded or collapsed state is also spoken to assistive technology, since an arrow alone
    // carries no text.
    advanced_->setAccessibleDescription(open ? QStringLiteral("expanded") : QStringLiteral("collapsed"));
    advancedContent_->setVisible(open);
}

// Empties the row, including the stretch added last time (an item with no widget, which is just
// deleted), then adds one card per kind followed by a new stretch.
void ReadAloudSectionView::fillCards(QWidget* row, const ReadAloudEngineKind* kinds, std::size_t count,
                                     ReadAloudEngineKind selected) {
    // The old cards may be running the click that changed the engine.
    auto* box = static_cast<QHBoxLayout*>(row->layout());
    bool hadFocus = false;
    while (auto* item = box->takeAt(0)) {
        if (auto* w = item->widget()) {
            // Notes whether any old card held focus, so the new card for the selected engine can
            // take it over and keyboard focus is not lost on a rebuild.
            hadFocus = hadFocus || w->hasFocus();
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    for (std::size_t i = 0; i < count; ++i) {
        const auto kind = kinds[i];
        auto* card = new EngineCard(
            kind, kind == selected, [this, kind] { model_->selectEngine(kind); },
            [this] {
                if (onPreviewVoice_) onPreviewVoice_();
            },
            kind == ReadAloudEngineKind::kokoro ? model_->onDeviceVoiceSize() : std::nullopt);
        // The name is "card_" plus the engine's raw value, so each card can be found by engine.
        card->setObjectName(QStringLiteral("card_") + q(rawValue(kind)));
        box->addWidget(card);
        if (hadFocus && kind == selected) card->setFocus();
    }
    box->addStretch(1);
}

void ReadAloudSectionView::showEngine(ReadAloudEngineKind kind) {
    // Both rows get the same selected kind, so the selected mark appears only in the row that
    // holds that engine's card.
    fillCards(onDeviceCards_, kOnDeviceEngineCards.data(), kOnDeviceEngineCards.size(), kind);
    fillCards(cloudCards_, kCloudEngineCards.data(), kCloudEngineCards.size(), kind);
    section_->setFooter(engineDescription(kind));

    // Set again only by the onDeviceVoices case below, so for any other engine
    // showOnDeviceVoiceStatus returns early.
    onDeviceVoiceStatusHolder_ = nullptr;  // goes with the controls below
    auto* box = static_cast<QVBoxLayout*>(voiceControls_->layout());
    while (auto* item = box->takeAt(0)) {
        if (auto* w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    auto& prefs = model_->preferences();
    // Each engine's kind of voice choice decides the controls: a system voice menu, the on-device
    // picker with its status, a fixed named list, or a typed voice ID.
    switch (info(kind).voice) {
        case ReadAloudVoiceChoice::systemVoices: {
            auto* picker = new MenuPicker;
            picker->setObjectName("appleVoice");
            picker->setAccessibleName(q(ReadAloudSectionText::voice));
            // The leading absent entry stands for no chosen voice, the system default, alongside
            // one entry per system voice.
            std::vector<PickerEntry<std::string>> entries{PickerEntry<std::string>::absent(ReadAloudSectionText::systemDefault)};
            for (const auto& v : model_->appleVoices())
                entries.push_back(PickerEntry<std::string>::option(appleVoiceLabel(v), v.identifier));
            // A plain model pointer is captured here; the destructor deletes these controls before
            // model_ goes.
            auto* m = model_.get();
            bindPicker(picker, std::move(entries),
                       platform::ui::Property<std::optional<std::string>>(
                           [m] { return m->appleVoiceChoice(); },
                           [m](std::optional<std::string> v) { m->chooseAppleVoice(std::move(v)); },
                           m->appleVoiceChoices()));
            box->addWidget(new LabeledRow(q(ReadAloudSectionText::voice), picker));
            break;
        }
        case ReadAloudVoiceChoice::onDeviceVoices:
            box->addWidget(new KokoroVoicePicker(settingProperty(prefs.kokoroVoiceIdentifier), [this] {
                if (onPreviewVoice_) onPreviewVoice_();
            }));
            onDeviceVoiceStatusHolder_ = new QWidget;
            stack(onDeviceVoiceStatusHolder_, 0);
            box->addWidget(onDeviceVoiceStatusHolder_);
            // Fills the new holder right away, so the status shows without waiting for the next
            // download notice.
            showOnDeviceVoiceStatus();
            break;
        case ReadAloudVoiceChoice::namedVoices: {
            auto* picker = new MenuPicker;
            picker->setObjectName("openAIVoice");
            picker->setAccessibleName(q(ReadAloudSectionText::voice));
            std::vector<PickerEntry<OpenAITTSVoice>> entries;
            for (auto voice : allCases<OpenAITTSVoice>())
                entries.push_back(PickerEntry<OpenAITTSVoice>::option(std::string(displayLabel(voice)), voice));
            bindPicker(picker, std::move(entries), settingProperty(prefs.openAIVoice));
            box->addWidget(new LabeledRow(q(ReadAloudSectionText::voice), picker));
            break;
        }
        case ReadAloudVoiceChoice::voiceId:
            box->addWidget(voiceIdField(kind));
            break;
    }
    // Engines that need a key also get a key field; a null return from keyField means none is
    // shown.
    if (auto* key = model_->keyField(kind)) box->addWidget(new ApiKeyFieldView(*key));
    voiceControls_->show();
}

void ReadAloudSectionView::showOnDeviceVoiceStatus() {
    // There is nothing to update while the holder is absent, that is, while another engine's
    // controls are shown.
    if (!onDeviceVoiceStatusHolder_) return;
    auto* box = onDeviceVoiceStatusHolder_->layout();
    while (auto* item = box->takeAt(0)) {
        if (auto* w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
    auto status = model_->onDeviceVoiceStatus();
    // With neither a status nor a failure, the holder stays empty and the status row disappears.
    if (!status && !model_->actionFailure()) return;
    if (!status) status = KokoroVoiceStatus{};
    if (const auto& failure = model_->actionFailure())
        status->text = status->text.empty() ? *failure : status->text + " " + *failure;
    box->addWidget(onDeviceVoiceStatus(*status));
}

// Builds a caption and one button per action the status offers, in the order the status lists
// them.
QWidget* ReadAloudSectionView::onDeviceVoiceStatus(const KokoroVoiceStatus& status) {
    auto* row = new QWidget;
    row->setObjectName("onDeviceVoiceStatus");
    auto* box = stack(row, 6);
    box->addWidget(quiet(status.text, "statusText", TextStyle::caption));
    auto* buttons = new QHBoxLayout;
    for (const auto action : status.actions) {
        const auto [label, name] = [action]() -> std::pair<const char*, const char*> {
            switch (action) {
                case KokoroVoiceAction::download: return {ReadAloudSectionText::download, "download"};
                case KokoroVoiceAction::tryAgain: return {ReadAloudSectionText::tryAgain, "tryAgain"};
                case KokoroVoiceAction::cancel: return {ReadAloudSectionText::cancelDownload, "cancelDownload"};
                case KokoroVoiceAction::downloadAgain: return {ReadAloudSectionText::downloadAgain, "downloadAgain"};
                case KokoroVoiceAction::remove: return {ReadAloudSectionText::remove, "remove"};
            }
            // Reached only for an action value outside the five cases, giving a button with an
            // empty label and name.
            return {"", ""};
        }();
        auto* button = new PushButton(q(label), ButtonStyle::bordered, ControlSize::small);
        button->setObjectName(name);
        buttons->addWidget(button);
        // The status and the controls are built again for what the action leaves.
        connect(button, &QPushButton::clicked, row, [this, action] {
            // After the action, the whole voice control area is rebuilt for the current engine,
            // which replaces this row too. deleteLater in showEngine lets this handler finish
            // first.
            model_->onDeviceVoiceAction(action);
            showEngine(model_->preferences().readAloudEngine.get());
        });
    }
    buttons->addStretch(1);
    box->addLayout(buttons);
    return row;
}

// The field is named after the engine's voice setting. The entry text, the Save state and the
// caption are all driven from the model through sync.
QWidget* ReadAloudSectionView::voiceIdField(ReadAloudEngineKind kind) {
    auto* field = new QWidget;
    field->setObjectName(q(info(kind).voiceSetting));
    auto* box = stack(field, 4);
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    row->addWidget(new QLabel(q(ReadAloudSectionText::voiceId)), 0, Qt::AlignVCenter);
    auto* entry = new OwnReturnLineEdit(q(model_->voiceIdEntry(kind)));
    entry->setObjectName("entry");
    entry->setPlaceholderText(q(model_->voiceIdPlaceholder(kind)));
    entry->setAccessibleName(q(ReadAloudSectionText::voiceId));
    row->addWidget(entry, 1, Qt::AlignVCenter);
    auto* save = new PushButton(q(ReadAloudSectionText::save));
    save->setObjectName("save");
    row->addWidget(save, 0, Qt::AlignVCenter);
    box->addLayout(row);
    auto* caption = new ThemedLabel({}, secondary);
    caption->setObjectName("caption");
    caption->setWordWrap(true);
    box->addWidget(caption);
    auto* linkRow = new QHBoxLayout;
    auto* link = symbolButton(q(VoiceIdText::linkLabel(kind)), "link", "link");
    linkRow->addWidget(link);
    linkRow->addStretch(1);
    box->addLayout(linkRow);

    auto sync = [this, kind, entry, save, caption] {
        // The text is replaced only when it differs from the model, so the user's own edits,
        // already passed to the model, do not reset the cursor.
        if (entry->text().toStdString() != model_->voiceIdEntry(kind)) entry->setText(q(model_->voiceIdEntry(kind)));
        save->setEnabled(model_->canSaveVoiceId(kind));
        const bool current = model_->showsCurrentVoiceId(kind);
        caption->setText(q(model_->voiceIdCaption(kind)));
        // When the caption shows the current saved ID it is monospaced and selectable so it can be
        // copied; otherwise it is plain hint text.
        caption->setFont(systemFont(TextStyle::caption, std::nullopt,
                                    current ? FontDesign::monospaced : FontDesign::standard));
        caption->setTextInteractionFlags(current ? Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard
                                                 : Qt::NoTextInteraction);
    };
    // textEdited fires only for user edits, not for setText in sync, so the model is not fed back
    // its own value.
    connect(entry, &QLineEdit::textEdited, field,
            [this, kind](const QString& text) { model_->setVoiceIdEntry(kind, text.toStdString()); });
    // Return and Save do the same thing; OwnReturnLineEdit keeps that Return from also reaching
    // the window's default button.
    connect(entry, &QLineEdit::returnPressed, field, [this, kind] { model_->saveVoiceId(kind); });
    connect(save, &QPushButton::clicked, field, [this, kind] { model_->saveVoiceId(kind); });
    connect(link, &QPushButton::clicked, field, [this, kind] { model_->openVoicePage(kind); });
    // The subscription ends with the field, so rebuilding the voice controls drops it along with
    // the widgets.
    tieToLifetime(field, model_->changes().subscribe([sync](const std::uint64_t&) { sync(); }));
    // The store hands new values over before it holds them: look once it does.
    if (auto* setting = model_->preferences().voiceIdSetting(kind))
        tieToLifetime(field, setting->stream().dropFirst().subscribe([field, sync](const std::optional<std::string>&) {
            // The queued call runs sync after the current delivery returns, so the model reads the
            // stored value rather than the previous one.
            QMetaObject::invokeMethod(field, sync, Qt::QueuedConnection);
        }));
    // Sets the first state at once rather than waiting for the first change.
    sync();
    return field;
}

// ---- pronunciations ----

PronunciationsSectionView::PronunciationsSectionView(PronunciationOverrideStore& store, QWidget* parent)
    : QWidget(parent), model_(store) {
    // Only the section header and footer are built here; the rows come from rebuild on each
    // entries delivery.
    setObjectName("pronunciations");
    auto* box = stack(this, 0);
    section_ = new Section(q(PronunciationsSectionText::header));
    section_->setObjectName("pronunciationsSection");
    section_->setFooter(PronunciationsSectionText::footer);
    box->addWidget(section_);
    subscription_ = store.entriesStream().subscribe(
        [this](const std::vector<PronunciationOverride>& entries) { rebuild(entries); });
}

// Rebuilds every row, including the add row, from the given entries. Focus in either input field
// is noted first, because clearRows destroys those fields.
void PronunciationsSectionView::rebuild(const std::vector<PronunciationOverride>& entries) {
    const bool wordFocused = word_ && word_->hasFocus();
    const bool respellingFocused = respelling_ && respelling_->hasFocus();
    section_->clearRows();
    int n = 0;
    for (const auto& e : entries) {
        auto* row = new QWidget;
        // Rows are numbered from 0 in list order, so names move when an earlier entry is removed.
        row->setObjectName(QStringLiteral("entry_%1").arg(n++));
        auto* h = new QHBoxLayout(row);
        h->setContentsMargins(0, 0, 0, 0);
        h->setSpacing(8);
        auto* book = new SymbolLabel("character.book.closed", 14, secondary);
        book->setFixedWidth(18);
        book->setAlignment(Qt::AlignCenter);
        h->addWidget(book, 0, Qt::AlignVCenter);
        auto* word = new QLabel(q(e.word));
        word->setObjectName("word");
        word->setFont(systemFont(TextStyle::callout));
        word->setMinimumWidth(80);
        h->addWidget(word, 0, Qt::AlignVCenter);
        h->addWidget(new SymbolLabel("arrow.right", 10, secondary), 0, Qt::AlignVCenter);
        h->addWidget(quiet(e.respelling, "respelling", TextStyle::callout, FontDesign::monospaced), 0, Qt::AlignVCenter);
        h->addStretch(1);
        auto* remove = quietSymbolButton("minus.circle.fill", "remove");
        remove->setToolTip(q(PronunciationsSectionText::removeHelp));
        remove->setAccessibleName(q(PronunciationsSectionText::removeAccessibilityLabel(e.word)));
        // The entry is captured by value, so removal uses its own copy of the pronunciation rather
        // than a reference into the vector being rebuilt.
        connect(remove, &QToolButton::clicked, this, [this, entry = e] { model_.removeEntry(entry); });
        h->addWidget(remove, 0, Qt::AlignVCenter);
        section_->addRow(row);
    }

    auto* addRow = new QWidget;
    addRow->setObjectName("addRow");
    auto* h = new QHBoxLayout(addRow);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(8);
    // New fields start from the model's draft text, so a half-typed entry survives a rebuild.
    word_ = new OwnReturnLineEdit(q(model_.newWord));
    word_->setObjectName("newWord");
    word_->setPlaceholderText(q(PronunciationsSectionText::wordPlaceholder));
    word_->setAccessibleName(q(PronunciationsSectionText::wordPlaceholder));
    word_->setMaximumWidth(160);
    h->addWidget(word_, 0, Qt::AlignVCenter);
    h->addWidget(new SymbolLabel("arrow.right", 10, secondary), 0, Qt::AlignVCenter);
    respelling_ = new OwnReturnLineEdit(q(model_.newRespelling));
    respelling_->setObjectName("newRespelling");
    respelling_->setPlaceholderText(q(PronunciationsSectionText::respellingPlaceholder));
    respelling_->setAccessibleName(q(PronunciationsSectionText::respellingPlaceholder));
    h->addWidget(respelling_, 1, Qt::AlignVCenter);
    add_ = new PushButton(q(PronunciationsSectionText::add));
    add_->setObjectName("add");
    setDefaultAction(add_);
    h->addWidget(add_, 0, Qt::AlignVCenter);
    section_->addRow(addRow);

    connect(word_, &QLineEdit::textEdited, this, [this](const QString& t) {
        model_.newWord = t.toStdString();
        syncAdd();
    });
    connect(respelling_, &QLineEdit::textEdited, this, [this](const QString& t) {
        model_.newRespelling = t.toStdString();
        syncAdd();
    });
    // The rows are rebuilt by the store's change; these fields go with them.
    auto add = [this] {
        model_.addEntry();
        syncAdd();
    };
    connect(word_, &QLineEdit::returnPressed, this, add);
    connect(respelling_, &QLineEdit::returnPressed, this, add);
    connect(add_, &QPushButton::clicked, this, add);
    // Focus goes back to whichever field held it before the rebuild.
    if (wordFocused) word_->setFocus();
    if (respellingFocused) respelling_->setFocus();
    syncAdd();
}

// Puts the draft text into the fields only where it differs, so the cursor is not reset during
// typing, and enables Add from canAdd.
void PronunciationsSectionView::syncAdd() {
    if (word_->text().toStdString() != model_.newWord) word_->setText(q(model_.newWord));
    if (respelling_->text().toStdString() != model_.newRespelling) respelling_->setText(q(model_.newRespelling));
    add_->setEnabled(model_.canAdd());
}

}  // namespace parlowen
