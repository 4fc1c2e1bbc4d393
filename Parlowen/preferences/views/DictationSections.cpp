/*
 * Builds the dictation preference sections as widgets bound to a PreferencesStore: engine cards
 * with the on-device model row, the GroqSection model picker and key block, recognition hint
 * phrases, learned vocabulary suggestions, voice command toggles and per-app rules. Each section
 * writes through free functions or store properties and redraws from the store's streams, so what
 * is shown always comes from the store. Hints and suggestions rebuild all their rows on each
 * change. Per-app rules reuse rows keyed by rule id, so focus and typed text survive edits.
 */
#include "Parlowen/preferences/views/DictationSections.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "Parlowen/dictation/OnDeviceSpeechModel.h"
#include "Parlowen/preferences/views/ApiKeyFieldView.h"
#include "Parlowen/preferences/views/TabWidgets.h"
#include "Parlowen/services/settings/PreferencesStore.h"
#include "Parlowen/services/settings/SettingProperty.h"
#include "Parlowen/preferences/views/ViewHelpers.h"
#include "platform/ui/Bindings.h"
#include "platform/ui/Buttons.h"
#include "platform/ui/DefaultActions.h"
#include "platform/ui/Fonts.h"
#include "platform/ui/Forms.h"
#include "platform/ui/IconRegistry.h"
#include "platform/ui/MenuPicker.h"
#include "platform/ui/Surfaces.h"
#include "platform/ui/SymbolLabel.h"
#include "platform/ui/ThemeScope.h"

