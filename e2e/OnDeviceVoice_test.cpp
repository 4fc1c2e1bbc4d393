// The on-device voice as a new user meets it: chosen on the Read-Aloud tab
// (which fetches nothing) and downloaded there with Download, its model
// comes from the model hub (here one of the suite's own on
// 127.0.0.1, serving stand-ins of the published files as a mirror would,
// pinned for the program) while the tab shows how far it has come; then a
// selection in another program is read aloud through it and heard, and an
// article shared to Listen Later is rendered with it, and so is the
// podcast the user makes of it from the queue's window. The
// stand-in graph says every phoneme as 300 samples of a 440 Hz tone as loud
// as the voice's style row, so what is heard is plainly this voice.

#include <gtest/gtest.h>

#include <sndfile.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "Auralith/foundation/PublishedModels.h"
#include "Auralith/foundation/testing/PublishedModelGraphs.h"
#include "Auralith/tts/kokoro-ane/testing/KokoroPublishedGraphs.h"
#include "e2e/Audio.h"
#include "e2e/Figures.h"
#include "e2e/Session.h"
#include "e2e/Targets.h"
#include "e2e/TrayMenu.h"
#include "e2e/VoiceHub.h"
#include "platform/testsupport/AccessibilityTree.h"
#include "platform/testsupport/LoopbackServer.h"
#include "platform/testsupport/TempHome.h"

