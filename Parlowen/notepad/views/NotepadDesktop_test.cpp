// The Notepad on a real desktop: an X display with a window manager, a
// private PulseAudio server whose default microphone hears the null sink
// "speech", PocketSphinx narrowed to a small grammar, the X clipboard and
// notes saved into the documents folder. The test runs itself again on
// the display (OnDisplay.h).

#include <espeak-ng/speak_lib.h>
#include <gtest/gtest.h>

#include <QApplication>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>

#include <fstream>

#include "Parlowen/notepad/views/NotepadHUDController.h"
#include "Parlowen/services/PermissionsManager.h"
#include "Parlowen/services/settings/PreferencesStore.h"
#include "platform/audio/PulseAudio.h"
#include "platform/defaults/testing/FakeUserDefaults.h"
#include "platform/http/testing/FakeHttpClient.h"
#include "platform/keychain/SecretStore.h"
#include "platform/log/CaptureSink.h"
#include "platform/languagemodel/testing/FakeLanguageModel.h"
#include "platform/pasteboard/QtPasteboard.h"
#include "platform/runtime/QtMainExecutor.h"
#include "platform/runtime/WorkerPool.h"
#include "platform/speech/PocketSphinxRecognizer.h"
#include "platform/testsupport/OnDisplay.h"
#include "platform/text/Unicode.h"
#include "platform/ui/Finders.h"
#include "platform/ui/testing/FakeAnnouncer.h"
#include "platform/ui/ReduceMotion.h"
#include "platform/ui/testing/FakeAlertPresenter.h"
#include "platform/values/XdgDirs.h"
#include "platform/permissions/testing/FakePermissionSource.h"
#include "platform/workspace/testing/FakeWorkspace.h"
#include "platform/keychain/testing/FakeSecretStore.h"

namespace parlowen {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

int collectSamples(short* wav, int count, espeak_EVENT* events) {
    if (wav && count > 0) {
        auto* out = static_cast<std::vector<std::int16_t>*>(events->user_data);
        out->insert(out->end(), wav, wav + count);
    }
    return 0;
}

// espeak-ng's voice as one mono float buffer, with a little silence after it.
platform::PcmBuffer speech(const std::string& text) {
    static const int rate = [] {
        const int r = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, 0);
        espeak_SetSynthCallback(collectSamples);
        espeak_SetVoiceByName("en-us");
        return r;
    }();
    std::vector<std::int16_t> samples;
    espeak_Synth(text.c_str(), text.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8, nullptr, &samples);
    espeak_Synchronize();
    samples.resize(samples.size() + static_cast<std::size_t>(rate * 0.5), 0);
    platform::PcmBuffer buffer(platform::PcmFormat::float32(rate, 1), static_cast<std::uint32_t>(samples.size()));
    for (std::size_t i = 0; i < samples.size(); ++i)
        buffer.setSample(0, static_cast<std::uint32_t>(i), samples[i] / 32768.0f);
    buffer.setFrameLength(static_cast<std::uint32_t>(samples.size()));
    return buffer;
}

// Runs a program while the event loop serves the clipboard and the window.
std::string runPumping(const QString& program, const QStringList& arguments) {
    QProcess process;
    process.start(program, arguments);
    testsupport::pumpUntil([&] { return process.state() == QProcess::NotRunning; }, 10s);
    return process.readAllStandardOutput().toStdString();
}