namespace parlowen {

using namespace platform::ui;
using prefviews::secondary;
using prefviews::stack;
using tabviews::q;

namespace {

Color accentOf(const Palette& p) { return systemColors(p).accentText; }

// Creates a titled section, sets the footer only when it is non-empty, and appends the section to
// the owner's vertical stack with 8 px spacing.
Section* addSection(QWidget* owner, const char* name, const char* header, std::string_view footer) {
    auto* section = new Section(QString::fromUtf8(header));
    section->setObjectName(name);
    if (!footer.empty()) section->setFooter(footer);
    stack(owner, 8)->addWidget(section);
    return section;
}

// Takes items from the front until the layout is empty. Widgets are hidden at once, so they
// disappear now, and deleted later, so a widget whose own click caused the rebuild is not
// destroyed inside its signal.
void clearLayout(QLayout* layout) {
    while (auto* item = layout->takeAt(0)) {
        if (auto* w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
}

// Runs `f` once the store holds the value it has just announced.
template <class F>
void afterChange(QObject* context, F f) {
    // The call is queued to the next event loop turn. Qt drops it if context is destroyed first.
    QMetaObject::invokeMethod(context, std::move(f), Qt::QueuedConnection);
}

// A symbol-only button: the symbol in `tint`, a help text and a name for
// assistive technology.
PushButton* symbolButton(const char* name, const std::string& symbol, const QString& help, const QString& accessible) {
    auto* b = new PushButton;
    b->setObjectName(name);
    b->setButtonStyle(ButtonStyle::plain);
    // The icon is drawn at 14 px in a fixed mid grey.
    b->setIcon(QIcon(IconRegistry::shared().templatePixmap(symbol, {14, 14}, QColor(128, 128, 128))));
    b->setToolTip(help);
    b->setAccessibleName(accessible);
    return b;
}

// A disclosure triangle that answers Return as well as Space.
class DisclosureButton : public QToolButton {
public:
    // A checkable tool button: the arrow points right while closed and down while open.
    DisclosureButton() {
        setCheckable(true);
        setAutoRaise(true);
        setArrowType(Qt::RightArrow);
        setFocusPolicy(Qt::StrongFocus);
        connect(this, &QToolButton::toggled, this, [this](bool on) { setArrowType(on ? Qt::DownArrow : Qt::RightArrow); });
    }

protected:
    void keyPressEvent(QKeyEvent* event) override {
        // clickOnReturn handles Return; every other key, Space included, gets the normal tool
        // button handling.
        if (!clickOnReturn(this, event)) QToolButton::keyPressEvent(event);
    }
};

template <class F>
platform::ui::Property<F> ruleField(PreferencesStore& p, platform::Uuid id, F PerAppRule::*field) {
    // Every row's fields see every edit of any rule, and rules seldom move:
    // the place where the rule was last found is looked at first.
    auto place = std::make_shared<std::size_t>(0);
    auto pick = [id, field, place](const std::vector<PerAppRule>& rules) -> F {
        if (*place < rules.size() && rules[*place].id == id) return rules[*place].*field;
        for (std::size_t i = 0; i < rules.size(); ++i)
            if (rules[i].id == id) {
                *place = i;
                return rules[i].*field;
            }
        return F{};
    };
    // The getter and setter hold p by reference, so the store must outlive the property.
    return platform::ui::Property<F>([&p, pick] { return pick(p.perAppRules.get()); },
                                     [&p, id, field](F v) {
                                         updateRule(p, id, [&](PerAppRule& r) { r.*field = std::move(v); });
                                     },
                                     // An edit of another rule or field leaves this editor alone.
                                     p.perAppRules.stream().map(pick).removeDuplicates());
}

}  // namespace

// ---- engine ----

DictationEngineModeSection::DictationEngineModeSection(PreferencesStore& preferences, AlertPresenter& alerts,
                                                       std::string host, OnDeviceSpeechModel* onDeviceModel,
                                                       std::function<RecognizerInUse()> recognizerInUse,
                                                       QWidget* parent)
    : QWidget(parent) {
    setObjectName("dictationEngineMode");
    // Each engine mode's card is stored under static_cast<int>(mode.mode) in cards_, checks_ and
    // descriptions_, so describe() and the subscription can reach it by mode value.
    auto* section = addSection(this, "engineSection", "Dictation Engine", kEngineFooter);
    auto* cards = new QWidget;
    auto* column = stack(cards, 10);
    for (const auto& mode : engineModes()) {
        auto* content = new QWidget;
        auto* line = new QHBoxLayout(content);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(12);
        line->setAlignment(Qt::AlignTop);
        auto* symbol = new SymbolLabel(std::string(mode.symbol), 22, [](const Palette& p) { return p.accent; });
        symbol->setObjectName("symbol");
        symbol->setFixedSize(32, 32);
        symbol->setAlignment(Qt::AlignCenter);
        line->addWidget(symbol, 0, Qt::AlignTop);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(4);
        auto* titleRow = new QHBoxLayout;
        titleRow->setSpacing(6);
        auto* title = new QLabel(q(mode.title));
        title->setObjectName("title");
        title->setFont(systemFont(TextStyle::callout, QFont::DemiBold));
        auto* check = new SymbolLabel("checkmark.circle.fill", 12, [](const Palette& p) { return p.accent; });
        check->setObjectName("check");
        titleRow->addWidget(title);
        titleRow->addWidget(check);
        titleRow->addStretch(1);
        texts->addLayout(titleRow);
        // Left empty here; describe() fills it in below.
        auto* description = tabviews::caption("");
        description->setObjectName("description");
        descriptions_[static_cast<int>(mode.mode)] = description;
        texts->addWidget(description);
        line->addLayout(texts, 1);
        // The initial selection comes from the current setting; later changes arrive through the
        // subscription at the end of the constructor.
        const bool selected = preferences.dictationEngineMode.get() == mode.mode;
        auto* card = new tabviews::SelectableCard(content, selected);
        card->setObjectName(q(std::string(rawValue(mode.mode)) + "Card"));
        card->setAccessibleName(q(mode.title));
        const int i = static_cast<int>(mode.mode);
        cards_[i] = card;
        checks_[i] = check;
        check->setVisible(selected);
        QObject::connect(card, &QAbstractButton::clicked, this,
                         [&preferences, &alerts, host, m = mode.mode] { selectEngineMode(m, preferences, alerts, host); });
        column->addWidget(card);
    }
    section->addRow(cards);
    // An empty recognizerInUse function gives a default RecognizerInUse instead of being called.
    const auto recognizer = [recognizerInUse] { return recognizerInUse ? recognizerInUse() : RecognizerInUse{}; };
    describe(recognizer());
    if (onDeviceModel) {
        section->addRow(new OnDeviceSpeechModelRow(*onDeviceModel));
        // A download finished or a model removed changes what dictation uses.
        modelSubscription_ = onDeviceModel->state().stream().dropFirst().subscribe(
            [this, recognizer](const OnDeviceSpeechModel::State&) {
                // Queued, so describe() runs after the state emission has returned and is dropped
                // if the section is already gone.
                QMetaObject::invokeMethod(this, [this, recognizer] { describe(recognizer()); }, Qt::QueuedConnection);
            });
    }
    subscription_ = preferences.dictationEngineMode.stream().subscribe([this](const DictationEngineMode& mode) {
        // Updates the cards at indices 0 and 1: the matching one is selected and shows its check,
        // the other is cleared.
        for (int i = 0; i < 2; ++i) {
            const bool on = static_cast<int>(mode) == i;
            cards_[i]->setSelected(on);
            checks_[i]->setVisible(on);
        }
    });
}

void DictationEngineModeSection::describe(const RecognizerInUse& recognizer) {
    for (const auto& mode : engineModes()) {
        const int i = static_cast<int>(mode.mode);
        // The same text becomes the card's accessible description, so a screen reader hears what
        // the caption says.
        const QString text = q(engineModeDescription(mode.mode, recognizer));
        descriptions_[i]->setText(text);
        cards_[i]->setAccessibleDescription(text);
    }
}

OnDeviceSpeechModelRow::OnDeviceSpeechModelRow(OnDeviceSpeechModel& model, QWidget* parent)
    : QWidget(parent), model_(model) {
    setObjectName("onDeviceModel");
    auto* column = stack(this, 4);
    // The name and the summary with its size text are read once; only the status, progress and
    // buttons follow the state.
    auto* name = new QLabel(q(model.model().displayName));
    name->setObjectName("name");
    name->setFont(systemFont(TextStyle::callout, QFont::DemiBold));
    column->addWidget(name);
    auto* summary = tabviews::caption(model.model().summary + " · " + model.sizeText());
    summary->setObjectName("summary");
    column->addWidget(summary);
    status_ = tabviews::caption("");
    status_->setObjectName("statusText");
    column->addWidget(status_);
    progress_ = new QProgressBar;
    progress_->setObjectName("progress");
    // 0..100 matches state.percent, which the subscription below feeds in.
    progress_->setRange(0, 100);
    progress_->setTextVisible(false);
    progress_->setMaximumWidth(240);
    column->addWidget(progress_);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    // Each button is appended to the row in creation order: Download, Cancel, Download Again,
    // Remove.
    auto button = [&](const char* objectName, const char* text) {
        auto* b = new PushButton(QString::fromUtf8(text), ButtonStyle::bordered, ControlSize::small);
        b->setObjectName(objectName);
        buttons->addWidget(b);
        return b;
    };
    auto* download = button("download", "Download");
    auto* cancel = button("cancelDownload", "Cancel");
    auto* again = button("downloadAgain", "Download Again");
    auto* remove = button("remove", "Remove");
    download_ = download;
    cancel_ = cancel;
    again_ = again;
    remove_ = remove;
    buttons->addStretch(1);
    column->addLayout(buttons);
    connect(download, &QPushButton::clicked, this, [this] { model_.startDownload(); });
    connect(cancel, &QPushButton::clicked, this, [this] { model_.cancelDownload(); });
    connect(again, &QPushButton::clicked, this, [this] {
        // A refused re-download puts its error in the status text. The next state emission
        // overwrites it.
        if (auto started = model_.downloadAgain(); !started) status_->setText(q(started.error().description));
    });
    connect(remove, &QPushButton::clicked, this, [this] {
        // A model that cannot be deleted says why; its state is unchanged.
        if (auto removed = model_.remove(); !removed) status_->setText(q(removed.error().description));
    });
    // The state handed over is the new one; the observable may still hold the last.
    subscription_ = model.state().subscribe([this](const OnDeviceSpeechModel::State& state) {
        using Phase = OnDeviceSpeechModel::Phase;
        // Visibility by phase. Downloading shows the progress bar and Cancel. Downloaded or
        // cannotLoad shows Remove, and cannotLoad adds Download Again. Every other phase shows
        // only Download.
        status_->setText(q(model_.statusText(state)));
        progress_->setValue(state.percent);
        progress_->setVisible(state.phase == Phase::downloading);
        const bool here = state.phase == Phase::downloaded || state.phase == Phase::cannotLoad;
        cancel_->setVisible(state.phase == Phase::downloading);
        again_->setVisible(state.phase == Phase::cannotLoad);
        remove_->setVisible(here);
        download_->setVisible(state.phase != Phase::downloading && !here);
    });
}

// ---- Groq ----

GroqSection::GroqSection(PreferencesStore& preferences, ApiKeyField::Dependencies keyField, std::string host,
                         BecameActiveSource& becameActive, QWidget* parent)
    : QWidget(parent), field_(std::make_unique<ApiKeyField>(ApiKeyMember::groq, std::move(keyField))) {
    setObjectName("groq");
    // The footer text depends on host.
    auto* section = addSection(this, "groqSection", "Groq (cloud transcription)", groqFooter(host));
    auto* model = new MenuPicker;
    model->setObjectName("groqModel");
    model->setAccessibleName(QStringLiteral("Model"));
    std::vector<PickerEntry<GroqTranscriptionModel>> entries;
    // One picker entry per model in kGroqModels, in that order.
    for (auto m : kGroqModels) entries.push_back(PickerEntry<GroqTranscriptionModel>::option(std::string(groqModelLabel(m)), m));
    // Two-way binding: the picker writes preferences.groqModel and follows its changes.
    bindPicker<GroqTranscriptionModel>(model, entries, settingProperty(preferences.groqModel));
    section->addRow(new LabeledRow(QStringLiteral("Model"), model));
    // The key view holds a reference to *field_, which this section owns.
    auto* key = new ApiKeyFieldView(*field_);
    key->setObjectName("groqKey");
    key->checkClipboardWhenActive(becameActive);
    section->addRow(key);
    // Coming on screen: is a key stored, then the clipboard.
    field_->refreshPresence(true);
}

GroqSection::~GroqSection() = default;

// ---- recognition hints ----

RecognitionHintsSection::RecognitionHintsSection(PreferencesStore& preferences, QWidget* parent)
    : QWidget(parent), preferences_(preferences) {
    setObjectName("recognitionHints");
    auto* section = addSection(this, "hintsSection", "Recognition Hints", kHintsFooter);
    phrases_ = new QWidget;
    phrases_->setObjectName("phrases");
    // Gives phrases_ the layout that showPhrases() clears and refills.
    stack(phrases_, 4);
    section->addRow(phrases_);

    auto* entryRow = new QWidget;
    auto* line = new QHBoxLayout(entryRow);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(8);
    entry_ = new QLineEdit;
    entry_->setObjectName("newPhrase");
    entry_->setPlaceholderText(q(kHintsPlaceholder));
    entry_->setAccessibleName(q(kHintsPlaceholder));
    add_ = new PushButton(QStringLiteral("Add"));
    add_->setObjectName("add");
    // Starts disabled; textChanged enables it once canAddPhrase accepts the text.
    add_->setEnabled(false);
    setDefaultAction(add_);
    auto submit = [this] {
        // The entry is cleared only when addPhrase reports success, so a rejected phrase stays
        // available for editing.
        if (addPhrase(preferences_, entry_->text().toStdString())) entry_->clear();
    };
    // textChanged also fires on clear(), so Add is disabled again after a successful add.
    QObject::connect(entry_, &QLineEdit::textChanged, this,
                     [this](const QString& text) { add_->setEnabled(canAddPhrase(text.toStdString())); });
    QObject::connect(entry_, &QLineEdit::returnPressed, this, submit);
    QObject::connect(add_, &QAbstractButton::clicked, this, submit);
    line->addWidget(entry_, 1);
    line->addWidget(add_);
    section->addRow(entryRow);

    auto* restoreRow = new QWidget;
    auto* restoreLine = new QHBoxLayout(restoreRow);
    restoreLine->setContentsMargins(0, 0, 0, 0);
    auto* restore = new PushButton(QStringLiteral("Restore defaults"));
    restore->setObjectName("restoreDefaults");
    restore->setControlSize(ControlSize::small);
    QObject::connect(restore, &QAbstractButton::clicked, this, [this] { restoreDefaults(preferences_); });
    restoreLine->addWidget(restore);
    restoreLine->addStretch(1);
    section->addRow(restoreRow);

    // There is no dropFirst here, and the constructor builds no rows itself; the stream's values
    // are what draw the phrase list.
    subscription_ = preferences.dictationContextualPhrases.stream().subscribe(
        [this](const std::vector<std::string>& phrases) { showPhrases(phrases); });
}

void RecognitionHintsSection::showPhrases(const std::vector<std::string>& phrases) {
    // Every emission rebuilds all rows, so row names phrase0, phrase1, … follow the current list
    // positions.
    clearLayout(phrases_->layout());
    int index = 0;
    for (const auto& phrase : phrases) {
        auto* row = new QWidget;
        row->setObjectName(QStringLiteral("phrase%1").arg(index++));
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        auto* symbol = new SymbolLabel("text.quote", 12, secondary);
        symbol->setFixedWidth(18);
        symbol->setAlignment(Qt::AlignCenter);
        auto* text = new QLabel(q(phrase));
        text->setObjectName("phrase");
        text->setFont(systemFont(TextStyle::callout));
        auto* remove = symbolButton("remove", "minus.circle.fill", QStringLiteral("Remove this phrase"),
                                    q(removePhraseAccessibleName(phrase)));
        remove->setDestructive(true);
        // The lambda captures the phrase text by value, so removal is asked for by text, not by
        // row position.
        QObject::connect(remove, &QAbstractButton::clicked, this, [this, phrase] { removePhrase(preferences_, phrase); });
        line->addWidget(symbol);
        line->addWidget(text, 1);
        line->addWidget(remove);
        phrases_->layout()->addWidget(row);
    }
}

// ---- suggestions ----

VocabularySuggestionsSection::VocabularySuggestionsSection(PreferencesStore& preferences, QWidget* parent)
    : QWidget(parent), preferences_(preferences) {
    setObjectName("vocabularySuggestions");
    auto* section = addSection(this, "suggestionsSection", "Suggestions from your dictation", kSuggestionsFooter);
    auto* learn = new ToggleRow(QStringLiteral("Learn from my dictation"));
    learn->setObjectName("learn");
    learn->toggle()->setAccessibleName(QStringLiteral("Learn from my dictation"));
    bindToggle(learn->toggle(), settingProperty(preferences.learnFromDictation));
    section->addRow(learn);
    block_ = new QWidget;
    block_->setObjectName("block");
    stack(block_, 8);
    section->addRow(block_);
    // Each store change queues one showBlock(); two changes in one turn queue two rebuilds.
    auto later = [this] { afterChange(this, [this] { showBlock(); }); };
    // dropFirst on both streams, because the constructor draws the block itself below.
    subscriptions_ += preferences.learnFromDictation.stream().dropFirst().subscribe([later](const bool&) { later(); });
    subscriptions_ += preferences.learnedVocabulary.stream().dropFirst().subscribe([later](const auto&) { later(); });
    showBlock();
}

void VocabularySuggestionsSection::showBlock() {
    clearLayout(block_->layout());
    // With learning off, the block is hidden and left empty.
    block_->setVisible(preferences_.learnFromDictation.get());
    if (!preferences_.learnFromDictation.get()) return;
    const auto suggestions = visibleSuggestions(preferences_);
    if (suggestions.empty()) {
        auto* empty = tabviews::caption(kSuggestionsEmpty);
        empty->setObjectName("empty");
        block_->layout()->addWidget(empty);
        return;
    }
    auto* strip = new QWidget;
    strip->setObjectName("chips");
    auto* line = new QHBoxLayout(strip);
    line->setContentsMargins(0, 2, 0, 2);
    line->setSpacing(8);
    for (const auto& s : suggestions) {
        auto* inner = new QWidget;
        auto* chipLine = new QHBoxLayout(inner);
        chipLine->setContentsMargins(0, 0, 0, 0);
        chipLine->setSpacing(6);
        // The label is the word, two spaces, a middle dot and the count; for example, "foo" seen 3
        // times reads "foo  ·3".
        auto* promote = new PushButton(q(s.word + "  \u00B7" + std::to_string(s.count)));
        promote->setObjectName("promote");
        promote->setButtonStyle(ButtonStyle::plain);
        promote->setIcon(QIcon(IconRegistry::shared().templatePixmap(
            "plus.circle.fill", {14, 14}, toQColor(accentOf(ThemeScope::resolve(block_))))));
        promote->setAccessibleName(q(promoteAccessibleName(s.word)));
        promote->setAccessibleDescription(q(promoteAccessibleHint(s.count)));
        QObject::connect(promote, &QAbstractButton::clicked, this,
                         [this, w = s.word] { VocabularyLearner(preferences_).promote(w); });
        auto* dismiss = symbolButton("dismiss", "xmark", QStringLiteral("Dismiss this suggestion"),
                                     q(dismissAccessibleName(s.word)));
        QObject::connect(dismiss, &QAbstractButton::clicked, this,
                         [this, w = s.word] { VocabularyLearner(preferences_).dismiss(w); });
        chipLine->addWidget(promote);
        chipLine->addWidget(dismiss);
        auto* chip = new Card;
        chip->setObjectName(q("chip." + s.word));
        chip->setCapsule(true);
        const auto system = systemColors(ThemeScope::resolve(block_));
        chip->setFill(system.controlBackground);
        chip->setBorder(system.separator, 1);
        chip->setContent(inner, QMargins(10, 5, 10, 5));
        line->addWidget(chip);
    }
    line->addStretch(1);
    auto* scroll = new QScrollArea;
    scroll->setObjectName("chipScroll");
    scroll->setFrameShape(QFrame::NoFrame);
    // Both scroll bars are off, so the chips stay in one row and any that do not fit are clipped.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidgetResizable(true);
    scroll->setAutoFillBackground(false);
    // Neither the scroll area nor its viewport paints a background, so the section's own fill
    // shows through.
    scroll->viewport()->setAutoFillBackground(false);
    scroll->setWidget(strip);
    // The height is fixed to the strip's hint plus 4; for example, a 30 px strip gives 34.
    scroll->setFixedHeight(strip->sizeHint().height() + 4);
    block_->layout()->addWidget(scroll);
    auto* clear = new PushButton(QStringLiteral("Clear suggestions"));
    clear->setObjectName("clear");
    clear->setControlSize(ControlSize::small);
    QObject::connect(clear, &QAbstractButton::clicked, this, [this] { VocabularyLearner(preferences_).reset(); });
    auto* clearRow = new QWidget;
    auto* clearLine = new QHBoxLayout(clearRow);
    clearLine->setContentsMargins(0, 0, 0, 0);
    clearLine->addWidget(clear);
    clearLine->addStretch(1);
    block_->layout()->addWidget(clearRow);
}

// ---- voice commands ----

VoiceCommandsSection::VoiceCommandsSection(PreferencesStore& preferences, QWidget* parent) : QWidget(parent) {
    setObjectName("voiceCommands");
    auto* section = addSection(this, "voiceCommandsSection", "Voice Commands", kVoiceCommandsFooter);
    // One toggle per voice command row; the object name is the command's raw value.
    for (const auto& row : voiceCommandRows()) {
        auto* toggle = new ToggleRow(q(row.phrase), q(row.effect));
        toggle->setObjectName(q(rawValue(row.command)));
        toggle->titleLabel()->setFont(systemFont(TextStyle::callout));
        toggle->subtitleLabel()->setFont(systemFont(TextStyle::caption));
        toggle->toggle()->setAccessibleName(q(row.phrase));
        const auto c = row.command;
        // The toggle reads membership of the command in the enabled set, writes through
        // setVoiceCommandEnabled, and follows each new set mapped to that membership.
        bindToggle(toggle->toggle(),
                   Property<bool>([&preferences, c] { return preferences.enabledVoiceCommands.get().count(c) != 0; },
                                  [&preferences, c](bool on) { setVoiceCommandEnabled(preferences, c, on); },
                                  preferences.enabledVoiceCommands.stream().map(
                                      [c](const std::set<VoiceCommand>& s) { return s.count(c) != 0; })));
        section->addRow(toggle);
    }
}

// ---- per-app rules ----

PerAppRulesSection::PerAppRulesSection(PreferencesStore& preferences, platform::ApplicationPicker& picker,
                                       QWidget* parent)
    : QWidget(parent), preferences_(preferences), picker_(picker) {
    setObjectName("perAppRules");
    auto* section = addSection(this, "perAppSection", "Per-App Rules", kPerAppFooter);
    // The no-rules hint; showRules() shows it only when the list is empty.
    empty_ = new QLabel(q(kNoRules));
    empty_->setObjectName("noRules");
    empty_->setWordWrap(true);
    empty_->setFont(systemFont(TextStyle::callout));
    empty_->setForegroundRole(QPalette::PlaceholderText);
    // The hint and the rules share one row, so no divider stays when either is hidden.
    auto* list = new QWidget;
    auto* listBox = stack(list, 10);
    listBox->addWidget(empty_);
    auto* rows = new QWidget;
    rows->setObjectName("rules");
    rowsBox_ = stack(rows, 10);
    listBox->addWidget(rows);
    section->addRow(list);
    auto* addRow = new QWidget;
    auto* line = new QHBoxLayout(addRow);
    line->setContentsMargins(0, 0, 0, 0);
    line->addStretch(1);
    auto* add = new PushButton(QStringLiteral("Add App…"));
    add->setObjectName("addApp");
    QObject::connect(add, &QAbstractButton::clicked, this, [this] { addApp(); });
    line->addWidget(add);
    section->addRow(addRow);
    // Draws the rules from the stream's values; showRules() also keeps rows_ in step.
    subscription_ = preferences.perAppRules.stream().subscribe(
        [this](const std::vector<PerAppRule>& rules) { showRules(rules); });
}

PerAppRulesSection::~PerAppRulesSection() = default;

// Qualified with the namespace so it calls the free addApp with the picker, not this member.
void PerAppRulesSection::addApp() { parlowen::addApp(preferences_, picker_); }

// Returns null when no row has been built for the id.
PerAppRuleRow* PerAppRulesSection::row(const platform::Uuid& id) const {
    auto it = rows_.find(id);
    return it == rows_.end() ? nullptr : it->second;
}

// Reconciles rows with the list. Rows for kept ids are updated in place, new ids get new rows
// (counted in built_), and rows whose ids are gone are removed and deleted later. For example,
// rows_ {A, B} and rules [B, C] update B, build C and delete A. The ordering pass then leaves B at
// 0 and inserts C at 1.
void PerAppRulesSection::showRules(const std::vector<PerAppRule>& rules) {
    empty_->setVisible(rules.empty());
    std::map<platform::Uuid, PerAppRuleRow*> kept;
    for (const auto& rule : rules) {
        PerAppRuleRow* row = this->row(rule.id);
        if (row) {
            row->update(rule);
        } else {
            row = new PerAppRuleRow(preferences_, rule);
            ++built_;
        }
        kept[rule.id] = row;
    }
    for (auto& [id, row] : rows_)
        if (!kept.count(id)) {
            rowsBox_->removeWidget(row);
            row->hide();
            row->deleteLater();
        }
    // In list order; moving a widget within its layout keeps its focus.
    for (std::size_t i = 0; i < rules.size(); ++i) {
        auto* row = kept[rules[i].id];
        // A newly built row is not in the layout yet, so indexOf gives -1 and the same step
        // inserts it.
        if (rowsBox_->indexOf(row) != static_cast<int>(i)) {
            rowsBox_->removeWidget(row);
            rowsBox_->insertWidget(static_cast<int>(i), row);
        }
    }
    rows_ = std::move(kept);
}

PerAppRuleRow::PerAppRuleRow(PreferencesStore& preferences, const PerAppRule& rule, QWidget* parent)
    : QWidget(parent), preferences_(preferences), id_(rule.id), shown_(rule) {
    setObjectName(q("rule." + rule.bundleId));
    auto* column = stack(this, 0);
    auto* header = new QWidget;
    auto* headerLine = new QHBoxLayout(header);
    headerLine->setContentsMargins(0, 0, 0, 0);
    auto* disclosure = new DisclosureButton;
    disclosure_ = disclosure;
    disclosure_->setObjectName("disclosure");
    disclosure_->setAccessibleName(q(rule.appName));
    auto* labels = new QVBoxLayout;
    labels->setSpacing(2);
    name_ = new QLabel(q(rule.appName));
    name_->setObjectName("appName");
    name_->setFont(systemFont(TextStyle::callout));
    summary_ = tabviews::caption(overrideSummary(rule, ruleTones(preferences)));
    summary_->setObjectName("summary");
    labels->addWidget(name_);
    labels->addWidget(summary_);
    headerLine->addWidget(disclosure_, 0, Qt::AlignTop);
    headerLine->addLayout(labels, 1);
    column->addWidget(header);

    editors_ = new QWidget;
    editors_->setObjectName("editors");
    auto* box = stack(editors_, 12);
    box->setContentsMargins(24, 8, 0, 0);

    const auto id = rule.id;
    auto* engine = new MenuPicker;
    engine->setObjectName("engineMode");
    engine->setAccessibleName(QStringLiteral("Engine mode"));
    // The first entry stands for leaving the field unset (the global default). Only the speed and
    // groq modes are offered after it.
    std::vector<PickerEntry<DictationEngineMode>> engineEntries{PickerEntry<DictationEngineMode>::absent(kUseGlobalDefault)};
    for (auto m : {DictationEngineMode::speed, DictationEngineMode::groq})
        engineEntries.push_back(PickerEntry<DictationEngineMode>::option(std::string(engineModeLabel(m)), m));
    bindPicker<DictationEngineMode>(engine, engineEntries, ruleField(preferences, id, &PerAppRule::engineMode));
    box->addWidget(new LabeledRow(QStringLiteral("Engine mode"), engine));

    auto* tone = new MenuPicker;
    tone->setObjectName("tone");
    tone->setAccessibleName(QStringLiteral("Clean-up tone"));
    std::vector<PickerEntry<std::string>> toneEntries{PickerEntry<std::string>::absent(kUseGlobalDefault)};
    // The tone options are taken from ruleTones once, when the row is built.
    for (const auto& t : ruleTones(preferences)) toneEntries.push_back(PickerEntry<std::string>::option(t.displayName, t.id));
    bindPicker<std::string>(tone, toneEntries, ruleField(preferences, id, &PerAppRule::toneID));
    box->addWidget(new LabeledRow(QStringLiteral("Clean-up tone"), tone));

    auto* pill = new ToggleRow(QStringLiteral("Suppress clean-up pill in this app"));
    pill->setObjectName("suppressPill");
    pill->toggle()->setAccessibleName(QStringLiteral("Suppress clean-up pill in this app"));
    bindToggle(pill->toggle(), ruleField(preferences, id, &PerAppRule::disableCleanUpPill));
    box->addWidget(pill);

    auto* readAloud = new MenuPicker;
    readAloud->setObjectName("readAloudEngine");
    readAloud->setAccessibleName(QStringLiteral("Read-aloud engine"));
    std::vector<PickerEntry<ReadAloudEngineKind>> readEntries{PickerEntry<ReadAloudEngineKind>::absent(kUseGlobalDefault)};
    // One option per case of ReadAloudEngineKind.
    for (const auto& c : EnumCases<ReadAloudEngineKind>::cases)
        readEntries.push_back(PickerEntry<ReadAloudEngineKind>::option(std::string(readAloudEngineLabel(c.value)), c.value));
    bindPicker<ReadAloudEngineKind>(readAloud, readEntries, ruleField(preferences, id, &PerAppRule::readAloudEngine));
    box->addWidget(new LabeledRow(QStringLiteral("Read-aloud engine"), readAloud));

    auto* voiceBlock = new QWidget;
    auto* voiceColumn = stack(voiceBlock, 4);
    auto* voiceLine = new QHBoxLayout;
    auto* voiceLabel = new QLabel(QStringLiteral("Read-aloud voice"));
    voiceLabel->setFont(systemFont(TextStyle::callout));
    voice_ = new QLineEdit(q(rule.readAloudVoiceIdentifier.value_or("")));
    voice_->setObjectName("voice");
    voice_->setPlaceholderText(QStringLiteral("(engine default)"));
    voice_->setAccessibleName(QStringLiteral("Read-aloud voice"));
    voice_->setMaximumWidth(220);
    // textEdited fires only for user edits. It marks the row as typed and stores the normalized
    // voice, so update() does not overwrite it while the field has focus.
    QObject::connect(voice_, &QLineEdit::textEdited, this, [this](const QString& text) {
        typed_ = true;
        updateRule(preferences_, id_, [&](PerAppRule& r) { r.readAloudVoiceIdentifier = normalizedVoice(text.toStdString()); });
    });
    voiceLine->addWidget(voiceLabel);
    voiceLine->addWidget(voice_);
    voiceLine->addStretch(1);
    voiceColumn->addLayout(voiceLine);
    voiceColumn->addWidget(tabviews::caption(kVoiceCaption));
    box->addWidget(voiceBlock);

    auto* hintsBlock = new QWidget;
    auto* hintsColumn = stack(hintsBlock, 4);
    auto* hintsLabel = new QLabel(QStringLiteral("Extra recognition hints"));
    hintsLabel->setFont(systemFont(TextStyle::callout));
    hints_ = new QPlainTextEdit(q(hintsEditorText(rule.extraContextualPhrases)));
    hints_->setObjectName("hints");
    hints_->setAccessibleName(QStringLiteral("Extra recognition hints"));
    hints_->setFont(systemFont(TextStyle::callout));
    hints_->setMinimumHeight(60);
    hints_->setMaximumHeight(120);
    hints_->setTabChangesFocus(true);
    QObject::connect(hints_, &QPlainTextEdit::textChanged, this, [this] {
        // textChanged also fires for setPlainText in update(), and showing_ keeps that write from
        // being stored back into the rule.
        if (showing_) return;
        typed_ = true;
        updateRule(preferences_, id_,
                   [&](PerAppRule& r) { r.extraContextualPhrases = normalizedHints(hints_->toPlainText().toStdString()); });
    });
    hintsColumn->addWidget(hintsLabel);
    hintsColumn->addWidget(hints_);
    hintsColumn->addWidget(tabviews::caption(kHintsCaption));
    box->addWidget(hintsBlock);

    auto* footer = new QWidget;
    auto* footerLine = new QHBoxLayout(footer);
    footerLine->setContentsMargins(0, 0, 0, 0);
    auto* bundle = new QLabel(q(rule.bundleId));
    bundle->setObjectName("bundleId");
    bundle->setFont(systemFont(TextStyle::caption, std::nullopt, FontDesign::monospaced));
    bundle->setForegroundRole(QPalette::PlaceholderText);
    bundle->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* remove = new PushButton(QStringLiteral("Delete Rule"));
    remove->setObjectName("deleteRule");
    remove->setControlSize(ControlSize::small);
    remove->setDestructive(true);
    remove->setIcon(QIcon(IconRegistry::shared().templatePixmap("trash", {12, 12}, QColor(200, 60, 60))));
    // Deletes by id. The resulting store change makes showRules() remove this row.
    QObject::connect(remove, &QAbstractButton::clicked, this, [this] { deleteRule(preferences_, id_); });
    footerLine->addWidget(bundle);
    footerLine->addStretch(1);
    footerLine->addWidget(remove);
    box->addWidget(footer);

    column->addWidget(editors_);
    // Rows start collapsed; the disclosure button shows and hides the editors.
    editors_->setVisible(false);
    QObject::connect(disclosure_, &QAbstractButton::toggled, this, [this](bool on) { editors_->setVisible(on); });
}

bool PerAppRuleRow::isExpanded() const { return disclosure_->isChecked(); }
void PerAppRuleRow::setExpanded(bool expanded) { disclosure_->setChecked(expanded); }

void PerAppRuleRow::update(const PerAppRule& rule) {
    // Skips when the rule is unchanged and nothing was typed since the last update.
    if (rule == shown_ && !typed_) return;
    shown_ = rule;
    name_->setText(q(rule.appName));
    summary_->setText(q(overrideSummary(rule, ruleTones(preferences_))));
    // The field being typed into keeps what the user typed (Return and
    // trailing spaces included); the others show what is stored.
    showing_ = true;
    if (!voice_->hasFocus()) {
        const auto text = q(rule.readAloudVoiceIdentifier.value_or(""));
        if (voice_->text() != text) voice_->setText(text);
    }
    if (!hints_->hasFocus()) {
        const auto text = q(hintsEditorText(rule.extraContextualPhrases));
        if (hints_->toPlainText() != text) hints_->setPlainText(text);
    }
    showing_ = false;
    // Stays true while either field has focus. The next update, even with an equal rule, then runs
    // again and refreshes the field once it has lost focus.
    typed_ = voice_->hasFocus() || hints_->hasFocus();
}

}  // namespace parlowen