namespace e2e {
namespace {

// The voice's card, with the size of the download the program would make.
std::string quonCard() {
    const auto* row = auralith::findPublishedModel(VoiceHub::kModelId);
    if (!row) return "(no row)";
    const auto model = auralith::standin::withFiles(*row, auralith::testing::kokoroStandInFiles(*row));
    return "Quon voices, Free \u00b7 On-device \u00b7 " + model.downloadSizeText();
}
constexpr const char* kText = "The library opens at nine in the morning.";
constexpr const char* kArticlePath = "/2026/03/valley-survey";
constexpr const char* kArticle = R"(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>The Valley Survey</title></head><body>
<article><h1>The Valley Survey</h1>
<p>The valley survey began on a cold morning in March, when the volunteers met at the old stone bridge.</p>
<p>Over the following weeks they counted the birds at eleven places along the river.</p>
<p>By the end of the spring they had filled four notebooks with what they had seen.</p>
</article></body></html>)";
constexpr const char* kMakePodcast = "Turn this article into a two-host podcast";
// The cloud model's script of the podcast: two hosts, three turns.
constexpr const char* kScript =
    "QUON: So the valley survey started on a cold March morning?\n\n"
    "NELL: Yes, the volunteers met at the old stone bridge and counted birds at eleven places.\n\n"
    "QUON: And by spring they had filled four notebooks.";

// Two articles alike but for one word: "button", which espeak-ng ends with a
// syllabic n (a letter with a combining mark), and "butt", one sound shorter.
constexpr int kWordsPerArticle = 12;
std::string articleOfWord(const std::string& word) {
    std::string paragraph;
    for (int i = 0; i < kWordsPerArticle / 2; ++i) paragraph += (i ? " " : "") + word;
    return "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Sewing</title></head><body>\n"
           "<article><h1>Sewing</h1>\n<p>" + paragraph + ".</p>\n<p>" + paragraph + ".</p>\n</article></body></html>";
}

// A sound file's first channel as 16-bit samples at 16 kHz (every n-th
// sample of a higher rate, enough for a tone far below it); none when it
// cannot be read.
std::optional<std::vector<std::int16_t>> samplesOfFile(const std::filesystem::path& file) {
    SF_INFO info{};
    SNDFILE* sound = sf_open(file.c_str(), SFM_READ, &info);
    if (!sound) return std::nullopt;
    std::vector<std::int16_t> frames(static_cast<std::size_t>(info.frames) * info.channels);
    sf_readf_short(sound, frames.data(), info.frames);
    sf_close(sound);
    const double step = static_cast<double>(info.samplerate) / SpeakersRecording::kRate;
    std::vector<std::int16_t> out;
    for (double at = 0; static_cast<std::size_t>(at) * info.channels < frames.size(); at += step)
        out.push_back(frames[static_cast<std::size_t>(at) * info.channels]);
    return out;
}

// The Listen Later item of `link` as the program last wrote its queue.
std::optional<nlohmann::json> queuedItem(const Session& session, const std::string& link) {
    std::ifstream in(std::filesystem::path(session.environment().value("XDG_DATA_HOME")) /
                     "com.kelvatrum.Parlowen/listen-later-queue.json");
    auto json = nlohmann::json::parse(in, nullptr, false);
    if (json.is_object() && json.contains("items")) json = json["items"];
    if (!json.is_array()) return std::nullopt;
    for (const auto& item : json)
        if (item.value("sourceURL", "") == link) return item;
    return std::nullopt;
}

// Whether a queue item's or a podcast's record has come to its end, well or not.
bool finished(const std::optional<nlohmann::json>& record) {
    return record && (record->value("state", "") == "ready" || record->value("state", "") == "error");
}

// Shares `link` to Listen Later with the share entry, opens the queue's
// window from the tray and waits for the item's render to end well; `item`
// gets the item as the program wrote it.
void shareAndAwaitRender(Session& session, TrayMenu& menu, const Program& program, const std::string& link,
                         std::optional<nlohmann::json>* item) {
    const auto shared = session.run({PARLOWEN_E2E_SHARE_EXTENSION, link}, 20s);
    ASSERT_TRUE(shared.ok()) << shared.describe();
    ASSERT_TRUE(menu.choose("Open Listen Later queue\u2026"));
    ASSERT_TRUE(waitForWindow(session, program.pid(), "Listen Later", 15s))
        << "the queue's window did not open\n" << describeWindows(session, program.pid());
    ASSERT_TRUE(testsupport::waitUntil([&] { return finished(*item = queuedItem(session, link)); }, 60s))
        << (*item ? (*item)->dump() : "(not queued)") << "\n" << program.log();
    ASSERT_EQ((*item)->value("state", ""), "ready") << (*item)->dump() << "\n" << program.log();
}

// Selects the text of a GTK field, reads it aloud with the gesture and checks
// that the speakers played the on-device voice's tone to the reading's end,
// and that this reading did not fall back to the system voice. The speakers'
// recording is kept; `heard` gets its levels.
void expectTheSelectionReadInTheVoicesTone(Session& session, const Program& program, Levels* heard = nullptr) {
    auto started = Target::start(session, TargetKind::gtk, kText);
    ASSERT_TRUE(started) << started.error().description;
    Target& target = **started;
    session.x().chord({"Control_L", "a"});
    ASSERT_TRUE(testsupport::waitUntil([&] { return target.allSelected(); }, 10s)) << "the text is not selected";
    auto recording = SpeakersRecording::start(session, artifactsFolder() / "speakers.raw");
    ASSERT_TRUE(recording) << recording.error().description;
    const std::size_t pressed = (*recording)->position();
    session.x().chord(gestures::kReadAloudKeys);
    ASSERT_TRUE(testsupport::waitUntil([&] { return levelsOf((*recording)->samples(pressed)).audible(); }, 20s))
        << "nothing was heard within 20 s of the gesture\n" << program.log();
    Levels levels;
    testsupport::waitUntil(
        [&] { return (levels = levelsOf((*recording)->samples(pressed))).audible() && levels.trailingSilence() >= 2.0; },
        30s);
    const auto samples = (*recording)->samples(pressed);
    writeWav(artifactsFolder() / "reading.wav", samples, SpeakersRecording::kRate);
    EXPECT_GE(levels.trailingSilence(), 2.0) << "the reading did not end";
    if (heard) *heard = levels;
    const double hz = toneHz(samples);
    ::testing::Test::RecordProperty("tone_hz", std::to_string(hz));
    EXPECT_NEAR(hz, auralith::testing::kToneHz, 40) << "not the on-device voice's tone\n" << program.log();
    const std::string log = program.log();
    EXPECT_NE(log.find("via kokoro"), std::string::npos) << log;
    EXPECT_EQ(log.find("auto-fallback"), std::string::npos) << log;
}

// What both voice roads hold: the desktop, the program and its tray menu,
// the voice's files and the hub that serves them.
class VoiceRoad : public ::testing::Test {
protected:
    testsupport::ShownElements shown() const { return testsupport::shownElements(program->pid()); }
    // Whether a whole reading shows no label that `status` tells of.
    using StatusLabel = std::optional<std::string> (*)(const std::vector<testsupport::AccessibleElement>&);
    bool showsNoStatus(StatusLabel status) const {
        const auto now = shown();
        return now.whole() && !status(now);
    }

