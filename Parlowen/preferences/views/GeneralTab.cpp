/*
 * Builds the General preferences tab as a column of sections, with each control bound through
 * settingProperty to a PreferencesStore setting. The audio-device section rebuilds its picker
 * entries on a later event-loop pass whenever the device lists, the system defaults or the stored
 * choices change. The system-dictation section owns a DictationHygiene model and clears and
 * rebuilds its rows on every model change. The tab keeps its four gesture rows so that a gesture
 * changed in one row updates the list of other gestures held by each remaining row. Subscriptions
 * are kept in members of the widget that uses them.
 */
#include "Parlowen/preferences/views/GeneralTab.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

#include "Parlowen/dictation/views/GestureRow.h"
#include "Parlowen/preferences/views/TabWidgets.h"
#include "Parlowen/services/settings/PreferencesStore.h"
#include "Parlowen/services/views/LaunchAtLoginSection.h"
#include "Parlowen/services/settings/SettingProperty.h"
#include "platform/ui/Bindings.h"
#include "platform/ui/Buttons.h"
#include "platform/ui/Fonts.h"
#include "platform/ui/Forms.h"
#include "platform/ui/MarkdownLabel.h"
#include "platform/ui/MenuPicker.h"
#include "platform/ui/SymbolLabel.h"
#include "platform/updater/Updater.h"

namespace parlowen {

using namespace platform::ui;
using tabviews::q;

namespace {

// A toggle whose label is a title over a caption.
ToggleRow* captionedToggle(const char* name, std::string_view title, std::string_view text, Setting<bool>& setting) {
    // The subtitle gets the caption font so it reads as a smaller line under the title. The switch
    // is bound to the setting through settingProperty, and it takes the title as its accessible
    // name because the switch shows no text of its own.
    auto* row = new ToggleRow(q(title), q(text));
    // The object name is how the row is found later, for example "autoUpdate" or
    // "hideMenuBarIcon".
    row->setObjectName(name);
    row->subtitleLabel()->setFont(systemFont(TextStyle::caption));
    bindToggle(row->toggle(), settingProperty(setting));
    row->toggle()->setAccessibleName(q(title));
    return row;
}

}  // namespace

// ---- audio devices ----

class AudioDevicesSection : public Section {
public:
    AudioDevicesSection(PreferencesStore& preferences, AudioDeviceCatalog& catalog)
        : Section(QStringLiteral("Audio Devices")), preferences_(preferences), catalog_(catalog) {
        setObjectName("audioDevices");
        auto* mic = new MenuPicker;
        mic->setObjectName("microphone");
        mic->setAccessibleName(QStringLiteral("Microphone"));
        auto* speakers = new MenuPicker;
        speakers->setObjectName("speakers");
        speakers->setAccessibleName(QStringLiteral("Speakers"));
        // The returned bindings are kept so the refill below can swap the entries without binding
        // again. The first entries come from the current catalog and store values.
        micBinding_ = bindPicker<std::string>(mic, entries(AudioDeviceRole::microphone),
                                              settingProperty(preferences.preferredInputDeviceUID));
        speakerBinding_ = bindPicker<std::string>(speakers, entries(AudioDeviceRole::speakers),
                                                  settingProperty(preferences.preferredOutputDeviceUID));
        addRow(new LabeledRow(QStringLiteral("Microphone"), mic));
        addRow(new LabeledRow(QStringLiteral("Speakers"), speakers));
        std::string footer;
        // Joins the footer paragraphs with a blank line between them. The first piece gets no
        // separator because footer is still empty, so the parts "A" and "B" give "A\n\nB".
        for (auto p : kAudioDevicesFooter) footer += (footer.empty() ? "" : "\n\n") + std::string(p);
        setFooter(footer);
        // The entries follow the devices, the defaults and the stored choices
        // (the store hands the new value before it holds it: refill after).
        auto refill = [this] {
            micBinding_->setEntries(entries(AudioDeviceRole::microphone));
            speakerBinding_->setEntries(entries(AudioDeviceRole::speakers));
        };
        // A queued invokeMethod with this as context runs refill on a later pass of this widget's
        // event loop. If the section is deleted before then, Qt drops the call. Each change queues
        // its own refill.
        auto later = [this, refill] { QMetaObject::invokeMethod(this, refill, Qt::QueuedConnection); };
        // dropFirst skips each stream's first emission, because the pickers were already filled
        // from the current values above. All six sources feed the same queued refill.
        subscriptions_ += catalog.inputDevices.stream().dropFirst().subscribe([later](const auto&) { later(); });
        subscriptions_ += catalog.outputDevices.stream().dropFirst().subscribe([later](const auto&) { later(); });
        subscriptions_ += catalog.systemDefaultInputUID.stream().dropFirst().subscribe([later](const auto&) { later(); });
        subscriptions_ += catalog.systemDefaultOutputUID.stream().dropFirst().subscribe([later](const auto&) { later(); });
        subscriptions_ += preferences.preferredInputDeviceUID.stream().dropFirst().subscribe([later](const auto&) { later(); });
        subscriptions_ += preferences.preferredOutputDeviceUID.stream().dropFirst().subscribe([later](const auto&) { later(); });
    }

private:
    // The microphone role reads the input list, the default input UID and the preferred input UID;
    // any other role reads the output side. The name lookup reads catalog_ each time
    // audioDeviceEntries calls it.
    std::vector<PickerEntry<std::string>> entries(AudioDeviceRole role) const {
        const bool mic = role == AudioDeviceRole::microphone;
        return audioDeviceEntries(
            role, mic ? catalog_.inputDevices.get() : catalog_.outputDevices.get(),
            mic ? catalog_.systemDefaultInputUID.get() : catalog_.systemDefaultOutputUID.get(),
            [this](const std::string& uid) { return catalog_.deviceName(uid); },
            mic ? preferences_.preferredInputDeviceUID.get() : preferences_.preferredOutputDeviceUID.get());
    }

