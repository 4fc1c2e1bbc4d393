/*
 * Builds the application's object graph and hands out its parts on request. AppComposition owns
 * one Parts object, which holds every long-lived service and also serves as the
 * AppComponentFactory the coordinator calls for dictation, Notepad, read-aloud, Listen Later,
 * onboarding and preferences components. The constructor registers preference pages;
 * createSettings must run before startCrashReporter and makeCoordinator, which dereference the
 * defaults and preferences it makes, and makeCoordinator fills in the audio, desktop, keychain,
 * queue and other members that later factory calls dereference. Many services are built lazily by
 * accessors that test a null pointer first, and finishRenders runs the Qt event loop at shutdown
 * until renders end or a deadline passes.
 */
#include "Parlowen/shell/AppComposition.h"

#include <algorithm>

#include <QApplication>
#include <QEventLoop>
#include <QGuiApplication>
#include <QTimer>
#include <QWidget>

#include "Parlowen/brand/AppearanceTab.h"
#include "Parlowen/brand/QuonReportWindow.h"
#include "Parlowen/brand/UsageLog.h"
#include "Parlowen/onboarding/views/OnboardingWindow.h"
#include "Parlowen/dictation/DictationHistory.h"
#include "Parlowen/brand/EngagementChipView.h"
#include "Parlowen/dictation/views/QuickAddHintPanelController.h"
#include "Parlowen/shell/SoftwareUpdate.h"
#include "Parlowen/services/views/NoSelectionToast.h"
#include "Parlowen/services/look/ThemePalette.h"
#include "platform/languagemodel/LanguageModel.h"
#include "platform/statusitem/QtStatusItem.h"
#include "platform/statusitem/StatusIconArt.h"
#include "platform/ui/ThemeScope.h"
#include "Parlowen/services/audio/AudioCapture.h"
#include "Parlowen/dictation/OnDeviceSpeechModel.h"
#include "Parlowen/dictation/ParakeetSpeechRecognizer.h"
#include "Parlowen/dictation/SystemSpeechRecognizer.h"
#include "Parlowen/services/audio/AudioDeviceCatalog.h"
#include "Parlowen/dictation/DictationCoordinator.h"
#include "Parlowen/dictation/DictationEngines.h"
#include "Parlowen/dictation/HotkeyManager.h"
#include "Parlowen/dictation/LivePartialHUD.h"
#include "Parlowen/services/selection/SelectionCapture.h"
#include "Parlowen/dictation/TextInserter.h"
#include "Parlowen/dictation/views/LivePartialHUDPanel.h"
#include "Parlowen/listenlater/queue/QueueService.h"
#include "Parlowen/listenlater/queue/ShareService.h"
#include "Parlowen/listenlater/render/DispatchingListenLaterRenderer.h"
#include "Parlowen/listenlater/render/cleaner/ArticleCleaner.h"
#include "Parlowen/listenlater/render/subscriptions/SubscriptionsTab.h"
#include "Parlowen/listenlater/intake/ListenLaterIntake.h"
#include "Parlowen/listenlater/intake/views/ShareUploadProgressView.h"
#include "platform/webview/OnDemandWebProfile.h"
#include "platform/webview/QtWebProfile.h"
#include "Parlowen/listenlater/queue/RenderProgressStore.h"
#include "Parlowen/listenlater/queue/sync/QueueCloudKitBridge.h"
#include "Parlowen/listenlater/queue/sync/QueueDedupIndex.h"
#include "Parlowen/podcast/PodcastRenderStore.h"
#include "Parlowen/listenlater/render/GeminiPodcastRenderer.h"
#include "Parlowen/listenlater/render/player/MacQueuePlayer.h"
#include "Parlowen/listenlater/window/ListenLaterPodcasts.h"
#include "Parlowen/listenlater/window/views/ListenLaterWindowController.h"
#include "Parlowen/services/MacUserNotifier.h"
#include "platform/audio/OutputAudioFilePlayer.h"
#include "platform/notifications/NotificationCenter.h"
#include "Parlowen/notepad/ModelChoice.h"
#include "Parlowen/notepad/NotepadCoordinator.h"
#include "Parlowen/notepad/NotesExporter.h"
#include "Parlowen/notepad/views/NotepadHUDController.h"
#include "platform/notes/NotesScripting.h"
#include "Parlowen/readaloud/ReadAloudCoordinator.h"
#include "Parlowen/readaloud/ReadAloudCostGuard.h"
#include "Parlowen/kokoro/KokoroAneVoice.h"
#include "Parlowen/kokoro/KokoroEspeakPhonemes.h"
#include "Parlowen/kokoro/KokoroPublishedVoiceModels.h"
#include "Auralith/foundation/PublishedModelPins.h"
#include "Parlowen/kokoro/KokoroEngine.h"
#include "Parlowen/kokoro/KokoroListenLaterRenderer.h"
#include "Parlowen/kokoro/KokoroPodcastRenderer.h"
#include "Parlowen/kokoro/KokoroPhonemizer.h"
#include "Parlowen/readaloud/CMUDictionary.h"
#include "Parlowen/readaloud/ReadAloudEngines.h"
#include "Parlowen/readaloud/views/ReadAloudHUDWindow.h"
#include "Parlowen/preferences/views/PermissionPreScreen.h"
#include "Parlowen/preferences/views/PreferencesWindow.h"
#include "Parlowen/preferences/views/AIRefinementTab.h"
#include "Parlowen/preferences/views/AboutTabView.h"
#include "Parlowen/preferences/views/PrivacyTabView.h"
#include "Parlowen/preferences/views/ReadAloudTab.h"
#include "Parlowen/readaloud/PronunciationOverrideStore.h"
#include "platform/ui/AllDesktops.h"
#include "platform/ui/BecameActive.h"
#include "Parlowen/preferences/views/StandardTabs.h"
#include "Parlowen/dictation/GroqTranscriptionEngine.h"
#include "platform/defaults/ForeignPreferences.h"
#include "platform/loginitems/LoginItemService.h"
#include "Parlowen/services/StoredData.h"
#include "platform/workspace/DesktopEntries.h"
#include "platform/workspace/QtApplicationPicker.h"
#include "Parlowen/shell/AppCoordinator.h"
#include "Parlowen/services/BundleInfo.h"
#include "Parlowen/services/KeychainStore.h"
#include "Parlowen/services/LookoutClient.h"
#include "Parlowen/shell/MemoryMonitor.h"
#include "Parlowen/services/PasteboardArbiter.h"
#include "Parlowen/services/PermissionsManager.h"
#include "Parlowen/shell/SoftwareUpdate.h"
#include "Parlowen/services/settings/PreferencesStore.h"
#include "Parlowen/services/settings/SystemNames.h"
#include "platform/accessibility/AccessibilityPermissionSource.h"
#include "platform/accessibility/AtspiAccessibility.h"
#include "platform/accessibility/OwnWindowsAccessibility.h"
#include "platform/audio/PulseAudio.h"
#include "platform/clouddb/SqliteCloudDatabase.h"
#include "platform/crashreporter/CrashReporter.h"
#include "platform/defaults/JsonFileUserDefaults.h"
#include "platform/desktop/Desktop.h"
#include "platform/http/CurlHttpClient.h"
#include "platform/keychain/SecretStore.h"
#include "platform/keyevents/KeyEventSource.h"
#include "platform/keystrokes/KeystrokePoster.h"
#include "platform/languagemodel/LanguageModel.h"
#include "platform/memory/ResidentMemory.h"
#include "platform/pasteboard/Pasteboard.h"
#include "platform/pasteboard/PrimarySelection.h"
#include "platform/runtime/Strand.h"
#include "platform/runtime/WorkerPool.h"
#include "platform/speech/PocketSphinxRecognizer.h"
#include "platform/speech/SpeechPermissionSource.h"
#include "platform/runtime/Resources.h"
#include "platform/speechsynth/EspeakSpeechSynthesizer.h"
#include "platform/text/Format.h"
#include "platform/text/LexicalTagger.h"
#include "platform/ui/LinuxAnnouncer.h"
#include "platform/ui/QtAlertPresenter.h"
#include "platform/ui/ReduceMotion.h"
#include "platform/updater/Updater.h"
#include "platform/values/Date.h"
#include "platform/values/XdgDirs.h"