    Session session;
    std::optional<Program> program;
    std::optional<TrayMenu> menu;
    testsupport::TempDir files;
    std::unique_ptr<VoiceHub> hub;
    testsupport::LoopbackServer server;
};

class OnDeviceVoice : public VoiceRoad {
protected:
    void SetUp() override {
        PARLOWEN_REQUIRE_OR_SKIP(session.start());
        ASSERT_TRUE(SettingsFile::afterFirstRun().flag("enableListenLater", true).write(session.settingsPath()));
        server.route("GET", kArticlePath,
                     testsupport::LoopbackReply{200, {{"Content-Type", "text/html; charset=utf-8"}}, kArticle});
        for (const char* word : {"button", "butt"})
            server.route("GET", std::string("/sewing/") + word,
                         testsupport::LoopbackReply{200, {{"Content-Type", "text/html; charset=utf-8"}},
                                                    articleOfWord(word)});
        server.route("POST", "/v1/messages",
                     testsupport::LoopbackReply{
                         200,
                         {{"Content-Type", "application/json"}},
                         nlohmann::json{{"content", {{{"type", "text"}, {"text", kScript}}}}}.dump()});
        // The podcast's script model is a cloud model, so the user has given
        // it a key (stored as the Secret Service tools store one).
        const auto stored = session.run({"/bin/sh", "-c",
                                         "printf %s sk-ant-e2e | secret-tool store --label=Anthropic "
                                         "account Parlowen service anthropic"});
        ASSERT_TRUE(stored.ok()) << stored.describe();
        // The model is held back until `release()`, so the tab's progress can be seen.
        hub = std::make_unique<VoiceHub>(server, files.path(), true);
        writeVoicePacks();
        if (HasFailure()) return;
        menu.emplace(session);
        auto started = Program::start(session, hub->environment()
                                                   .with("PARLOWEN_RESOURCE_DIR", (files.path() / "resources").string())
                                                   .with("PARLOWEN_ANTHROPIC_BASE_URL", server.baseUrl()));
        ASSERT_TRUE(started) << started.error().description;
        program.emplace(std::move(*started));
        ASSERT_TRUE(program->waitUntilReady(session));
        menu->follow(program->pid());
    }
    void TearDown() override {
        release();
        endRoad(session, program, HasFailure());
    }

    void writeVoicePacks() { writeLoudVoicePacks(files.path() / "resources"); }
    void release() {
        if (hub) hub->release();
    }

    std::optional<nlohmann::json> queued(const std::string& link) const { return queuedItem(session, link); }

    // The podcast record of the item `id` as the program last wrote it.
    std::optional<nlohmann::json> podcastOf(const std::string& id) const {
        std::ifstream in(std::filesystem::path(session.environment().value("XDG_DATA_HOME")) /
                         "com.kelvatrum.Parlowen/podcast-renders.json");
        const auto json = nlohmann::json::parse(in, nullptr, false);
        if (!json.is_object()) return std::nullopt;
        const auto sameLetter = [](unsigned char a, unsigned char b) { return std::tolower(a) == std::tolower(b); };
        for (const auto& [key, render] : json.items())
            if (std::ranges::equal(key, id, sameLetter)) return render;
        return std::nullopt;
    }