    PreferencesStore& preferences_;
    AudioDeviceCatalog& catalog_;
    // Set in the constructor before any subscription exists, so every queued refill finds them
    // set.
    PickerBinding<std::string>* micBinding_;
    PickerBinding<std::string>* speakerBinding_;
    platform::SubscriptionSet subscriptions_;
};

// ---- the system dictation shortcut ----

DictationHygieneSection::DictationHygieneSection(PreferencesStore& preferences, platform::ForeignPreferences& foreign,
                                                 platform::Workspace& workspace, platform::Executor& main,
                                                 QWidget* parent)
    : QWidget(parent) {
    setObjectName("hygiene");
    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(0, 0, 0, 0);
    auto* section = new Section(QStringLiteral("System Dictation"));
    section->setObjectName("hygieneSection");
    section->setFooter(kHygieneFooter);
    // rows_ is the only part of the section that show() empties and refills. The QVBoxLayout built
    // with rows_ as parent installs itself as rows_'s layout, which show() reads back.
    rows_ = new QWidget;
    rows_->setObjectName("rows");
    new QVBoxLayout(rows_);
    rows_->layout()->setContentsMargins(0, 0, 0, 0);
    section->addRow(rows_);
    box->addWidget(section);
    // The model is made after rows_ exists because its change handler calls show(), which writes
    // into rows_.
    model_ = std::make_unique<DictationHygiene>(preferences, foreign, workspace, main);
    // Every model change rebuilds the rows; the direct show() call that follows draws the current
    // state once.
    subscription_ = model_->changes().subscribe([this](int) { show(); });
    show();
}

DictationHygieneSection::~DictationHygieneSection() = default;

void DictationHygieneSection::show() {
    // The cast holds because the constructor gave rows_ a QVBoxLayout.
    auto* box = static_cast<QVBoxLayout*>(rows_->layout());
    // takeAt(0) returns null once the layout is empty, which ends the loop. The caller owns each
    // taken item, so it is deleted here. Widgets go through deleteLater, so a button whose click
    // led to this rebuild is not destroyed while its signal is still being delivered.
    while (auto* item = box->takeAt(0)) {
        if (auto* w = item->widget()) w->deleteLater();
        delete item;
    }
    const auto status = hygieneStatus(model_->state());
    // While the state is being read, only a busy indicator is shown. In Qt a range of 0 to 0 makes
    // the bar indeterminate.
    if (status.kind == HygieneStatus::Kind::reading) {
        auto* progress = new QProgressBar;
        progress->setObjectName("progress");
        progress->setRange(0, 0);
        progress->setMaximumWidth(60);
        box->addWidget(progress);
        return;
    }
    auto* row = new QWidget;
    row->setObjectName("status");
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(8);
    // Green is kept for every kind but bound. A bound shortcut is red when it collides and orange
    // otherwise.
    SymbolLabel::Tint tint = [](const Palette& p) { return systemColors(p).green; };
    if (status.kind == HygieneStatus::Kind::bound)
        tint = status.colliding ? SymbolLabel::Tint([](const Palette& p) { return systemColors(p).red; })
                                : SymbolLabel::Tint([](const Palette& p) { return systemColors(p).orange; });
    auto* symbol = new SymbolLabel(status.symbol, 16, tint);
    symbol->setObjectName("symbol");
    line->addWidget(symbolColumn(symbol, 18));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* title = new QLabel(q(status.title));
    title->setObjectName("title");
    title->setFont(systemFont(TextStyle::callout));
    texts->addWidget(title);
    QLabel* detail;
    // A colliding status gets red caption text that wraps, whatever its kind. Otherwise the detail
    // uses the tab's plain caption style.
    if (status.colliding) {
        detail = new ThemedLabel(q(status.detail), [](const Palette& p) { return systemColors(p).red; });
        detail->setFont(systemFont(TextStyle::caption));
        detail->setWordWrap(true);
    } else {
        detail = tabviews::caption(status.detail);
    }
    detail->setObjectName("detail");
    texts->addWidget(detail);
    line->addLayout(texts, 1);
    box->addWidget(row);
    // The action buttons and any disable error appear only for a bound shortcut.
    if (status.kind != HygieneStatus::Kind::bound) return;

    auto* actions = new QWidget;
    actions->setObjectName("actions");
    auto* buttons = new QHBoxLayout(actions);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(8);
    auto* disable = new PushButton(QStringLiteral("Disable dictation shortcut"));
    disable->setObjectName("disable");
    QObject::connect(disable, &QAbstractButton::clicked, this, [this] { model_->disableShortcut(); });
    auto* open = new PushButton(QStringLiteral("Open Keyboard Settings…"));
    open->setObjectName("openSettings");
    QObject::connect(open, &QAbstractButton::clicked, this, [this] { model_->openKeyboardSettings(); });
    auto* refresh = new PushButton(QStringLiteral("Refresh"));
    refresh->setObjectName("refresh");
    refresh->setControlSize(ControlSize::small);
    refresh->setToolTip(q(kHygieneRefreshHelp));
    QObject::connect(refresh, &QAbstractButton::clicked, this, [this] { model_->refresh(); });
    buttons->addWidget(disable);
    buttons->addWidget(open);
    buttons->addStretch(1);
    buttons->addWidget(refresh);
    box->addWidget(actions);
    // A failed disable leaves its message in the model, shown in red under the buttons until a
    // rebuild finds disableError empty.
    if (auto error = model_->disableError()) {
        auto* text = new ThemedLabel(q("Couldn't disable: " + *error), [](const Palette& p) { return systemColors(p).red; });
        text->setObjectName("disableError");
        text->setFont(systemFont(TextStyle::caption));
        box->addWidget(text);
    }
}

// ---- the tab ----

GeneralTab::GeneralTab(Dependencies d, QWidget* parent) : QWidget(parent) {
    setObjectName("generalTab");
    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(24, 24, 24, 24);
    box->setSpacing(20);

    // Launch at login comes first, matching the child order listed for the tab.
    box->addWidget(new LaunchAtLoginSection(d.loginItems, d.workspace, d.autostartFolder));

    auto* shortcuts = new Section(QStringLiteral("Shortcuts"));
    shortcuts->setObjectName("shortcuts");
    shortcuts->setFooter(kShortcutsFooter);
    // These names pair by index with the rows generalGestureRows returns, and rows_ has a slot for
    // each of the four.
    static constexpr const char* names[] = {"dictationRow", "readAloudRow", "summarizeRow", "notepadRow"};
    const auto& specs = generalGestureRows();
    for (std::size_t i = 0; i < specs.size(); ++i) {
        const auto& spec = specs[i];
        // Each row edits its own gesture through the pointer-to-member spec.gesture. It gets the
        // current values of the other gestures, read at this point.
        auto* row = new GestureRow(std::string(spec.symbol), q(spec.title), q(spec.subtitle),
                                   settingProperty(d.preferences.*spec.gesture), otherGestures(spec, d.preferences),
                                   d.hotkey);
        row->setObjectName(names[i]);
        rows_[i] = row;
        shortcuts->addRow(row);
    }
    // A gesture changed anywhere is at once taken for the other rows.
    for (std::size_t changed = 0; changed < specs.size(); ++changed) {
        // The lambda binds preferences to the store that d.preferences refers to, not to d itself,
        // so it stays valid after the constructor returns and d is gone.
        subscriptions_ += (d.preferences.*specs[changed].gesture)
                              .stream()
                              .dropFirst()
                              .subscribe([this, changed, &preferences = d.preferences](const Gesture& value) {
                                  const auto& all = generalGestureRows();
                                  for (std::size_t i = 0; i < all.size(); ++i) {
                                      if (i == changed) continue;
                                      // The other gestures are read from the store again, and the
                                      // slot that names the changed gesture is then overwritten
                                      // with the emitted value. For example, when row 0 changes, a
                                      // row whose others are {g0, g1, g3} gets its first slot
                                      // replaced by the new g0. The three slots are the three rows
                                      // other than itself.
                                      auto others = otherGestures(all[i], preferences);
                                      for (std::size_t k = 0; k < 3; ++k)
                                          if (all[i].others[k] == all[changed].gesture) others[k] = value;
                                      // Both the recording field and the manual entry get the same
                                      // list so that the two paths agree.
                                      rows_[i]->field()->model().otherGestures = others;
                                      rows_[i]->manualEntry()->model().otherGestures = others;
                                  }
                              });
    }
    box->addWidget(shortcuts);

    auto* live = new Section(QStringLiteral("Live Feedback"));
    live->setObjectName("liveFeedback");
    auto* picker = new MenuPicker;
    picker->setObjectName("liveFeedbackPicker");
    picker->setAccessibleName(QStringLiteral("Live feedback"));
    bindPicker<LiveDisplayMode>(picker,
                                {PickerEntry<LiveDisplayMode>::option(std::string(liveFeedbackLabel(LiveDisplayMode::off)),
                                                                      LiveDisplayMode::off),
                                 PickerEntry<LiveDisplayMode>::option(std::string(liveFeedbackLabel(LiveDisplayMode::hud)),
                                                                      LiveDisplayMode::hud)},
                                settingProperty(d.preferences.liveDisplayMode));
    live->addRow(new LabeledRow(QStringLiteral("Live feedback"), picker));
    // There is no dropFirst here, so the first emission sets the footer for the current mode and
    // later ones keep it in step.
    subscriptions_ += d.preferences.liveDisplayMode.stream().subscribe(
        [live](const LiveDisplayMode& mode) { live->setFooter(liveFeedbackFooter(mode)); });
    box->addWidget(live);

    box->addWidget(new AudioDevicesSection(d.preferences, d.catalog));
    box->addWidget(new DictationHygieneSection(d.preferences, d.foreign, d.workspace, d.main));

    auto* updates = new Section(QStringLiteral("Updates"));
    updates->setObjectName("updates");
    // A package-managed install gets an explanatory caption and no toggle.
    if (d.updatesThroughPackageManager) {
        // Nothing here can download or install a version: a switch would do nothing.
        auto* text = tabviews::caption(std::string(platform::PackageManagedUpdater::kPackageManagerMessage) +
                                       " New versions arrive with your system's other updates.",
                                       false);
        text->setObjectName("packageManagerUpdates");
        updates->addRow(text);
    } else {
        updates->setFooter(
            "Turn this off if you'd rather click “Check for Updates…” yourself. We still scan daily either way.");
        // The toggle writes autoUpdateEnabled; this branch runs only when updates do not come
        // through the package manager.
        updates->addRow(captionedToggle("autoUpdate", "Install updates automatically",
                                        "New versions download in the background and install the next time you quit "
                                        "and reopen Parlowen. The orange dot on the tray icon appears when an update "
                                        "is ready.",
                                        d.preferences.autoUpdateEnabled));
    }
    box->addWidget(updates);

    auto* menuBar = new Section(QStringLiteral("System Tray"));
    menuBar->setObjectName("menuBar");
    menuBar->setFooter(
        "Heads-up: hiding the icon also hides the “Your week with Quon” weekly report shortcut. The report is still "
        "there when you re-launch the app — and a notifications-based way to surface streaks and milestones is on the "
        "way.");
    // This toggle writes hideMenuBarIcon; the footer above explains what hiding the icon also
    // hides.
    menuBar->addRow(captionedToggle("hideMenuBarIcon", "Hide tray icon",
                                    "Quon stays running and your hotkeys keep working. To re-open Preferences, launch "
                                    "Parlowen again from your desktop's application menu.",
                                    d.preferences.hideMenuBarIcon));
    box->addWidget(menuBar);
    // The trailing stretch keeps the sections packed at the top when the tab is taller than its
    // content.
    box->addStretch(1);
}

GeneralTab::~GeneralTab() = default;

}  // namespace parlowen