namespace parlowen {

namespace {

// The quick-add panel, in the selected theme's palette whenever it changes.
class QuickAddPanelAdapter final : public QuickAddPanel {
public:
    // The controller is built in the initialiser list, before the body subscribes, so the theme
    // callback always has a panel to restyle.
    QuickAddPanelAdapter(PreferencesStore& preferences, std::function<std::vector<std::string>()> words,
                         platform::Executor& main)
        : controller_(preferences, std::move(words), main) {
        // The stream hands over the new theme before the setting holds it.
        theme_ = preferences.selectedTheme.stream().subscribe([this](const Theme& theme) {
            platform::ui::ThemeScope::apply(controller_.panel(), palette(theme));
        });
    }
    // Showing is left wholly to the hint panel controller; the adapter adds only the theme
    // subscription.
    void show() override { controller_.show(); }

private:
    // Declared before theme_, so it is destroyed after the subscription and the theme callback
    // never sees a destroyed controller.
    QuickAddHintPanelController controller_;
    platform::Subscription theme_;
};

// Raises the application's window the user is most likely to want: the
// active one, else the newest visible one.
void activateApplicationWindows() {
    // The window that already has focus is preferred; the search below runs only when the
    // application has no active window.
    QWidget* target = QApplication::activeWindow();
    if (!target) {
        // Walks the top-level widgets from the end of the list; the loop condition stops at the
        // first visible window that is not a tooltip, so later-listed windows win over earlier
        // ones.
        const auto windows = QApplication::topLevelWidgets();
        for (auto it = windows.rbegin(); it != windows.rend() && !target; ++it)
            if ((*it)->isVisible() && (*it)->isWindow() && !(*it)->windowFlags().testFlag(Qt::ToolTip)) target = *it;
    }
    // With no active and no visible window there is nothing to bring forward, so the call does
    // nothing.
    if (!target) return;
    // Raising changes the stacking order and activateWindow then asks for keyboard focus; both are
    // needed for the window to come to the front and take input.
    target->raise();
    target->activateWindow();
}

// The Listen Later iCloud bridge with the push-hash index it keeps.
class CloudBridgeAdapter final : public CloudBridge {
public:
    // The index is moved into index_ before bridge_ is built, matching the declaration order, so
    // the reference handed to make points at a live index.
    CloudBridgeAdapter(platform::Executor& main, std::unique_ptr<QueueDedupIndex> index,
                       std::function<std::unique_ptr<QueueCloudKitBridge>(QueueDedupIndex&)> make)
        : main_(main), index_(std::move(index)), bridge_(make(*index_)) {}
    // Starting is left to the bridge; the adapter adds only ownership of the index.
    void start() override { bridge_->start(); }
    // What the share extension saved since the last look.
    void refreshPendingItems() override { platform::spawn(main_, bridge_->refreshPendingItems()); }

private:
    platform::Executor& main_;
    // Being declared before bridge_, it is destroyed after the bridge, which holds a reference to
    // it.
    std::unique_ptr<QueueDedupIndex> index_;  // outlives the bridge that uses it
    // Built by the factory passed to the constructor, which gets the index above by reference.
    std::unique_ptr<QueueCloudKitBridge> bridge_;
};

// The Listen Later window with the podcast requests its confirmations start.
class ListenLaterWindowAdapter final : public ListenLaterWindow {
public:
    // requests_ is initialised before the controller because it is declared first; the lambda
    // below captures this, and the controller, declared after requests_, is destroyed before it,
    // so the hook never reaches a destroyed request object.
    ListenLaterWindowAdapter(ListenLaterPodcastRequests::Dependencies requests,
                             ListenLaterWindowController::Dependencies window)
        : requests_(std::move(requests)) {
        // Whatever requestPodcast the caller passed is replaced, so every podcast request from the
        // window goes through requests_.
        window.content.requestPodcast = [this](const platform::Uuid& id) { requests_.requestPodcast(id); };
        // Made only after the hook is set, so the controller receives the dependencies with
        // requestPodcast already filled.
        controller_ = std::make_unique<ListenLaterWindowController>(std::move(window));
    }
    // Showing is left to the window controller.
    void show() override { controller_->show(); }

private:
    ListenLaterPodcastRequests requests_;
    std::unique_ptr<ListenLaterWindowController> controller_;
};

}  // namespace

// Holds every service with its lifetime and answers the factory calls; members are plain
// unique_ptrs or raw pointers that stay null until createSettings, startCrashReporter,
// makeCoordinator or a lazy accessor fills them, so each factory method relies on the earlier
// calls having run.
struct AppComposition::Parts : AppComponentFactory {
    Parts(platform::Environment env, platform::Executor& main, platform::ui::AlertPresenter& alerts, Options options)
        : env(std::move(env)), main(main), alerts(alerts), options(std::move(options)), dirs(this->env) {}