    // The text of the label under the voice cards that tells of the download.
    std::optional<std::string> downloadStatus() const { return downloadStatusIn(shown()); }
    static std::optional<std::string> downloadStatusIn(const std::vector<testsupport::AccessibleElement>& shown) {
        for (const auto& e : shown)
            if (e.role == "label" && (e.name.starts_with("Downloading Quon voices") ||
                                      e.name.starts_with("Quon voices couldn't be downloaded") ||
                                      e.name.starts_with("The download of Quon voices")))
                return e.name;
        return std::nullopt;
    }
};

TEST_F(OnDeviceVoice, ChosenAndDownloadedItShowsProgressThenReadsASelectionAndRendersAnArticleAndItsPodcast) {
    // The user chooses the voice on the Read-Aloud tab.
    ASSERT_TRUE(menu->choose("Preferences\u2026"));
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return testsupport::countShown(shown(), "Settings sections", "list") > 0; }, 15s))
        << describeWindows(session, program->pid()) << testsupport::describeShown(shown());
    ASSERT_TRUE(focusSidebar(program->pid(), 10s));
    session.x().chord({"Home"});
    for (int i = 0; i < 3; ++i) session.x().chord({"Down"});
    const std::string quon = quonCard();
    ASSERT_TRUE(testsupport::waitUntil([&] { return testsupport::countShown(shown(), quon, "push button") > 0; }, 10s))
        << testsupport::describeShown(shown());
    // A keyboard user's choice: the card takes the focus, Space selects it.
    ASSERT_TRUE(testsupport::focusShown(program->pid(), quon));
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            const auto now = shown();
            const auto* card = testsupport::findShown(now, quon, "push button");
            return card && card->focused;
        },
        10s));
    session.x().chord({"space"});
    EXPECT_TRUE(testsupport::waitUntil(
        [&] { return SettingsFile::stored(session.settingsPath(), "readAloudEngine") == "\"kokoro\""; }, 10s))
        << SettingsFile::stored(session.settingsPath(), "readAloudEngine").value_or("(nothing)");
    // The choice fetches nothing: Download does.
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return testsupport::countShown(shown(), "Download", "push button") > 0; }, 10s))
        << testsupport::describeShown(shown()) << program->log();
    EXPECT_EQ(hub->requestCount(), 0u) << "choosing the card fetched the model";
    ASSERT_TRUE(pressButton(program->pid(), "Download"));

    // Its download shows how far it has come, with a way to cancel it.
    std::optional<std::string> status;
    ASSERT_TRUE(testsupport::waitUntil([&] { return (status = downloadStatus()).has_value(); }, 20s))
        << testsupport::describeShown(shown()) << program->log();
    EXPECT_TRUE(status->starts_with("Downloading Quon voices: 0% of ")) << *status;
    EXPECT_TRUE(status->ends_with(". The system voice reads aloud meanwhile.")) << *status;
    EXPECT_GT(testsupport::countShown(shown(), "Cancel", "push button"), 0u) << testsupport::describeShown(shown());

    // The model arrives: the status goes, the voice is ready.
    release();
    EXPECT_TRUE(testsupport::waitUntil([&] { return showsNoStatus(downloadStatusIn); }, 30s))
        << downloadStatus().value_or("") << "\n" << program->log();
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return program->log().find("kokoro: manager initialized") != std::string::npos; }, 60s))
        << program->log();

    // A selection in another program is read aloud with the voice's tone; the
    // voice never fell back to the system voice.
    expectTheSelectionReadInTheVoicesTone(session, *program);
    if (HasFatalFailure()) return;
    EXPECT_EQ(program->log().find("falling back"), std::string::npos) << program->log();

    // An article shared to Listen Later is rendered with the voice: its audio is the same tone.
    const std::string link = server.url(kArticlePath);
    std::optional<nlohmann::json> item;
    shareAndAwaitRender(session, *menu, *program, link, &item);
    if (HasFatalFailure()) return;
    const std::string audio = pathOfFileUrl(item->value("audioFileURL", ""));
    const auto rendered = samplesOfFile(audio);
    ASSERT_TRUE(rendered) << "no readable audio at " << audio;
    const double renderedHz = toneHz(*rendered);
    RecordProperty("render_tone_hz", std::to_string(renderedHz));
    EXPECT_NEAR(renderedHz, auralith::testing::kToneHz, 40) << "not rendered with the on-device voice";
    EXPECT_NE(program->log().find("kokoro render done"), std::string::npos) << program->log();

    // The user makes a podcast of the article from its row and confirms it:
    // both hosts speak with the voice, into a file of its own.
    ASSERT_TRUE(
        testsupport::waitUntil([&] { return static_cast<bool>(pressButton(program->pid(), kMakePodcast)); }, 15s))
        << testsupport::describeShown(shown());
    ASSERT_TRUE(testsupport::waitUntil(
        [&] { return testsupport::countShown(shown(), "Generate podcast", "push button") > 0; }, 15s))
        << testsupport::describeShown(shown());
    ASSERT_TRUE(pressButton(program->pid(), "Generate podcast"));
    const std::string id = item->value("id", "");
    std::optional<nlohmann::json> podcast;
    ASSERT_TRUE(testsupport::waitUntil([&] { return finished(podcast = podcastOf(id)); }, 120s))
        << (podcast ? podcast->dump() : "(no podcast record)") << "\n" << program->log();
    ASSERT_EQ(podcast->value("state", ""), "ready") << podcast->dump() << "\n" << program->log();
    const std::string podcastAudio = pathOfFileUrl(podcast->value("audioURL", ""));
    EXPECT_NE(podcastAudio, audio) << "the podcast took the article's audio file";
    EXPECT_TRUE(samplesOfFile(audio)) << "the article's audio is gone after the podcast";
    const auto spoken = samplesOfFile(podcastAudio);
    ASSERT_TRUE(spoken) << "no readable audio at " << podcastAudio;
    const double podcastHz = toneHz(*spoken);
    RecordProperty("podcast_tone_hz", std::to_string(podcastHz));
    EXPECT_NEAR(podcastHz, auralith::testing::kToneHz, 40) << "not rendered with the on-device voice";
    EXPECT_NE(program->log().find("kokoro: manager initialized (podcast renderer)"), std::string::npos)
        << program->log();
    EXPECT_NE(program->log().find("podcast render done: "), std::string::npos) << program->log();

    // Every sound of a word is spoken: "button" lasts one sound longer than
    // "butt" (its final n is a letter with a mark in espeak-ng's reading).
    std::map<std::string, std::int64_t> frames;
    for (const char* word : {"button", "butt"}) {
        const std::string wordLink = server.url(std::string("/sewing/") + word);
        const auto sharedWord = session.run({PARLOWEN_E2E_SHARE_EXTENSION, wordLink}, 20s);
        ASSERT_TRUE(sharedWord.ok()) << sharedWord.describe();
        std::optional<nlohmann::json> record;
        ASSERT_TRUE(testsupport::waitUntil([&] { return finished(record = queued(wordLink)); }, 60s))
            << (record ? record->dump() : "(not queued)") << "\n" << program->log();
        ASSERT_EQ(record->value("state", ""), "ready") << record->dump() << "\n" << program->log();
        SF_INFO info{};
        SNDFILE* sound = sf_open(pathOfFileUrl(record->value("audioFileURL", "")).c_str(), SFM_READ, &info);
        ASSERT_TRUE(sound) << record->dump();
        sf_close(sound);
        frames[word] = info.frames * 24000 / info.samplerate;
    }
    RecordProperty("button_frames", std::to_string(frames["button"]));
    RecordProperty("butt_frames", std::to_string(frames["butt"]));
    // At any reading speed from half to double, twelve more sounds of the
    // stand-in voice's 300 samples each.
    EXPECT_GE(frames["button"] - frames["butt"], kWordsPerArticle * auralith::testing::kSamplesPerId / 2)
        << "\"button\" is read without its final n";
}