TEST(NotepadDesktop, SpeechAndTypingMixThenCopySaveAndDone) {
    if (!testsupport::onDisplayChild()) {
        testsupport::DesktopSession desktop;
        PARLOWEN_REQUIRE_OR_SKIP(desktop.start());
        testsupport::PulseAudioServer pulse;
        PARLOWEN_REQUIRE_OR_SKIP(pulse.start());
        for (std::vector<std::string> command : {
                 std::vector<std::string>{"pactl", "load-module", "module-null-sink", "sink_name=speech"},
                 {"pactl", "load-module", "module-remap-source", "source_name=speech_mic", "master=speech.monitor"},
                 {"pactl", "set-default-source", "speech_mic"},
             }) {
            auto r = pulse.run(command);
            ASSERT_TRUE(r.ok()) << r.describe();
        }
        testsupport::runCurrentTestOnDisplay(pulse.joinedTo(desktop.environment()), 150s);
        return;
    }

    const platform::Environment env = platform::Environment::fromProcess();
    platform::ScopedLogCapture logs;
    // The whole trail, with the words heard: they are this test's own.
    platform::setRedactPrivate(false);
    auto trail = [&] {
        std::string all;
        for (const auto& m : logs->messages()) all += m + "\n";
        return all;
    };
    // After a key the recogniser begins a new run at the speaker's pause: its
    // task starts once the run before it has settled its words.
    auto listeningAgain = [&] {
        const auto messages = logs->messages();
        for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
            if (m->starts_with("starting new recognition task")) return true;
            if (m->starts_with("notepad: restarting engine accumulator")) return false;
        }
        return false;
    };
    // The words the recogniser settled on in the current run, as the engine
    // reported them (each report holds the run's words so far), once the
    // recogniser has closed an utterance said after the trail's first `from`
    // messages; none before. The grammar keeps it to the test's four words,
    // yet it may still drop or double one ("second" for "second sentence"),
    // so the test asks that the Notepad show what was reported, where it
    // belongs, not that every word was heard.
    auto settledWords = [&](std::size_t from) -> std::optional<std::string> {
        const auto messages = logs->messages();
        bool closed = false;
        std::string words;
        for (std::size_t i = 0; i < messages.size(); ++i) {
            const std::string& m = messages[i];
            if (i >= from && m.find("second pass over the utterance") != std::string::npos) closed = true;
            const auto at = m.find(" combined=\"");
            if (m.starts_with("partial isFinal=") && at != std::string::npos && m.ends_with("\""))
                words = m.substr(at + 11, m.size() - at - 12);
        }
        if (!closed) return std::nullopt;
        return words;
    };
    // Some of the words said were heard (at least half, in order).
    auto heardSome = [](const std::string& said, const std::string& heard) {
        const auto saidWords = platform::text::whiteSpaceSeparatedWords(said);
        const auto heardWords = platform::text::whiteSpaceSeparatedWords(heard);
        std::vector<std::size_t> row(heardWords.size() + 1, 0), next = row;
        for (const auto& w : saidWords) {
            for (std::size_t j = 0; j < heardWords.size(); ++j)
                next[j + 1] = w == heardWords[j] ? row[j] + 1 : std::max(row[j + 1], next[j]);
            std::swap(row, next);
        }
        return row.back() * 2 >= saidWords.size();
    };
    platform::QtMainExecutor main;
    platform::WorkerPool background(2);
    platform::FakeUserDefaults defaults;
    PreferencesStore prefs(defaults, {});
    platform::FakePermissionSource mic{3}, speechPermission{3}, ax{1}, input{0};
    PermissionsManager permissions({mic, speechPermission, ax, input}, main);
    permissions.refresh();
    platform::FakeWorkspace workspace;
    platform::QtPasteboard pasteboard(env);
    platform::FakeLanguageModel languageModel;
    languageModel.setAvailability(platform::LanguageModelAvailability::deviceNotEligible);
    platform::FakeSecretStore secrets;
    KeychainStore keychain(secrets, background);
    platform::FakeHttpClient http;
    platform::PulseAudio pulse(env);
    platform::DocumentsNotesScripting notesFolder(env);
    platform::SystemClock clock;

    testsupport::TempDir grammarDir;
    auto model = platform::PocketSphinxModel::forLocale("en-US");
    ASSERT_TRUE(model) << "pocketsphinx-en-us is not installed";
    model->grammar = grammarDir / "notepad.gram";
    std::ofstream(*model->grammar) << "#JSGF V1.0;\ngrammar notepad;\npublic <utterance> = <word>+;\n"
                                      "<word> = hello | world | second | sentence;\n";
    auto recognizers = [&](const std::optional<std::string>&) -> std::shared_ptr<platform::SpeechRecognizer> {
        // No end of task after a pause: one recognition run per recording run.
        return std::make_shared<platform::PocketSphinxRecognizer>(
            *model, platform::PocketSphinxRecognizer::Options{.endpointSilence = 0});
    };

    NotepadCoordinator notepad({
        .preferences = prefs,
        .permissions = permissions,
        .workspace = workspace,
        .pasteboard = pasteboard,
        .refinement = {languageModel, keychain, http},
        .audio = std::make_unique<AudioCapture>(pulse.makeInputEngine(), pulse, defaults, main),
        .notesExporter = std::make_unique<NotesExporter>(NotesExporter::Dependencies{
            notesFolder, defaults, main, background, clock, "en_US",
            platform::text::TimeZone::system(env)}),
        .makeEngine = NotepadCoordinator::systemRecognizerEngines("en-US", recognizers, background),
        .main = main,
    });
    AudioDeviceCatalog catalog(pulse, main);
    platform::ui::ReduceMotionSwitch reduceMotion;
    platform::ui::FakeAnnouncer announcer;
    platform::ui::FakeAlertPresenter alerts;
    NotepadHUDController hud(notepad, prefs,
                             {catalog, reduceMotion, announcer, alerts, defaults, main, [] { return false; }});

    notepad.open();
    hud.show();
    ASSERT_TRUE(testsupport::pumpUntil([&] { return notepad.isRecording().get(); }, 10s));
    QPlainTextEdit* editor = hud.content()->editor();
    ASSERT_TRUE(testsupport::pumpUntil([&] { return editor->hasFocus() || (editor->setFocus(), false); }, 10s));

    // Speech into the microphone, a second after the capture opened. pacat
    // hands the whole clip to the sound server at once: a busy machine may
    // delay it, but cannot cut gaps into the words, as into a stream that
    // must be fed on time.
    auto play = [&](const std::string& words) {
        const auto clip = speech(words);
        const fs::path file = grammarDir / "speech.raw";
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(clip.floatChannel(0)),
                   static_cast<std::streamsize>(clip.frameLength() * sizeof(float)));
        QProcess pacat;
        pacat.start("pacat", {"--raw", "--device=speech", "--format=float32le", "--channels=1",
                              QString("--rate=%1").arg(clip.format().sampleRate), QString::fromStdString(file)});
        EXPECT_TRUE(testsupport::pumpUntil([&] { return pacat.state() == QProcess::NotRunning; }, 20s));
        EXPECT_EQ(pacat.exitCode(), 0) << pacat.readAllStandardError().toStdString();
    };
    testsupport::pumpUntil([] { return false; }, 1s);
    std::size_t from = logs->messages().size();
    play("hello world");
    std::string first;
    ASSERT_TRUE(testsupport::pumpUntil(
        [&] {
            first = settledWords(from).value_or("");
            return !first.empty() && notepad.displayedText().get() == first;
        },
        20s))
        << notepad.displayedText().get() << "\n" << trail();
    EXPECT_TRUE(heardSome("hello world", first)) << first;
    EXPECT_EQ(editor->toPlainText().toStdString(), first);

    // Typed mid-recording through XTest: it stays, and the next words land after it.
    runPumping("xdotool", {"type", "--delay", "30", " typed"});
    ASSERT_TRUE(testsupport::pumpUntil([&] { return notepad.displayedText().get() == first + " typed"; }, 10s))
        << notepad.displayedText().get() << "\n" << trail();
    // Speech once the recogniser listens again, after a lead-in as at the start.
    ASSERT_TRUE(testsupport::pumpUntil(listeningAgain, 10s)) << trail();
    testsupport::pumpUntil([] { return false; }, 500ms);
    from = logs->messages().size();
    play("second sentence");
    std::string second, all;
    ASSERT_TRUE(testsupport::pumpUntil(
        [&] {
            second = settledWords(from).value_or("");
            all = first + " typed " + second;
            return !second.empty() && notepad.displayedText().get() == all;
        },
        20s))
        << notepad.displayedText().get() << "\n" << trail();
    EXPECT_TRUE(heardSome("second sentence", second)) << second;
    notepad.stopRecording();

    // Copy: the X clipboard holds the text for other programs.
    platform::ui::findNamed<QPushButton>(hud.window(), "copyButton")->click();
    EXPECT_EQ(runPumping("xclip", {"-selection", "clipboard", "-o"}), all);

    // Save: the explainer first, Return allows, one note in the documents folder.
    platform::ui::findNamed<QPushButton>(hud.window(), "saveButton")->click();
    ASSERT_TRUE(testsupport::pumpUntil([&] { return hud.content()->explainer()->isActiveWindow(); }, 10s));
    runPumping("xdotool", {"key", "Return"});
    ASSERT_TRUE(testsupport::pumpUntil(
        [&] { return notepad.saveState().get() == SaveState::saved(); }, 10s));
    EXPECT_TRUE(platform::ui::isShownWithSize(platform::ui::findNamed(hud.window(), "saved")));
    const fs::path folder = platform::XdgDirs(env).documentsDir() / "Parlowen";
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
    ASSERT_EQ(files.size(), 1u);
    std::ifstream in(files[0]);
    const std::string document((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(document.find("<body>\n<h1>Parlowen note · "), std::string::npos) << document;
    EXPECT_NE(document.find("</h1><div>" + all + "</div><div>#parlowen</div>\n</body>"),
              std::string::npos)
        << document;

    // Done closes the window and the Notepad.
    platform::ui::findNamed<QPushButton>(hud.window(), "doneButton")->click();
    testsupport::pumpUntil([&] { return !hud.window()->isVisible(); }, 5s);
    EXPECT_FALSE(hud.window()->isVisible());
    EXPECT_FALSE(notepad.isOpen().get());
}

}  // namespace
}  // namespace parlowen