    // Every reference here is a dereferenced member pointer, so this may only be called after
    // makeCoordinator has built permissions, audio, inserter, engines, keychain, accessibility and
    // workspace.
    std::unique_ptr<DictationMode> makeDictation() override {
        auto coordinator = std::make_unique<DictationCoordinator>(DictationCoordinator::Dependencies{
            .permissions = *permissions, .preferences = *preferences, .hud = *hud, .audio = *audio,
            .inserter = *inserter, .engines = *engines, .keychain = *keychain, .accessibility = *accessibility,
            .workspace = *workspace, .main = main,
            .locale = platform::PocketSphinxModel::defaultLocaleIdentifier(env),
            .presentPermissionPreScreen = [this](PermissionKind kind) { permissionPreScreen().present(kind); }});
        return coordinator;
    }
    // The system recogniser for a locale: the on-device model's once the user
    // has it (for the desktop's language), else PocketSphinx; only PocketSphinx
    // when a test grammar narrows it.
    std::function<std::shared_ptr<platform::SpeechRecognizer>(const std::optional<std::string>&)> speechRecognizers() {
        // The test grammar is copied into the lambda when speechRecognizers() is called, so a
        // later change to options does not affect recognisers already handed out.
        return [this, grammar = options.recognizerGrammar](
                   const std::optional<std::string>& locale) -> std::shared_ptr<platform::SpeechRecognizer> {
            // With no locale given, "en-US" is used, so a call with std::nullopt behaves like one
            // asking for American English.
            const std::string identifier = locale.value_or("en-US");
            std::shared_ptr<platform::SpeechRecognizer> desktop;
            // A PocketSphinx recogniser is made only when a model exists for the locale; otherwise
            // desktop stays null and may be returned as such.
            if (auto model = platform::PocketSphinxModel::forLocale(identifier)) {
                // A test grammar replaces the model's grammar before the recogniser is built from
                // it.
                if (grammar) model->grammar = *grammar;
                desktop = std::make_shared<platform::PocketSphinxRecognizer>(
                    *model, platform::PocketSphinxRecognizer::Options{}, main);
            }
            // Looking up the on-device model also builds it on the first call, along with its
            // subscriptions.
            auto* onDevice = onDeviceSpeechModel();
            // Three cases return the desktop recogniser alone: a test grammar is set, no on-device
            // model exists for the desktop's language, or the requested locale maps to a different
            // model id than the one the desktop's language selected, for example a second language
            // the user dictates in.
            if (grammar || !onDevice || OnDeviceSpeechModel::modelIdFor(identifier) != onDeviceSpeechId)
                return desktop;
            // Called before the wrapper is built so that parakeet is non-null when the weak_ptr
            // below is taken from it; an empty weak_ptr would make the wrapper always fall back.
            onDeviceRecognizer(*onDevice, identifier);
            // The wrapper holds the desktop recogniser together with a provider it asks for the
            // on-device recogniser.
            return std::make_shared<SystemSpeechRecognizer>(
                identifier, std::move(desktop),
                [onDevice, weak = std::weak_ptr(parakeet)]() -> std::shared_ptr<platform::SpeechRecognizer> {
                    auto recognizer = weak.lock();
                    // A model that would not load leaves dictation to the desktop's recogniser.
                    if (!recognizer || !onDevice->isReady() || recognizer->knownToLoad() == false) return nullptr;
                    return recognizer;
                });
        };
    }
    // The on-device model's recogniser, made on first use (one for every engine).
    ParakeetSpeechRecognizer& onDeviceRecognizer(OnDeviceSpeechModel& onDevice, const std::string& identifier) {
        // Made once and shared by every engine; the identifier of the first call is the one kept,
        // later calls with another identifier get the same recogniser.
        if (!parakeet)
            parakeet = std::make_shared<ParakeetSpeechRecognizer>(identifier, [&onDevice] { return onDevice.load(); });
        return *parakeet;
    }
    // The recogniser dictation uses now, by the rule of speechRecognizers().
    // Files found not to load say so before the recogniser has taken the answer in.
    RecognizerInUse recognizerInUse() {
        // With a test grammar the on-device model is ignored, so the result is always the empty
        // RecognizerInUse.
        auto* onDevice = options.recognizerGrammar ? nullptr : onDeviceSpeechModel();
        // Any of these gives the empty result: no model, files not ready, a load recorded as
        // failed, or the model's own state already at cannotLoad, which covers a failure the
        // recogniser has not yet recorded.
        if (!onDevice || !onDevice->isReady() || (parakeet && parakeet->knownToLoad() == false) ||
            onDevice->state().get().phase == OnDeviceSpeechModel::Phase::cannotLoad)
            return {};
        // Only a ready model with no known load failure is reported, by its display name and as a
        // downloaded model.
        return {.name = onDevice->model().displayName, .downloadedModel = true};
    }
    // The published model for the desktop's language, created on first use;
    // none where no model knows the language.
    OnDeviceSpeechModel* onDeviceSpeechModel() {
        // onDeviceSpeechLooked keeps a negative answer too, so a desktop language without a
        // catalogue row is looked up once and every later call returns null at once.
        if (onDeviceSpeech || onDeviceSpeechLooked) return onDeviceSpeech.get();
        onDeviceSpeechLooked = true;
        // The model id comes from the desktop's locale; a locale no model knows gives no id, and
        // then no catalogue row is asked for.
        auto id = OnDeviceSpeechModel::modelIdFor(platform::PocketSphinxModel::defaultLocaleIdentifier(env));
        auto row = id ? auralith::publishedModelForDownload(env, *id) : std::nullopt;
        if (!row) return nullptr;
        onDeviceSpeechId = *id;  // a pinned row's own id names its folder, not the model
        // Dereferences http, so the first call must come after makeCoordinator has made it;
        // registerStandardPreferencesTabs, called from makeCoordinator, is the first caller here
        // and runs after that point.
        speechModels = std::make_unique<auralith::PublishedModelService>(*http, background, env);
        onDeviceSpeech = std::make_unique<OnDeviceSpeechModel>(
            *speechModels, std::move(*row), main, background,
            [this](const std::string& title, const std::string& body) {
                // A model that cannot load is reported as a desktop notification under its own
                // identifier.
                notify("on-device-speech-model-cannot-load", title, body);
            });
        // New files (or none), and a new choice of dictation engine: files
        // that would not load are tried again by the next recognition.
        using Phase = OnDeviceSpeechModel::Phase;
        // Kept in onDeviceSpeechRetries so the subscription lasts as long as Parts.
        onDeviceSpeechRetries += onDeviceSpeech->state().stream().subscribe(
            [this, previous = Phase::notDownloaded](const OnDeviceSpeechModel::State& s) mutable {
                // Downloaded means new files and notDownloaded means none, and in both cases an
                // earlier failed load no longer applies.
                if (parakeet && (s.phase == Phase::downloaded || s.phase == Phase::notDownloaded))
                    parakeet->forgetFailedLoad();
                // Files that just arrived are loaded at once, as dictation
                // would load them: the row tells what they are worth now, not
                // after the next dictation, and one that loads is ready for it.
                if (previous == Phase::downloading && s.phase == Phase::downloaded && !options.recognizerGrammar)
                    onDeviceRecognizer(*onDeviceSpeech,
                                       platform::PocketSphinxModel::defaultLocaleIdentifier(env))
                        .prepareModel();
                // Updated after both checks, so each check compares against the phase before this
                // one.
                previous = s.phase;
            });
        // dropFirst skips the value delivered on subscription, so only a later change of dictation
        // engine clears a recorded failure.
        onDeviceSpeechRetries += preferences->dictationEngineMode.stream().dropFirst().subscribe(
            [this](const DictationEngineMode&) {
                if (parakeet) parakeet->forgetFailedLoad();
            });
        return onDeviceSpeech.get();
    }
    // The language model is made with the coordinator, which warms it up at launch.
    RefinementServices refinementServices() {
        // Built afresh on each call; it dereferences languageModel, which makeCoordinator makes,
        // so callers must come after that.
        RefinementServices services{*languageModel, *keychain, *http};
        // PARLOWEN_ANTHROPIC_BASE_URL, when set, replaces the default base URL of the refinement
        // service.
        if (auto url = env.get("PARLOWEN_ANTHROPIC_BASE_URL")) services.anthropicBaseUrl = *url;
        return services;
    }
    platform::NotesScripting& notesScripting() {
        // Made on first use and kept; prelaunchNotes and the Notepad exporter share this one
        // instance.
        if (!notes) notes = std::make_unique<platform::DocumentsNotesScripting>(env);
        return *notes;
    }
    // The Notepad records with its own capture and always with the system
    // recogniser; rewrites and the pause polish go through the clients the
    // clean-up model setting chooses.
    std::unique_ptr<NotepadMode> makeNotepad() override {
        // The exporter formats with the underscored desktop locale and the system time zone.
        auto exporter = std::make_unique<NotesExporter>(NotesExporter::Dependencies{
            .scripting = notesScripting(), .defaults = *defaults, .main = main, .worker = background, .clock = clock,
            .locale = reportLocale(), .timeZone = platform::text::TimeZone::system(env)});
        // The audio capture is a new one, so Notepad recording does not share the capture
        // dictation uses.
        return std::make_unique<NotepadCoordinator>(NotepadCoordinator::Dependencies{
            .preferences = *preferences, .permissions = *permissions, .workspace = *workspace,
            .pasteboard = *pasteboard, .refinement = refinementServices(),
            .audio = newAudioCapture(),
            .notesExporter = std::move(exporter),
            .makeEngine = NotepadCoordinator::systemRecognizerEngines(
                platform::PocketSphinxModel::defaultLocaleIdentifier(env), speechRecognizers(), background),
            .main = main});
    }
    std::unique_ptr<NotepadWindow> makeNotepadWindow(NotepadMode& notepad) override {
        // Only a NotepadCoordinator gets a window; any other NotepadMode yields nullptr.
        auto* coordinator = dynamic_cast<NotepadCoordinator*>(&notepad);
        if (!coordinator) return nullptr;
        return std::make_unique<NotepadHUDController>(
            *coordinator, *preferences,
            NotepadContent::Services{
                .audioCatalog = *catalog, .reduceMotion = motion, .announcer = *announcer, .alerts = alerts,
                .defaults = *defaults, .main = main,
                .isOnDeviceModelAvailable = [model = languageModel.get()] { return isOnDeviceModelAvailable(*model); }});
    }
    // "en_US" from the desktop's "en-US".
    static std::string underscored(std::string locale) {
        std::replace(locale.begin(), locale.end(), '-', '_');
        return locale;
    }
    // The report locale is the desktop's, underscored, for example "de_DE" from "de-DE".
    std::string reportLocale() const { return underscored(platform::PocketSphinxModel::defaultLocaleIdentifier(env)); }
    std::unique_ptr<ReadAloudHUD> makeReadAloudHUD(ReadAloudHUD::Actions actions) override {
        // The view is given its parent, so Qt's parent ownership deletes it with the panel.
        auto chipView = [](const EngagementChip& chip, QColor accent, std::function<void()> onTap,
                           QWidget* parent) -> QWidget* {
            return new EngagementChipView(chip, accent, std::move(onTap), parent);
        };
        ReadAloudHUDContent::Dependencies deps{
            .pasteboard = *pasteboard, .main = main, .alerts = alerts, .chipView = chipView, .shiftHeld = {}};
        return std::make_unique<ReadAloudHUD>(std::move(actions), *preferences, main, *announcer,
                                              qtReadAloudHUDPanel(deps));
    }
    std::unique_ptr<QuickAddPanel> makeQuickAddHintPanel(std::function<std::vector<std::string>()> words) override {
        return std::make_unique<QuickAddPanelAdapter>(*preferences, std::move(words), main);
    }
    std::unique_ptr<ListenLaterWindow> makeListenLaterWindow() override {
        // Called for its side effect: notifier must be non-null before the dependencies below
        // dereference it.
        sharedNotifier();
        // The engine kind picks the renderer: kokoro gets a Kokoro renderer at the default speech
        // rate, every other kind gets the GeminiPodcastRenderer.
        auto makeRenderer = [this](PodcastEngineKind engine) -> std::unique_ptr<PodcastRenderer> {
            // A new renderer, and so a new voice model, for every podcast.
            if (engine == PodcastEngineKind::kokoro)
                return std::make_unique<KokoroPodcastRenderer>(platform::kSpeechDefaultRate, kokoroRenderServices());
            return std::make_unique<GeminiPodcastRenderer>(
                GeminiPodcastRenderer::keychainKeyProvider(*keychain),
                GeminiPodcastRenderer::Dependencies{
                    .main = main, .worker = background, .progress = *renderProgress, .cache = cache, .http = *http,
                    .baseURL = env.value("PARLOWEN_GEMINI_BASE_URL", GeminiPodcastRenderer::kDefaultBaseURL)});
        };
        // Script clients follow the clean-up model passed in, with refinement services built for
        // each client.
        auto makeScriptClient = [this](CleanUpModel model) { return makeClient(model, refinementServices()); };
        ListenLaterPodcastRequests::Dependencies requests{
            .preferences = *preferences, .store = *podcasts, .queue = *queue, .makeRenderer = makeRenderer,
            .services = {main, background, clock, *notifier, makeScriptClient,
                         [this](const std::string& message) { showToast(message); }},
            .tasks = &podcastRenders};
        ListenLaterContent::Dependencies content{
            .main = main, .queue = *queue, .preferences = *preferences, .player = *player,
            .podcastSource = *podcastSource, .podcastStore = *podcasts, .progress = *renderProgress,
            .workspace = *workspace, .shareQueueItemRequested = *shareQueueItemRequested, .requestPodcast = {},
            .qrCode = nullptr, .companionListingURL = BundleInfo::thisBuild().companionListingURL.value_or(""),
            .articleVoiceName = [this](const QueueItem& item) {
                // One synthesiser for the names, made when a panel first asks.
                if (!voiceNames) voiceNames = newSystemSynthesizer();
                return DispatchingListenLaterRenderer::systemVoiceName(item, *voiceNames);
            }};
        return std::make_unique<ListenLaterWindowAdapter>(
            std::move(requests),
            ListenLaterWindowController::Dependencies{.content = std::move(content),
                                                      .activate = [] { activateApplicationWindows(); },
                                                      .visibleFrame = {}});
    }

    std::unique_ptr<OnboardingWindow> makeOnboardingWindow() override {
        // The coordinator makes its dictation component now if it has none yet.
        return std::make_unique<OnboardingWindowController>(OnboardingWindowController::Dependencies{
            .preferences = *preferences, .permissions = *permissions, .dictation = coordinator->dictation(),
            .main = main, .workspace = *workspace, .makeMeterCapture = [this] {
                // Its own engine on the preferred microphone, apart from dictation's capture.
                return newAudioCapture();
            }});
    }

    std::unique_ptr<ReportWindow> makeQuonReportWindow() override {
        // The report uses the usage log and the underscored desktop locale.
        return std::make_unique<QuonReportWindowController>(
            *usageLog, *preferences,
            QuonReportDependencies{.main = main, .clock = clock, .locale = reportLocale()});
    }