// A voice pack that cannot be read (the default voice's, cut short) keeps
// only its own voice from speaking: the user reads why on the Read-Aloud tab,
// chooses another voice, and a selection is read aloud with it, and an
// article rendered for Listen Later. The model is
// downloaded already; the program runs without the variables that would keep
// ONNX Runtime quiet on their own, and leaves nothing of the runtime's in
// the user's home.
class OnDeviceVoicePacks : public VoiceRoad {
protected:
    void SetUp() override {
        PARLOWEN_REQUIRE_OR_SKIP(session.start());
        ASSERT_TRUE(SettingsFile::afterFirstRun()
                        .json("readAloudEngine", R"("kokoro")")
                        .flag("enableListenLater", true)
                        .write(session.settingsPath()));
        server.route("GET", kArticlePath,
                     testsupport::LoopbackReply{200, {{"Content-Type", "text/html; charset=utf-8"}}, kArticle});
        hub = std::make_unique<VoiceHub>(server, files.path(), false);
        hub->place(session.environment().value("XDG_DATA_HOME"));
        const auto voices = files.path() / "resources/voices";
        writeLoudVoicePacks(files.path() / "resources");
        const auto heart = voices / "af_heart.bin";
        std::filesystem::resize_file(heart, std::filesystem::file_size(heart) / 2);
        if (HasFailure()) return;
        menu.emplace(session);
        auto env = session.environment().without("CI").without("ORT_DISABLE_TELEMETRY");
        const auto hubEnvironment = hub->environment();
        for (const auto& [name, value] : hubEnvironment.all()) env = env.with(name, value);
        auto started = Program::start(env.with("PARLOWEN_RESOURCE_DIR", (files.path() / "resources").string()));
        ASSERT_TRUE(started) << started.error().description;
        program.emplace(std::move(*started));
        ASSERT_TRUE(program->waitUntilReady(session));
        menu->follow(program->pid());
    }
    void TearDown() override { endRoad(session, program, HasFailure()); }