    std::unique_ptr<CloudBridge> makeCloudBridge(bool withDatabase) override {
        // Stays empty when withDatabase is false, so the bridge is built with no database factory.
        QueueCloudKitBridge::DatabaseFactory openDatabase;
        if (withDatabase)
            openDatabase = [this](const std::string& container) -> std::shared_ptr<platform::CloudDatabase> {
                // Each container gets a SQLite database in its own folder under the XDG
                // directories, run on the background pool.
                return std::make_shared<platform::SqliteCloudDatabase>(
                    background, platform::SqliteCloudDatabase::containerFolder(dirs, container));
            };
        // The index is made here and moved into the adapter, which keeps it alive for longer than
        // the bridge.
        auto index = std::make_unique<QueueDedupIndex>(background, QueueDedupIndex::defaultFileURL(env));
        // The factory captures by reference, which holds because the adapter calls it once inside
        // its own constructor and does not store it.
        return std::make_unique<CloudBridgeAdapter>(main, std::move(index), [&, openDatabase](QueueDedupIndex& dedup) {
            // One main-thread task per pending record; offers are taken at once.
            auto pending = [this](QueueItem item) { platform::spawn(main, listenLater().processPendingItem(std::move(item))); };
            // Re-render offers go to the intake straight away, without a separate task.
            auto upgradable = [this](QueueItem item) { listenLater().offerRerender(item); };
            return std::make_unique<QueueCloudKitBridge>(
                QueueCloudKitBridge::Dependencies{.main = main, .environment = env, .openDatabase = openDatabase},
                *queue, QueueCloudKitBridge::kDefaultContainerIdentifier, pending, upgradable,
                [this] { return std::string(rawValue(preferences->readAloudEngine())); }, dedup);
        });
    }

    std::unique_ptr<ReadAloudMode> makeReadAloud() override {
        // Called for its side effect: selectionCapture must exist before the captureSelection
        // lambda below dereferences it.
        sharedSelectionCapture();
        readAloudEngines = std::make_unique<AppReadAloudEngineFactory>(
            CloudVoiceServices{main, *http, *keychain, *pulse, *pulse, *defaults},
            [this] { return newSystemSynthesizer(); },
            readAloudHosts(env), kokoroServices());
        // The cost guard gets the environment's language code, underscored.
        costGuard = std::make_unique<ReadAloudCostGuard>(alerts, underscored(platform::languageCodeFromEnvironment(env)));
        auto reader = std::make_unique<ReadAloudCoordinator>(ReadAloudCoordinator::Dependencies{
            .preferences = *preferences, .permissions = *permissions, .engines = *readAloudEngines,
            .keychain = *keychain, .workspace = *workspace, .costGuard = *costGuard,
            .record = [this](LookoutClient::Category category, const std::string& message,
                             platform::ReportData data) { lookout->record(category, message, std::move(data)); },
            .main = main, .background = background,
            .captureSelection = [this] { return selectionCapture->capture(); },
            .onDeviceClient = [this] { return onDeviceClient(refinementServices()); },
            .presentPermissionPreScreen = [this](PermissionKind kind) { permissionPreScreen().present(kind); },
            .openReadAloudPreferences = [this] {
                // The coordinator may not be set yet; the request is dropped then.
                if (coordinator) coordinator->openPreferences(PreferencesTab::readAloud);
            },
            .kokoroAvailability = kokoroAvailability.get(),
            .kokoroDownloadProgress = [this]() -> std::optional<double> {
                // Without a published model, because the catalogue had no row, no progress is
                // reported.
                return publishedKokoro ? publishedKokoro->download().get().fraction() : std::nullopt;
            },
            .watchKokoroDownload = [this](std::function<void()> changed) -> platform::Subscription {
                // Without a published model, an empty subscription is returned and changed is
                // never called.
                if (!publishedKokoro) return {};
                return publishedKokoro->downloadChanged().subscribe(
                    [changed = std::move(changed)](const int&) { changed(); });
            },
            .kokoroNeedsDownload = [this] { return publishedKokoro && publishedKokoro->needsDownload(); },
            .startKokoroDownload = [this] {
                if (publishedKokoro) publishedKokoro->startDownload();
            }});
        return reader;
    }

    std::unique_ptr<PreferencesWindow> makePreferencesWindow(PreferencesTab initialTab) override {
        PreferencesContext context{.preferences = *preferences, .permissions = *permissions,
                                   .workspace = *workspace, .main = main,
                                   .replayOnboarding = [this] {
                                        // Both actions do nothing if the coordinator has not been
                                        // made yet; previewVoice also does nothing when read-aloud
                                        // has not been made.
                                        if (coordinator) coordinator->replayOnboarding();
                                    },
                                   .previewVoice = [this] {
                                        if (!coordinator) return;
                                        if (auto* reader = coordinator->readAloud()) reader->previewVoice();
                                    }};
        // All windows share the one page table, so pages registered in the constructor and by
        // makeCoordinator appear in every window.
        return std::make_unique<PreferencesWindowController>(std::move(context), preferencesPages, initialTab);
    }

    // Listen Later intake and share links, with the renderer, cleaner and
    // share service they use, built on first use.
    ListenLaterIntake& listenLater() {
        // Once built, the same intake and its helpers are returned; everything below runs at most
        // once.
        if (intake) return *intake;
        // The cleaner loads pages through the shared web profile and dereferences languageModel,
        // so it needs makeCoordinator to have run.
        cleaner = std::make_unique<ArticleCleaner>(ArticleCleaner::Dependencies{
            .main = main, .http = *http, .web = sharedWebProfile(), .defaults = *defaults, .languageModel = *languageModel,
            .readReadability = readBundledReadability});
        // The renderer uses the system voice, or a new Kokoro renderer at the given rate from the
        // factory below.
        renderer = std::make_unique<DispatchingListenLaterRenderer>(
            platform::kSpeechDefaultRate,
            AppleSpeechListenLaterRenderer::Dependencies{
                .main = main, .progress = *renderProgress, .cache = cache,
                .makeSynthesizer = [this] { return newSystemSynthesizer(); }},
            [this](float rate) -> std::unique_ptr<ListenLaterRenderer> {
                return std::make_unique<KokoroListenLaterRenderer>(rate, kokoroRenderServices());
            });
        // PARLOWEN_SHARE_BASE_URL, when set, replaces the built-in share address.
        const std::string shareBase = env.get("PARLOWEN_SHARE_BASE_URL").value_or(kShareServiceBaseURL);
        auto endpoint = ShareService::endpointFor(shareBase);
        // A value that endpointFor rejects falls back to the built-in address instead of failing.
        if (!endpoint) endpoint = ShareService::endpointFor(kShareServiceBaseURL);
        // An endpoint without a host leaves shareHost empty.
        const std::string shareHost = endpoint->host().value_or("");
        shares = std::make_unique<ShareService>(*endpoint,
                                                ShareService::Services{main, background, *keychain, *defaults, *http});
        // The intake is made last in this method because its callbacks use cleaner, renderer and
        // shares, made above.
        intake = std::make_unique<ListenLaterIntake>(ListenLaterIntake::Dependencies{
            .main = main, .worker = background, .queue = *queue, .preferences = *preferences, .renderer = *renderer,
            .cleanArticle = [this](std::string url) { return cleaner->clean(std::move(url)); },
            .captureSelection = [this] { return sharedSelectionCapture().capture(); },
            .workspace = *workspace, .pasteboard = *pasteboard, .alerts = alerts, .announcer = *announcer,
            .showToast = [this](const std::string& message) { showToast(message); },
            .http = *http, .cache = cache,
            .share = [this](QueueItem item) { return shares->share(std::move(item)); },
            .makeSharePanel = [shareHost]() -> std::unique_ptr<ShareProgressPanel> {
                return std::make_unique<ShareProgressPanelWindow>(shareHost);
            },
            .shareRequests = owner->shareQueueItemRequested});
        return *intake;
    }
    // The one web profile: its cookies are the publishers' sign-ins. The
    // engine starts when a page, a view or the cookies are first needed and
    // is let go once they have been unused for a while.
    platform::WebProfile& sharedWebProfile() {
        // The real web profile is not built here: OnDemandWebProfile calls make only when the
        // engine is needed.
        if (!webProfile)
            webProfile = std::make_unique<platform::OnDemandWebProfile>(platform::OnDemandWebProfile::Options{
                .main = main, .make = [location = platform::webProfileLocation(dirs)] {
                    return std::make_unique<platform::QtWebProfile>(location);
                }});
        return *webProfile;
    }
    // The one selection capture (0.5 s copy delay), for read-aloud and Listen Later.
    SelectionCapture& sharedSelectionCapture() {
        // Dereferences arbiter, pasteboard, accessibility, keystrokes, workspace and
        // primarySelection, all set by makeCoordinator.
        if (!selectionCapture) {
            selectionCapture = std::make_unique<SelectionCapture>(*arbiter, *pasteboard, *accessibility, *keystrokes,
                                                                  *workspace, *primarySelection);
        }
        return *selectionCapture;
    }

    // The one pre-screen window controller, built on first use.
    PermissionPreScreenWindowController& permissionPreScreen() {
        // Receives preferences as a pointer, which may still be null if the pre-screen is built
        // before createSettings.
        if (!preScreen)
            preScreen = std::make_unique<PermissionPreScreenWindowController>(*permissions, *workspace, main,
                                                                              preferences.get());
        return *preScreen;
    }

    platform::Environment env;
    platform::Executor& main;
    platform::ui::AlertPresenter& alerts;
    Options options;
    // Log used by the startup render recovery.
    platform::Logger log{"com.kelvatrum.Parlowen", "app"};
    // The share-link service unless PARLOWEN_SHARE_BASE_URL names another.
    static constexpr const char* kShareServiceBaseURL = "https://share.kelvatrum.com";
    // Set at the end of the AppComposition constructor; null until then.
    AppComposition* owner = nullptr;
    // Built from env in the initialiser list; env is declared first, so it is already set.
    platform::XdgDirs dirs;
    // Two worker threads shared by every background task.
    platform::WorkerPool background{2};
    // Keychain calls, in order, off the main thread (one may wait for an unlock prompt).
    platform::Strand keychainWork{background};
    // One clock shared by the stores, the usage log and the history.
    platform::SystemClock clock;

    // Made by createSettings; most other services read through it.
    std::unique_ptr<platform::JsonFileUserDefaults> defaults;
    std::unique_ptr<PreferencesStore> preferences;
    // The local crash reporter, and below the client that uses it, made by startCrashReporter.
    std::unique_ptr<platform::CrashReporter> reporter;
    std::unique_ptr<LookoutClient> lookout;

    std::unique_ptr<platform::PulseAudio> pulse;
    std::unique_ptr<AudioCapture> audio;
    std::unique_ptr<AudioDeviceCatalog> catalog;
    // The AT-SPI view of other programs; accessibility wraps it so this program's own windows are
    // handled as well.
    std::unique_ptr<platform::AtspiAccessibility> systemAccessibility;
    std::unique_ptr<platform::OwnWindowsAccessibility> accessibility;
    // What differs between an X11 and a Wayland session, and its parts.
    platform::Desktop desktop;
    platform::Workspace* workspace = nullptr;
    platform::Pasteboard* pasteboard = nullptr;
    platform::KeystrokePoster* keystrokes = nullptr;
    platform::KeyEventSource* keySource = nullptr;
    platform::PrimarySelection* primarySelection = nullptr;
    std::unique_ptr<PasteboardArbiter> arbiter;
    std::unique_ptr<TextInserter> inserter;
    std::unique_ptr<platform::ui::LinuxAnnouncer> announcer;
    // Starts with reduced motion off.
    platform::ui::ReduceMotionSwitch motion{false};
    std::unique_ptr<LivePartialHUD> hud;
    std::unique_ptr<platform::CurlHttpClient> http;
    // The system recogniser's on-device model, its files and its recogniser (kept
    // beyond the engines that use them).
    std::unique_ptr<auralith::PublishedModelService> speechModels;
    std::unique_ptr<OnDeviceSpeechModel> onDeviceSpeech;
    std::string onDeviceSpeechId;  // the catalogue's
    bool onDeviceSpeechLooked = false;
    // Shared because the system recogniser wrappers keep weak references to it.
    std::shared_ptr<ParakeetSpeechRecognizer> parakeet;
    // Holds the model's subscriptions for as long as Parts lives.
    platform::SubscriptionSet onDeviceSpeechRetries;
    std::unique_ptr<AppDictationEngineFactory> engines;
    std::unique_ptr<platform::SecretStore> secrets;
    std::unique_ptr<KeychainStore> keychain;
    // Four permission sources made by makeCoordinator and combined in PermissionsManager.
    std::unique_ptr<platform::PermissionSource> micSource, speechSource, axSource, inputSource;
    std::unique_ptr<PermissionsManager> permissions;
    std::unique_ptr<HotkeyManager> hotkey;
    std::unique_ptr<MemoryMonitor> memory;
    std::unique_ptr<UsageLog> usageLog;

    // Built from dirs, declared earlier and so already initialised.
    ListenLaterCache cache{ListenLaterCache::standard(dirs)};
    std::unique_ptr<RenderProgressStore> renderProgress;
    std::unique_ptr<PodcastRenderStore> podcasts;
    std::unique_ptr<QueueService> queue;
    std::unique_ptr<PodcastStorePlaybackSource> podcastSource;
    std::unique_ptr<platform::OutputAudioFilePlayerFactory> audioFiles;
    std::unique_ptr<MacQueuePlayer> player;
    std::unique_ptr<platform::DbusNotificationCenter> notifications;
    std::unique_ptr<MacUserNotifier> notifier;
    // The one notifier, made on first use.
    MacUserNotifier& sharedNotifier() {
        // The notification centre is made before the notifier that wraps it; each is made once.
        if (!notifications) notifications = std::make_unique<platform::DbusNotificationCenter>(background, env);
        if (!notifier) notifier = std::make_unique<MacUserNotifier>(*notifications);
        return *notifier;
    }
    // A desktop notification of something the user did not see happen.
    void notify(std::string identifier, std::string title, std::string body) {
        // The notification is spawned on the main executor, so the caller does not wait for it to
        // be delivered.
        platform::spawn(main, sharedNotifier().notify(std::move(identifier), std::move(title), std::move(body)));
    }
    // Points at the owner's signal; set by the AppComposition constructor.
    const platform::Signal<platform::Uuid>* shareQueueItemRequested = nullptr;

    // Shared with the updater and the coordinator, which reads it by pointer.
    UpdateAvailability updateAvailability;
    std::unique_ptr<SoftwareUpdates> updates;
    std::unique_ptr<SelectionCapture> selectionCapture;
    std::unique_ptr<AppReadAloudEngineFactory> readAloudEngines;
    std::unique_ptr<ReadAloudCostGuard> costGuard;
    std::unique_ptr<platform::LanguageModel> languageModel;
    std::unique_ptr<platform::NotesScripting> notes;
    // The application coordinator, once made (the read-aloud opens its preferences).
    AppCoordinator* coordinator = nullptr;
    // Initialised with clock, declared earlier; the settings' clear-history action empties it.
    DictationHistory history{clock};
    std::unique_ptr<platform::QtStatusItem> statusItem;
    std::unique_ptr<NoSelectionToast> toast;
    // A capture of its own engine on the preferred microphone.
    std::unique_ptr<AudioCapture> newAudioCapture() {
        // Each call builds a new input engine from PulseAudio, so every caller records
        // independently of the others.
        return std::make_unique<AudioCapture>(pulse->makeInputEngine(), *pulse, *defaults, main);
    }
    // Asked for the names of the system voice's voices only.
    std::unique_ptr<platform::SpeechSynthesizer> voiceNames;
    // A new system voice (espeak-ng) on the sound server.
    std::unique_ptr<platform::SpeechSynthesizer> newSystemSynthesizer() {
        // A new espeak-ng synthesiser on each call.
        return std::make_unique<platform::EspeakSpeechSynthesizer>(*pulse, env);
    }
    // The one toast, made on first use.
    void showToast(const std::string& message) {
        // The toast is made on the first message and reused, so messages share one window.
        if (!toast) toast = std::make_unique<NoSelectionToast>(main);
        toast->show(message);
    }
    // The Preferences window's page table; the pages' issues register theirs here.
    std::shared_ptr<PreferencesPages> preferencesPages = std::make_shared<PreferencesPages>();
    std::unique_ptr<PermissionPreScreenWindowController> preScreen;
    // What the General, Dictation and Per-App tabs reach besides the store.
    std::unique_ptr<platform::LinuxForeignPreferences> foreignPreferences;
    std::unique_ptr<platform::XdgAutostartLoginItem> loginItem;
    std::unique_ptr<platform::ui::QtBecameActiveSource> becameActive;
    // This program's autostart entry and the activation source the key fields
    // check again on, each made on first use.
    platform::XdgAutostartLoginItem& loginItems() {
        // The autostart entry points at the running executable's path.
        if (!loginItem)
            loginItem = std::make_unique<platform::XdgAutostartLoginItem>(
                env, std::filesystem::path(QCoreApplication::applicationFilePath().toStdString()));
        return *loginItem;
    }
    platform::ui::QtBecameActiveSource& becameActiveSource() {
        // Built on first use; the standard tabs and sections share this one source.
        if (!becameActive) becameActive = std::make_unique<platform::ui::QtBecameActiveSource>();
        return *becameActive;
    }
    // Made by registerStandardPreferencesTabs.
    std::unique_ptr<platform::QtApplicationPicker> applicationPicker;
    std::unique_ptr<platform::OnDemandWebProfile> webProfile;
    std::unique_ptr<ArticleCleaner> cleaner;
    std::unique_ptr<DispatchingListenLaterRenderer> renderer;
    // The podcast requests under way, which quitting stops and waits for.
    RenderTasks podcastRenders;
    std::unique_ptr<ShareService> shares;
    std::unique_ptr<PronunciationOverrideStore> pronunciations;

    // The on-device voice: the pronouncing dictionary, the English tagger and
    // phonemizer (espeak-ng's phonemes where its lexicons are not installed),
    // the published Kokoro model from the catalogue, the boot-time clock and
    // the one staging of the bundled voice packs.
    std::unique_ptr<CMUDictionary> cmu;
    // A value member, so it exists as long as Parts and the phonemizer can hold a reference to it.
    platform::text::EnglishLexicalTagger tagger;
    std::unique_ptr<KokoroPhonemizer> phonemizer;
    std::unique_ptr<KokoroPhonemizerPhonemes> lexiconPhonemes;
    std::unique_ptr<KokoroEspeakPhonemes> espeakPhonemes;
    std::unique_ptr<KokoroVoicePhonemes> phonemes;
    std::unique_ptr<KokoroVoiceModelFactory> kokoroModels;
    // Not owning: it points into kokoroModels when the published model is chosen and stays null
    // otherwise, which is why every use checks it.
    KokoroPublishedVoiceModels* publishedKokoro = nullptr;
    BootTimeClock bootClock;
    // Made with kokoroModels; kokoroRenderServices stages the packs once before rendering.
    std::unique_ptr<KokoroVoicePackStaging> voicePacks;
    std::unique_ptr<KokoroVoiceAvailability> kokoroAvailability;