    // What the Read-Aloud tab says of voices that would not load.
    std::optional<std::string> loadStatus() const { return loadStatusIn(shown()); }
    static std::optional<std::string> loadStatusIn(const std::vector<testsupport::AccessibleElement>& shown) {
        for (const auto& e : shown)
            if (e.role == "label" && e.name.starts_with("Quon voices couldn't be loaded")) return e.name;
        return std::nullopt;
    }
    bool logged(const std::string& line) const { return program->log().find(line) != std::string::npos; }
};

TEST_F(OnDeviceVoicePacks, APackCutShortStopsOnlyItsVoiceAndAnotherVoiceChosenReadsAloud) {
    // The start finds Heart's pack cut short: the system voice reads meanwhile.
    ASSERT_TRUE(testsupport::waitUntil([&] { return logged("kokoro: initialize failed"); }, 30s)) << program->log();

    // The Read-Aloud tab names the voice whose pack cannot be read.
    ASSERT_TRUE(openPreferencesTab(*menu, session, program->pid(), 3));
    std::optional<std::string> status;
    ASSERT_TRUE(testsupport::waitUntil([&] { return (status = loadStatus()).has_value(); }, 15s))
        << testsupport::describeShown(shown()) << program->log();
    EXPECT_NE(status->find("the voice pack for Heart can't be read"), std::string::npos) << *status;

    // Another voice is chosen as a keyboard user chooses it (its row takes
    // the focus, Space selects it): the voice starts with it, and the tab
    // has nothing more to tell.
    const std::string bella = "Bella, Female";
    ASSERT_TRUE(testsupport::waitUntil([&] { return testsupport::countShown(shown(), bella) > 0; }, 10s))
        << testsupport::describeShown(shown());
    ASSERT_TRUE(testsupport::focusShown(program->pid(), bella)) << testsupport::describeShown(shown());
    ASSERT_TRUE(testsupport::waitUntil(
        [&] {
            const auto now = shown();
            return std::ranges::any_of(now, [&](const auto& e) { return e.name == bella && e.focused; });
        },
        10s))
        << testsupport::describeShown(shown());
    session.x().chord({"space"});
    const auto chosen = std::chrono::steady_clock::now();
    ASSERT_TRUE(testsupport::waitUntil([&] { return logged("kokoro: manager initialized"); }, 30s)) << program->log();
    const double ready = std::chrono::duration<double>(std::chrono::steady_clock::now() - chosen).count();
    EXPECT_TRUE(logged("read-aloud: the on-device voice is tried again with the new voice")) << program->log();
    EXPECT_EQ(SettingsFile::stored(session.settingsPath(), "kokoroVoiceIdentifier"), R"("af_bella")");
    EXPECT_TRUE(testsupport::waitUntil([&] { return showsNoStatus(loadStatusIn); }, 10s)) << loadStatus().value_or("");

    // A selection is read aloud with the chosen voice: the on-device voice's tone.
    Levels levels;
    expectTheSelectionReadInTheVoicesTone(session, *program, &levels);
    if (HasFatalFailure()) return;
    recordFigure("ondevice.choice_to_ready", {ready});
    if (levels.firstAudio()) recordFigure("ondevice.first_audio", {*levels.firstAudio()});

    // An article shared to Listen Later is rendered in the chosen voice too:
    // its audio has the on-device voice's tone, with no fall-back.
    const std::string link = server.url(kArticlePath);
    std::optional<nlohmann::json> item;
    shareAndAwaitRender(session, *menu, *program, link, &item);
    if (HasFatalFailure()) return;
    EXPECT_EQ(item->value("voiceID", ""), "af_bella") << item->dump();
    const auto rendered = samplesOfFile(pathOfFileUrl(item->value("audioFileURL", "")));
    ASSERT_TRUE(rendered) << "no readable audio in " << item->dump();
    EXPECT_NEAR(toneHz(*rendered), auralith::testing::kToneHz, 40) << "not rendered with the on-device voice\n"
                                                                   << program->log();
    EXPECT_TRUE(logged("kokoro render done")) << program->log();
    EXPECT_FALSE(logged("kokoro failed for")) << program->log();

    // Nothing of ONNX Runtime's own in the user's home.
    const std::filesystem::path home = session.environment().value("HOME");
    const std::filesystem::path cache = session.environment().value("XDG_CACHE_HOME", (home / ".cache").string());
    for (const auto& left : {home / ".cache/Microsoft", cache / "Microsoft"})
        EXPECT_FALSE(std::filesystem::exists(left)) << left << " was written";
}

}  // namespace
}  // namespace e2e