    KokoroPhonemizer& kokoroPhonemizer() {
        // The dictionary is built with the phonemizer and only when it is first needed.
        if (!phonemizer) {
            cmu = std::make_unique<CMUDictionary>(main, env);
            phonemizer = std::make_unique<KokoroPhonemizer>(
                KokoroPhonemizer::Services{.main = main, .workers = background, .cmu = *cmu, .defaults = *defaults,
                                           .tagger = tagger},
                env);
        }
        return *phonemizer;
    }
    KokoroEngineServices kokoroServices() {
        // kokoroModels marks the whole set up: the phonemes, models, packs and availability record
        // are made together, once.
        if (!kokoroModels) {
            lexiconPhonemes = std::make_unique<KokoroPhonemizerPhonemes>(kokoroPhonemizer());
            // The espeak-ng fallback turns text into IPA for American English.
            espeakPhonemes = std::make_unique<KokoroEspeakPhonemes>(main, background, [](const std::string& text) {
                return platform::EspeakSpeechSynthesizer::ipa(text, "en-us");
            });
            // The predicate holds only when both lexicon files resolve.
            phonemes = std::make_unique<KokoroVoicePhonemes>(*lexiconPhonemes, *espeakPhonemes, [e = env] {
                return platform::resourcePath("Misaki/us_gold.json", e) && platform::resourcePath("Misaki/us_silver.json", e);
            });
            // The published model a user can get; without a catalogue row, the package's seven-stage voice.
            if (auto row = auralith::publishedModelForDownload(env, KokoroPublishedVoiceModels::kDefaultModelId)) {
                auto published = std::make_unique<KokoroPublishedVoiceModels>(
                    main, background, *http, env, std::move(*row),
                    [this](const std::string& title, const std::string& body) {
                        notify("on-device-voice-cannot-load", title, body);
                    });
                // The raw pointer is taken before ownership moves into kokoroModels, so it points
                // at the object that kokoroModels then owns.
                publishedKokoro = published.get();
                kokoroModels = std::move(published);
            } else {
                kokoroModels = std::make_unique<KokoroAneVoiceModels>(background, *http, env);
            }
            voicePacks = std::make_unique<KokoroVoicePackStaging>(KokoroVoicePackStaging::forEnvironment(env));
            kokoroAvailability = std::make_unique<KokoroVoiceAvailability>(
                KokoroVoiceAvailability::recordFileFor(env), KokoroVoiceAvailability::modelsFolderFor(env));
        }
        // The references point at members of Parts, so they remain valid for as long as Parts
        // lives.
        return {.main = main, .workers = background, .models = *kokoroModels, .phonemizer = *phonemes,
                .players = *audioFiles, .clock = bootClock, .voicePacks = *voicePacks,
                .availability = kokoroAvailability.get()};
    }

    // What the Read-Aloud tab's buttons under the on-device voice do.
    platform::Status onDeviceVoiceAction(KokoroVoiceAction action) {
        // Each action works only on the published model; without one, cancel and remove do nothing
        // and report success.
        switch (action) {
            case KokoroVoiceAction::cancel:
                if (publishedKokoro) publishedKokoro->cancelDownload();
                return platform::ok();
            // Removal reports the model's own status.
            case KokoroVoiceAction::remove: return publishedKokoro ? publishedKokoro->removeModel() : platform::ok();
            case KokoroVoiceAction::downloadAgain:
                // A failed removal is returned at once and no download starts; a successful one
                // falls through to download.
                if (publishedKokoro)
                    if (auto removed = publishedKokoro->removeModel(); !removed) return removed;
                [[fallthrough]];
            case KokoroVoiceAction::download:
            case KokoroVoiceAction::tryAgain:
                // Forgetting the recorded availability lets a new try replace the earlier result.
                if (kokoroAvailability) kokoroAvailability->forget();
                if (publishedKokoro) publishedKokoro->startDownload();
                // The reader retries the voice if read-aloud exists.
                if (coordinator)
                    if (auto* reader = coordinator->readAloud()) reader->retryOnDeviceVoice();
                return platform::ok();
        }
        // Reached only for a value outside the listed actions.
        return platform::ok();
    }

    // The renderers' services; the bundled voice packs are staged first, as
    // the engine's first start-up does, so their models find them.
    KokoroRenderServices kokoroRenderServices() {
        // Builds the voice set up if this is the first call.
        KokoroEngineServices voice = kokoroServices();
        // A single static logger, shared by every call.
        static const platform::Logger log("com.kelvatrum.Parlowen", "listen-later-render");
        // Staging runs once; later calls do nothing.
        voice.voicePacks.stageOnce(log);
        return {.main = main, .workers = background, .progress = *renderProgress, .cache = cache,
                .models = voice.models, .phonemizer = voice.phonemizer, .availability = voice.availability};
    }

    // Declared last, so it is destroyed first, while the members its tasks use are still alive.
    std::unique_ptr<ListenLaterIntake> intake;  // last: its tasks use the members above
};

// Page builders capture a raw Parts pointer; it stays valid because parts_ owns Parts for the life
// of the composition.
AppComposition::AppComposition(platform::Environment environment, platform::Executor& main,
                               platform::ui::AlertPresenter& alerts, Options options)
    : parts_(std::make_unique<Parts>(std::move(environment), main, alerts, std::move(options))) {
    // The crash reporter's client exists by the time a page is built.
    parts_->preferencesPages->setPage(PreferencesTab::appearance, [p = parts_.get()](const PreferencesContext& c) -> QWidget* {
        // Dereferences lookout when the page is built, which relies on startCrashReporter having
        // run.
        return new AppearanceTab(c.preferences, *p->lookout);
    });
    // Publishers signed in here share the web profile the article cleaner loads pages with.
    parts_->preferencesPages->setPage(PreferencesTab::subscriptions, [p = parts_.get()](const PreferencesContext& c) -> QWidget* {
        // The subscriptions page shares the web profile, made by the first page or cleaner that
        // asks.
        return new SubscriptionsTab({.main = c.main, .web = p->sharedWebProfile(), .defaults = *p->defaults});
    });
    // Registration only stores builders; nothing they use is created until a window asks for the
    // section.
    registerReadAloudSections();
    registerAIPrivacyAboutTabs();
    // Set last, after every registration; nothing earlier needs it.
    parts_->owner = this;
    parts_->shareQueueItemRequested = &shareQueueItemRequested;
}

// The Read-Aloud tab; its sections are built after the coordinator, which
// makes the services they use.
void AppComposition::registerReadAloudSections() {
    // These builders run when a Preferences window builds the section, by which time
    // makeCoordinator has made keychain, pasteboard and http.
    auto& pages = *parts_->preferencesPages;
    pages.setSection(PreferencesSection::readAloud, [p = parts_.get()](const PreferencesContext& c) -> QWidget* {
        // Each cloud voice's key test against its host.
        auto* http = p->http.get();
        std::map<ReadAloudEngineKind, ConnectionTest> tests;
        // Only engines whose row has a testConnection get a test, each bound to that engine's
        // host.
        for (const auto& [kind, host] : readAloudHosts(p->env))
            if (auto* test = engineRow(kind).testConnection)
                tests[kind] = [http, test, host](std::string key) { return test(*http, std::move(key), host); };
        auto model = std::make_unique<ReadAloudSectionModel>(ReadAloudSectionModel::Dependencies{
            .preferences = c.preferences, .alerts = p->alerts, .keychain = *p->keychain, .pasteboard = *p->pasteboard,
            .workspace = c.workspace, .main = c.main,
            .systemVoices = [p] { return platform::EspeakSpeechSynthesizer(*p->pulse, p->env).voices(); },
            .connectionTests = std::move(tests),
            .becameActive = &p->becameActiveSource(),
            .onDeviceVoiceStatus = [p]() -> std::optional<KokoroVoiceStatus> {
                // A recorded availability status takes precedence and offers only a tryAgain
                // action; the published model's status is used otherwise.
                if (p->kokoroAvailability)
                    if (auto status = p->kokoroAvailability->status())
                        return KokoroVoiceStatus{*status, {KokoroVoiceAction::tryAgain}};
                if (p->publishedKokoro) return p->publishedKokoro->status();
                // With neither a record nor a published model, the section gets no on-device voice
                // status.
                return std::nullopt;
            },
            .onDeviceVoiceAction = [p](KokoroVoiceAction action) { return p->onDeviceVoiceAction(action); },
            .onDeviceVoiceNeedsDownload = [p] { return p->publishedKokoro && p->publishedKokoro->needsDownload(); },
            .onDeviceVoiceSize = [p]() -> std::optional<std::string> {
                // No size is shown without a published model.
                if (!p->publishedKokoro) return std::nullopt;
                return p->publishedKokoro->model().downloadSizeText();
            },
            .watchOnDeviceVoice = [p](std::function<void()> changed) -> platform::Subscription {
                // Without a published model, an empty subscription is returned and the section is
                // never told of changes.
                if (!p->publishedKokoro) return {};
                // Read afresh by the section: told once the new state is in place.
                return p->publishedKokoro->downloadChanged().subscribe(
                    [changed = std::move(changed)](const int&) { changed(); });
            }});
        // The view takes ownership of the model.
        return new ReadAloudSectionView(std::move(model), c.previewVoice);
    });
    pages.setSection(PreferencesSection::pronunciations, [p = parts_.get()](const PreferencesContext&) -> QWidget* {
        // Changes reach the on-device voice's phonemizer at once.
        if (!p->pronunciations)
            p->pronunciations =
                std::make_unique<PronunciationOverrideStore>(*p->defaults, p->kokoroPhonemizer().overridesHook());
        // Every pronunciations section shares the one store.
        return new PronunciationsSectionView(*p->pronunciations);
    });
}

void AppComposition::registerAIPrivacyAboutTabs() {
    auto& pages = *parts_->preferencesPages;
    // The AI section always reports that no on-device model is available.
    pages.setSection(PreferencesSection::aiRefinement, [p = parts_.get()](const PreferencesContext& c) -> QWidget* {
        return new AIRefinementSectionView(std::make_unique<AIRefinementSectionModel>(AIRefinementSectionModel::Dependencies{
            .preferences = c.preferences, .keychain = *p->keychain, .pasteboard = *p->pasteboard,
            .workspace = c.workspace, .main = c.main, .isOnDeviceModelAvailable = [] { return false; },
            .becameActive = &p->becameActiveSource()}));
    });
    pages.setPage(PreferencesTab::privacy, [p = parts_.get()](const PreferencesContext& c) -> QWidget* {
        // lookout may be null if the crash reporter was not started; the stop action checks it.
        auto* lookout = p->lookout.get();
        return preferencesScrollingPage(
            "privacyPage", new PrivacyTabView(std::make_unique<PrivacyTabModel>(PrivacyTabModel::Dependencies{
                               .preferences = c.preferences, .keychain = *p->keychain, .workspace = c.workspace,
                               .main = c.main, .stopCrashReporter = [lookout] {
                                   if (lookout) lookout->stop();
                               },
                               .recognizer = p->recognizerInUse()})));
    });
    // Captures this for uninstalled_ and terminate_, as well as the Parts pointer.
    pages.setPage(PreferencesTab::about, [this, p = parts_.get()](const PreferencesContext& c) -> QWidget* {
        return preferencesScrollingPage(
            "aboutPage",
            new AboutTabView(std::make_unique<AboutTabModel>(AboutTabModel::Dependencies{
                .alerts = p->alerts, .workspace = c.workspace,
                .uninstall = [this, p] {
                    // The flag is set before uninstalling starts, so it is true even when the
                    // uninstall fails.
                    uninstalled_ = true;
                    return UninstallManager::uninstall({.keychain = *p->keychain, .defaults = *p->defaults,
                                                        .environment = p->env, .loginItems = p->loginItems()});
                },
                // Through the application's terminate path, so pending writes are flushed first.
                .terminate = [this] {
                    // Nothing happens if setTerminate has not been called.
                    if (terminate_) terminate_();
                },
                .info = mainBundleInfoDictionary(),
                .kept = AppFolders(p->dirs).keptReasons()})));
    });
}

// Runs before parts_ is destroyed, so the follower pointer into desktop is cleared while the
// desktop still exists.
AppComposition::~AppComposition() { platform::ui::setDesktopFollower(nullptr); }

void AppComposition::createSettings() {
    auto& p = *parts_;
    // The settings file path comes from the XDG directories for the application domain.
    p.defaults = std::make_unique<platform::JsonFileUserDefaults>(
        platform::JsonFileUserDefaults::pathForDomain(p.dirs, platform::JsonFileUserDefaults::kApplicationDomain));
    p.preferences = std::make_unique<PreferencesStore>(
        *p.defaults, PreferencesStore::Dependencies{
                         .clearDictationHistory = [&p] { p.history.clear(); },
                         .isOnDeviceModelAvailable = [] { return false; },
                         .fullUserName = systemFullUserName,
                         .computerName = systemComputerName});
}

void AppComposition::startCrashReporter() {
    auto& p = *parts_;
    // The crash reporter is made before its client, which keeps a reference to it.
    p.reporter = platform::makeLocalCrashReporter();
    // The client is given HOME from the environment.
    p.lookout = std::make_unique<LookoutClient>(*p.reporter, BundleInfo::thisBuild(), p.env.value("HOME"));
    // Dereferences preferences, so createSettings must have run.
    p.lookout->start(*p.preferences);
}

std::unique_ptr<DelegateCoordinator> AppComposition::makeCoordinator() {
    auto& p = *parts_;
    // Made first: newAudioCapture and the catalogue below dereference it.
    p.pulse = std::make_unique<platform::PulseAudio>(p.env);
    p.audio = p.newAudioCapture();
    p.catalog = std::make_unique<AudioDeviceCatalog>(*p.pulse, p.main);
    // The process callbacks dereference workspace, which is set only further down; they must not
    // be called before then.
    p.systemAccessibility = std::make_unique<platform::AtspiAccessibility>(
        p.env,
        [&p]() -> std::optional<pid_t> {
            auto app = p.workspace->frontmostApplication();
            return app ? std::optional<pid_t>(app->processIdentifier) : std::nullopt;
        },
        [&p](pid_t a, pid_t b) { return p.workspace->sameApplicationInstance(a, b); });
    // The practice field of the walkthrough is ours: the system view never asks this process.
    p.accessibility = std::make_unique<platform::OwnWindowsAccessibility>(*p.systemAccessibility);
    // The remote-desktop portal's restore token is kept beside the program's
    // other data, so the user allows synthetic keys once.
    p.desktop = platform::makeDesktop(
        p.env, {.accessibility = *p.systemAccessibility,
                .selectionSource = *p.accessibility,
                .ownWindowActive = [] { return QGuiApplication::focusWindow() != nullptr; },
                .restoreTokenFile = AppFolders(p.dirs).data / "remote-desktop-token"});
    // Not owning: desktop owns these, and Parts keeps the desktop for as long as the pointers are
    // used.
    p.workspace = p.desktop.workspace.get();
    p.pasteboard = p.desktop.pasteboard.get();
    p.keystrokes = p.desktop.keystrokes.get();
    p.keySource = p.desktop.keySource.get();
    p.primarySelection = p.desktop.primarySelection.get();
    // Cleared again by the destructor before the desktop goes away.
    platform::ui::setDesktopFollower(p.desktop.windowFollower.get());
    p.arbiter = std::make_unique<PasteboardArbiter>(p.main);
    // The inserter needs the arbiter, pasteboard, accessibility, workspace and keystrokes, all set
    // above.
    p.inserter = std::make_unique<TextInserter>(*p.arbiter, *p.pasteboard, *p.accessibility, *p.workspace, *p.keystrokes);
    p.announcer = std::make_unique<platform::ui::LinuxAnnouncer>(platform::Logger("com.kelvatrum.Parlowen", "hud"));
    p.hud = std::make_unique<LivePartialHUD>(*p.preferences, *p.catalog, p.main, *p.announcer,
                                             qtLivePartialHUDPanel(p.motion));
    // The HTTP client is made before the engines and the keychain's users that need it.
    p.http = std::make_unique<platform::CurlHttpClient>();
    // Dictation engines get the recogniser rule of speechRecognizers().
    p.engines = std::make_unique<AppDictationEngineFactory>(p.speechRecognizers(), p.background, *p.http);
    p.secrets = platform::makeLibsecretStore();
    // Keychain calls run on keychainWork, so they are ordered and stay off the main thread.
    p.keychain = std::make_unique<KeychainStore>(*p.secrets, p.keychainWork);
    p.micSource = p.pulse->makeMicrophonePermission();
    // The speech permission source gets the PocketSphinx model for the desktop's locale, which may
    // be none.
    p.speechSource = std::make_unique<platform::SpeechPermissionSource>(
        platform::PocketSphinxModel::forLocale(platform::PocketSphinxModel::defaultLocaleIdentifier(p.env)),
        p.background);
    p.axSource = std::make_unique<platform::AccessibilityPermissionSource>(*p.accessibility);
    p.inputSource = std::make_unique<platform::InputMonitoringPermissionSource>(*p.keySource);
    // The permissions manager combines all four sources.
    p.permissions = std::make_unique<PermissionsManager>(
        PermissionSources{*p.micSource, *p.speechSource, *p.axSource, *p.inputSource}, p.main);
    p.hotkey = std::make_unique<HotkeyManager>(*p.keySource, p.main);
    p.memory = std::make_unique<MemoryMonitor>(p.main, p.background, platform::procResidentSizeReader());
    p.usageLog = std::make_unique<UsageLog>(
        UsageLog::Dependencies{.main = p.main, .background = p.background, .clock = p.clock,
                               .timeZone = platform::text::TimeZone::system(p.env)},
        UsageLog::defaultStorageURL(p.dirs));
    p.renderProgress = std::make_unique<RenderProgressStore>(p.main);
    p.podcasts = std::make_unique<PodcastRenderStore>(p.main, p.clock, PodcastRenderStore::defaultStorageURL(p.dirs));
    // Removing a queue item also removes its podcast record, so the queue needs the podcast store
    // made first.
    p.queue = std::make_unique<QueueService>(
        QueueService::Dependencies{.main = p.main, .clock = p.clock, .renderProgress = *p.renderProgress,
                                   .cache = p.cache,
                                   .removePodcastRecord = [&p](const platform::Uuid& id) { p.podcasts->remove(id); }},
        QueueService::defaultStorageURL(p.dirs));
    p.podcastSource = std::make_unique<PodcastStorePlaybackSource>(*p.podcasts);
    p.audioFiles = std::make_unique<platform::OutputAudioFilePlayerFactory>(*p.pulse);
    // The player plays queue items and podcasts through the audio file players.
    p.player = std::make_unique<MacQueuePlayer>(
        MacQueuePlayer::Dependencies{.main = p.main, .queue = *p.queue, .podcasts = *p.podcastSource, .audio = *p.audioFiles});
    p.updates = std::make_unique<SoftwareUpdates>(SoftwareUpdates::Dependencies{
        .availability = p.updateAvailability, .preferences = *p.preferences, .main = p.main,
        // No window of ours is up when the updater's alert shows; Qt raises the alert itself.
        .application = {}, .location = p.options.location,
        .makeController = [&p](platform::UpdaterDelegate& delegate) -> std::unique_ptr<platform::UpdaterController> {
            // Updates go through a package-managed updater that shows its alerts through the
            // presenter.
            return std::make_unique<platform::PackageManagedUpdater>(p.main, p.alerts, delegate);
        }});

    // Every closure captures Parts by reference, so it must not outlive the composition.
    AppServices services;
    services.startMemoryMonitor = [&p] { p.memory->start(); };
    services.stopMemoryMonitor = [&p] { p.memory->stop(); };
    services.pruneOrphanedRenders = [&p] { return pruneOrphanedRenders(*p.queue, p.cache); };
    // A render file left unfinished by an earlier run is removed first; for example, two such
    // files give a log line that says 2 were removed.
    services.recoverInterruptedRenders = [&p] {
        if (const std::size_t removed = p.cache.removeUnfinishedRenders(); removed > 0)
            p.log.info("removed {} unfinished render file(s) an earlier run left", removed);
        // The intake (and its renderer) is made only when an item needs it.
        const auto items = p.queue->items();
        // The intake is built only if it already exists or some queue item is still marked
        // rendering, so an idle launch does not create it.
        if (p.intake || std::any_of(items.begin(), items.end(), [](const QueueItem& item) {
                return item.state == QueueItem::State::rendering;
            }))
            p.listenLater().resumeInterruptedRenders();
    };
    // The intake's renders are stopped only if it exists; podcast renders are always stopped.
    services.stopRenders = [&p] {
        if (p.intake) p.intake->stopRenders();
        p.podcastRenders.stopAll();
    };
    services.flushUsageLog = [&p] { p.usageLog->flush(); };
    services.flushQueue = [&p] { p.queue->flushPendingPersist(); };
    services.updaterController = [&p]() -> platform::UpdaterController& { return p.updates->updaterController(); };
    services.checkForUpdatesByUser = [&p] { p.updates->updaterController().checkForUpdates(); };
    services.systemDefaultInputUID = [&p] { return p.catalog->systemDefaultInputUID.get(); };
    services.inputDevices = [&p] {
        std::vector<InputDevice> devices;
        // Catalogue entries are copied into InputDevice values, keeping only uid, name and
        // transport.
        for (const auto& d : p.catalog->inputDevices.get()) devices.push_back({d.uid, d.name, d.transport});
        return devices;
    };
    services.showToast = [&p](const std::string& message) { p.showToast(message); };
    services.activateIgnoringOtherApps = [] { activateApplicationWindows(); };
    // True when another program's window is in front, by the focus snapshot.
    services.otherProgramInFront = [&p] { return FocusSnapshot::frontOfAnotherProgram(*p.workspace).has_value(); };
    // Goes through terminate_, so nothing happens before setTerminate.
    services.terminate = [this] {
        if (terminate_) terminate_();
    };
    // Adding a selection is spawned on the main executor and builds the intake if needed.
    services.addSelectionToListenLater = [&p] { platform::spawn(p.main, p.listenLater().addSelectionToListenLater()); };
    services.addURLToListenLater = [&p] { p.listenLater().addURLToListenLater(); };
    services.registerShareObserver = [&p] { p.listenLater().registerShareObserver(); };
    services.prelaunchNotes = [&p] { NotesExporter::prelaunchNotes(p.notesScripting()); };
    // Connects to Qt's application state changes and calls the handler only when the state becomes
    // active.
    services.observeDidBecomeActive = [](std::function<void()> handler) {
        auto* app = qApp;
        auto connection = QObject::connect(app, &QGuiApplication::applicationStateChanged,
                                           [handler = std::move(handler)](Qt::ApplicationState state) {
                                               if (state == Qt::ApplicationActive) handler();
                                           });
        // The returned subscription's function disconnects the Qt connection.
        return platform::Subscription([connection] { QObject::disconnect(connection); });
    };

    // Must run after catalog, keychain, hotkey, pasteboard and http exist, all made above.
    registerStandardPreferencesTabs();
    // An autostart entry from an older version lacks the TryExec that lets
    // a session skip it once the program is removed.
    if (auto updated = p.loginItems().bringUpToDate(); !updated)
        platform::Logger("com.kelvatrum.Parlowen", "loginitem")
            .error("login item not brought up to date: {}", updated.error().description);

    platform::registerMenuBarIconArtwork();
    // The status item is made before the coordinator, which receives it in its status-bar parts.
    p.statusItem = std::make_unique<platform::QtStatusItem>();
    // The language model is made before the coordinator, which receives it.
    p.languageModel = platform::makeSystemLanguageModel();
    // Parts is passed as the factory, so the coordinator's later requests come back to the methods
    // above.
    auto coordinator = std::make_unique<AppCoordinator>(AppCoordinator::Dependencies{
        .preferences = *p.preferences, .hotkey = *p.hotkey, .hud = *p.hud, .factory = p,
        .environment = p.env, .main = p.main, .services = std::move(services), .permissions = p.permissions.get(),
        .history = &p.history, .usageLog = p.usageLog.get(), .updateAvailability = &p.updateAvailability,
        .languageModel = p.languageModel.get(), .background = &p.background, .clock = &p.clock,
        .statusBarParts = StatusBarParts{*p.statusItem, *p.pasteboard, *p.announcer, p.motion}});
    // Stored as a raw pointer while ownership passes to the caller.
    p.coordinator = coordinator.get();
    return coordinator;
}

void AppComposition::registerStandardPreferencesTabs() {
    auto& p = *parts_;
    // The foreign-preferences reader and the application picker are made here, for the standard
    // tabs.
    p.foreignPreferences = std::make_unique<platform::LinuxForeignPreferences>();
    p.applicationPicker = std::make_unique<platform::QtApplicationPicker>(
        p.desktop.applications, platform::MenuContext::of(p.env), [] { return QApplication::activeWindow(); });
    registerStandardTabs(*p.preferencesPages,
                         std::make_shared<StandardTabsServices>(StandardTabsServices{
                             .hotkey = p.hotkey.get(), .catalog = *p.catalog, .foreign = *p.foreignPreferences,
                             .loginItems = p.loginItems(), .alerts = p.alerts, .keychain = *p.keychain,
                             .pasteboard = *p.pasteboard, .becameActive = p.becameActiveSource(),
                             .applicationPicker = *p.applicationPicker,
                             .groqBaseURL = GroqTranscriptionConfig{}.baseURL,
                             .onDeviceSpeechModel = p.onDeviceSpeechModel(),
                             .recognizerInUse = [&p] { return p.recognizerInUse(); },
                             .updatesThroughPackageManager = p.options.location == BundleLocation::Status::applications,
                             .autostartFolder = (platform::XdgDirs(p.env).configHome() / "autostart").string()}));
}

// For example, with no tray the result is true whatever the setting says; with a tray it follows
// the setting, and before createSettings it is false.
bool AppComposition::hideMenuBarIcon() const {
    // Without a tray the item cannot be seen: a second start opens the
    // preferences, as it does for a hidden item.
    if (parts_->statusItem && !parts_->statusItem->isAvailable()) return true;
    return parts_->preferences && parts_->preferences->hideMenuBarIcon();
}

// Stored for the About tab and the coordinator's terminate service.
void AppComposition::setTerminate(std::function<void()> terminate) { terminate_ = std::move(terminate); }

// Stops every render, then runs events until none is still running or limit has passed; returns
// whether they all finished.
bool AppComposition::finishRenders(std::chrono::milliseconds limit) {
    auto& p = *parts_;
    // Stopping comes first so the loop below waits only for renders to wind down.
    if (p.intake) p.intake->stopRenders();
    p.podcastRenders.stopAll();
    // Checked before and after the loop; the intake counts only if it exists.
    const auto running = [&p] { return (p.intake && p.intake->rendersRunning()) || p.podcastRenders.running(); };
    // A stopped render still hops to the main thread on its way out, but its
    // handle is marked done on the worker that spawned it, which wakes
    // nothing here: without a tick of its own the loop would sleep until
    // some unrelated event (seconds, on a quiet desktop) before looking again.
    QTimer deadline;
    // A single shot after limit; its isActive turning false ends the loop.
    deadline.setSingleShot(true);
    deadline.start(limit);
    QTimer tick;
    // The 10 ms tick ensures WaitForMoreEvents returns regularly so running() is checked again.
    tick.start(std::chrono::milliseconds(10));
    // User input is excluded so clicks and keys are not handled while waiting.
    while (running() && deadline.isActive())
        QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents | QEventLoop::WaitForMoreEvents);
    // False when the deadline ended the wait with a render still running.
    return !running();
}

}  // namespace parlowen
