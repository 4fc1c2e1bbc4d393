// Listen Later as a user meets it, against a news site served on 127.0.0.1:
// an article (title, paragraphs, a hero image, navigation and footer) added
// through the tray menu's "Add URL to Listen Later…" becomes an item with
// the article's text and nothing else, audio of a length that fits the
// text, and a reading heard on the speakers; the player opened from its card
// names every control to a screen reader; the queue is the same after a
// restart. Links that lead to no article are answered with their message
// and queue nothing. The share extension's program, run with a link, adds
// the article whether the application runs or starts later; run with no
// link, it refuses. A quit during a render ends the program cleanly and the
// next start renders the item again; a podcast made again is the one its
// card plays.

#include <gtest/gtest.h>

#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numbers>
#include <optional>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "e2e/Audio.h"
#include "e2e/Figures.h"
#include "e2e/Session.h"
#include "e2e/TrayMenu.h"
#include "e2e/UnnamedControls.h"
#include "platform/testsupport/AccessibilityTree.h"
#include "platform/testsupport/LoopbackServer.h"
#include "platform/values/Bytes.h"

namespace e2e {
namespace {

constexpr const char* kAddURL = "Add URL to Listen Later\u2026";
constexpr const char* kOpenQueue = "Open Listen Later queue\u2026";
constexpr const char* kArticleTitle = "The Valley Survey Counts Its Birds";

const std::vector<std::string> kParagraphs{
    "The valley survey began on a cold morning in March.",
    "Over the following weeks the volunteers counted birds at eleven places along the river, and wrote down every "
    "heron that came to the shallows near the old stone bridge.",
    "By the end of the spring they had filled four notebooks, and the town council agreed to publish the results so "
    "that anyone could compare them with the counts of earlier years.",
    "The team plans to repeat the survey next year, and it is looking for more people who can spare a few mornings "
    "and do not mind getting their boots wet.",
};

// Words of the page that belong to no article: navigation, a sign-up box, the footer.
const std::vector<std::string> kBoilerplate{"Sign up for our newsletter", "Weather", "All rights reserved",
                                            "Privacy policy"};

std::string articlePage() {
    std::string body;
    for (const auto& p : kParagraphs) body += "<p>" + p + "</p>\n";
    return std::string(R"(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<title>)") + kArticleTitle + R"( | The Valley Courier</title>
<meta property="og:image" content="/images/hero.png">
<link rel="stylesheet" href="/static/site.css">
<script src="https://ads.invalid/tag.js"></script>
<script>window.analytics = function () {};</script>
</head><body>
<header><nav><a href="/">Home</a> <a href="/news">News</a> <a href="/weather">Weather</a>
<a href="/sport">Sport</a></nav></header>
<main><article>
<h1>)" + kArticleTitle + R"(</h1>
<img src="/images/hero.png" alt="Herons in the shallows">
)" + body + R"(</article>
<aside><iframe src="/ads/banner" width="300" height="250"></iframe>
<h2>Sign up for our newsletter</h2><form><input type="email"><button>Subscribe</button></form></aside>
</main>
<footer><p>&copy; 2026 The Valley Courier. All rights reserved.</p><a href="/privacy">Privacy policy</a></footer>
</body></html>)";
}

// An article long enough that its render can be caught in the middle: some
// 2,000 words, a few seconds of synthesis.
constexpr const char* kLongTitle = "Twelve Years of the Valley Survey";
std::string longArticlePage(int years = 60) {
    std::string body;
    for (int year = 1; year <= years; ++year)
        body += "<p>In year " + std::to_string(year) + " of the survey: " + kParagraphs[year % kParagraphs.size()] +
                " " + kParagraphs[(year + 1) % kParagraphs.size()] + "</p>\n";
    return std::string(R"(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>)") + kLongTitle + R"(</title></head><body>
<main><article><h1>)" + kLongTitle + "</h1>\n" + body + "</article></main></body></html>";
}

// A picture of 1 x 1 pixel.
const std::string kPng(
    "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89\0\0\0\rIDATx\x9c"
    "c\xf8\xcf\xc0\xf0\x1f\0\x05\0\x01\xff\x89\x99=\x1d\0\0\0\0IEND\xae\x42`\x82",
    67);

testsupport::LoopbackReply reply(int status, const std::string& type, std::string body) {
    testsupport::LoopbackReply r;
    r.status = status;
    r.headers = {{"Content-Type", type}};
    r.body = std::move(body);
    return r;
}

std::string articleText() {
    std::string out;
    for (const auto& p : kParagraphs) out += (out.empty() ? "" : " ") + p;
    return out;
}

std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The seconds of sound a file holds; none when it cannot be read.
std::optional<double> audioSeconds(const std::filesystem::path& file) {
    SF_INFO info{};
    SNDFILE* sound = sf_open(file.c_str(), SFM_READ, &info);
    if (!sound) return std::nullopt;
    sf_close(sound);
    if (info.samplerate <= 0) return std::nullopt;
    return static_cast<double>(info.frames) / info.samplerate;
}

class ListenLater : public ::testing::Test {
protected:
    void SetUp() override {
        PARLOWEN_REQUIRE_OR_SKIP(session.start());
        ASSERT_TRUE(settings().write(session.settingsPath()));
        server.route("GET", "/2026/03/valley-survey", reply(200, "text/html; charset=utf-8", articlePage()));
        // What the page brings along, from servers slower than the site's own,
        // as advertisements, style sheets and pictures often come.
        auto hero = reply(200, "image/png", kPng);
        hero.delay = 2s;
        server.route("GET", "/images/hero.png", hero);
        auto style = reply(200, "text/css", "body { font-family: serif; }");
        style.delay = 3s;
        server.route("GET", "/static/site.css", style);
        auto banner = reply(200, "text/html", "<html><body>Advertisement</body></html>");
        banner.delay = 4s;
        server.route("GET", "/ads/banner", banner);
        beforeStart();
        if (HasFailure()) return;
        menu.emplace(session);
        start();
    }
    void TearDown() override { endRoad(session, program, HasFailure()); }

    virtual SettingsFile settings() const { return SettingsFile::afterFirstRun().flag("enableListenLater", true); }
    // What a road's user set up before the program starts (keys, services).
    virtual void beforeStart() {}

    void start() {
        auto started = Program::start(session, environment);
        ASSERT_TRUE(started) << started.error().description;
        program.emplace(std::move(*started));
        ASSERT_TRUE(program->waitUntilReady(session));
        menu->follow(program->pid());
    }

    std::filesystem::path queueFile() const {
        return std::filesystem::path(session.environment().value("XDG_DATA_HOME")) / "com.kelvatrum.Parlowen" /
               "listen-later-queue.json";
    }
    // The queue's items as the program last wrote them (none before it wrote any).
    std::vector<nlohmann::json> items() const {
        auto json = nlohmann::json::parse(readFile(queueFile()), nullptr, false);
        if (json.is_object() && json.contains("items")) json = json["items"];
        if (!json.is_array()) return {};
        return {json.begin(), json.end()};
    }
    // The render cache, where an item's audio is `<ID>.caf` and a render in
    // progress writes `<ID>.caf.rendering`.
    std::filesystem::path cacheFolder() const {
        return std::filesystem::path(session.environment().value("XDG_CACHE_HOME")) / "com.kelvatrum.Parlowen" /
               "listen-later";
    }
    // The cache's files that no render will finish.
    std::vector<std::string> unfinishedRenders() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (std::filesystem::directory_iterator it(cacheFolder(), ec), end; !ec && it != end; it.increment(ec))
            if (it->path().filename().string().ends_with(".rendering")) names.push_back(it->path().filename());
        return names;
    }
    std::optional<nlohmann::json> itemFrom(const std::string& link) const {
        for (const auto& item : items())
            if (item.value("sourceURL", "") == link) return item;
        return std::nullopt;
    }

    bool shows(const std::string& name, const std::string& role) const {
        return testsupport::countShown(testsupport::shownElements(program->pid()), name, role) > 0;
    }
    // Whether a whole reading shows no such element.
    bool showsNo(const std::string& name, const std::string& role) const {
        return testsupport::showsNone(testsupport::shownElements(program->pid()), name, role);
    }
    // The article's title on a card of the queue (wrapped over lines as the card's width wants).
    bool showsTitle() const {
        for (auto e : testsupport::shownElements(program->pid())) {
            std::replace(e.name.begin(), e.name.end(), '\n', ' ');
            if (e.role == "label" && e.name == kArticleTitle) return true;
        }
        return false;
    }
    std::string shown() const { return testsupport::describeShown(testsupport::shownElements(program->pid())); }

    // "Add URL to Listen Later…" as a user gives it a link: the link copied,
    // the entry chosen, the dialog's field filled by a paste and "Queue"
    // pressed with Return. Returns the moment of Return.
    std::optional<Clock::time_point> addLink(const std::string& link) {
        EXPECT_TRUE(session.setClipboard(link));
        auto chosen = menu->choose(kAddURL);
        EXPECT_TRUE(chosen);
        if (!chosen) return std::nullopt;
        if (!testsupport::waitUntil([&] { return shows("Queue", "push button"); }, 15s)) {
            ADD_FAILURE() << "no dialog asks for the link\n" << shown() << program->log();
            return std::nullopt;
        }
        // The keys go to the field once the dialog holds the keyboard; a
        // loaded window manager may hand it over late, so the keys are given
        // again while the dialog stays.
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (!testsupport::waitUntil([&] { return fieldHasFocus(); }, 5s)) {
                const auto windows = session.x().windowsOf(program->pid());
                if (!windows.empty()) (void)session.focus(windows.back().id);
                testsupport::waitUntil([&] { return fieldHasFocus(); }, 5s);
            }
            session.x().chord({"Control_L", "a"});
            session.x().chord({"Control_L", "v"});
            const auto pressed = Clock::now();
            session.x().chord({"Return"});
            if (testsupport::waitUntil([&] { return showsNo("Queue", "push button"); }, 5s)) return pressed;
        }
        ADD_FAILURE() << "the dialog stays open\n" << shown();
        return std::nullopt;
    }

    bool fieldHasFocus() const { return testsupport::focusedOn(program->pid(), "text"); }

    // Waits for the item of `link` to be ready; the seconds from `pressed`.
    std::optional<double> secondsUntilReady(const std::string& link, Clock::time_point pressed,
                                            std::size_t itemsBefore) {
        std::optional<Clock::time_point> ready;
        testsupport::waitUntil(
            [&] {
                const auto all = items();
                if (all.size() <= itemsBefore) return false;
                const auto& newest = all.front();  // new items go to the front
                if (newest.value("sourceURL", "") != link) return false;
                if (newest.value("state", "") == "ready") ready = Clock::now();
                return newest.value("state", "") == "ready" || newest.value("state", "") == "error";
            },
            60s);
        if (!ready) return std::nullopt;
        return secondsBetween(pressed, *ready);
    }

    Session session;
    testsupport::LoopbackServer server;
    // Besides the session's: where the program finds the cloud services.
    platform::Environment environment;
    std::optional<TrayMenu> menu;
    std::optional<Program> program;
};

TEST_F(ListenLater, AnArticleBecomesCleanTextAndAudioIsHeardAndStaysQueuedAfterARestart) {
    const std::string link = server.url("/2026/03/valley-survey");
    const auto pressed = addLink(link);
    ASSERT_TRUE(pressed);
    const auto first = secondsUntilReady(link, *pressed, 0);
    ASSERT_TRUE(first) << "the article did not become a ready item within 60 s\n"
                       << readFile(queueFile()) << "\n" << program->log();
    recordFigure("listenlater.queue_to_ready.first", {*first});

    auto item = itemFrom(link);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->value("title", ""), kArticleTitle);
    const std::string text = item->value("text", "");
    EXPECT_EQ(text, articleText());
    for (const auto& words : kBoilerplate) EXPECT_EQ(text.find(words), std::string::npos) << words << " in: " << text;

    // Audio of a length that fits the text: a voice speaks 100 to 300 words a minute.
    const std::filesystem::path audio = pathOfFileUrl(item->value("audioFileURL", ""));
    const auto seconds = audioSeconds(audio);
    ASSERT_TRUE(seconds) << "no readable audio at " << audio;
    const double words = static_cast<double>(wordsOf(text).size());
    EXPECT_GE(*seconds, words / 300 * 60);
    EXPECT_LE(*seconds, words / 100 * 60);
    EXPECT_NEAR(item->value("durationSec", 0.0), *seconds, 0.5);
    // The hero image is fetched beside the render.
    ASSERT_TRUE(testsupport::waitUntil([&] { return itemFrom(link)->contains("heroImageURL"); }, 15s))
        << readFile(queueFile());
    EXPECT_EQ(readFile(pathOfFileUrl(itemFrom(link)->value("heroImageURL", ""))), kPng);

    // Later adds in the same session.
    std::vector<double> later;
    for (int i = 0; i < 2; ++i) {
        const auto again = addLink(link);
        ASSERT_TRUE(again);
        const auto took = secondsUntilReady(link, *again, items().size());
        ASSERT_TRUE(took) << "a later add did not become ready\n" << program->log();
        later.push_back(*took);
    }
    recordFigure("listenlater.queue_to_ready", later);

    // Played from the queue's window, heard on the speakers.
    ASSERT_TRUE(menu->choose(kOpenQueue));
    ASSERT_TRUE(waitForWindow(session, program->pid(), "Listen Later", 15s))
        << describeWindows(session, program->pid());
    ASSERT_TRUE(testsupport::waitUntil([&] { return shows("Play article", "push button"); }, 15s)) << shown();
    auto recording = SpeakersRecording::start(session, artifactsFolder() / "speakers.raw");
    ASSERT_TRUE(recording) << recording.error().description;
    const auto from = (*recording)->position();
    ASSERT_TRUE(pressButton(program->pid(), "Play article"));
    ASSERT_TRUE(testsupport::waitUntil([&] { return levelsOf((*recording)->samples(from)).audible(); }, 15s))
        << "nothing was heard within 15 s of Play\n" << program->log();
    const auto firstSound = *levelsOf((*recording)->samples(from)).firstAudio();
    RecordProperty("first_audio_after_play_s", std::to_string(firstSound));
    // The opening sentence and a little more.
    testsupport::waitUntil(
        [&] { return (*recording)->position() - from >= (firstSound + 8) * SpeakersRecording::kRate; }, 12s);
    const auto samples = (*recording)->samples(from);
    writeWav(artifactsFolder() / "playback.wav", samples, SpeakersRecording::kRate);
    // The opening sentence as the system voice says it, found in what was played.
    const auto played = sentencesPlayed({kParagraphs[0]}, samples);
    ASSERT_TRUE(played) << played.error().description;
    EXPECT_TRUE(played->missing.empty()) << "the article's opening was not played:\n" << played->report;
    std::cout << "[ played   ] " << played->report;
    (void)pressButton(program->pid(), "Pause");

    // The player, opened with a click on the item's card: the window and it
    // name every control to a screen reader, and its Close closes it.
    std::string title;
    for (const auto& e : testsupport::shownElements(program->pid())) {
        std::string flat = e.name;
        std::replace(flat.begin(), flat.end(), '\n', ' ');
        if (e.role == "label" && flat == kArticleTitle) {
            title = e.name;
            break;
        }
    }
    const auto card = testsupport::shownBox(program->pid(), title, "label");
    ASSERT_TRUE(card) << shown();
    session.x().click(card->x + card->width / 2, card->y + card->height / 2);
    ASSERT_TRUE(testsupport::waitUntil([&] { return shows("Back 15 seconds", "push button"); }, 15s))
        << "no player opened\n" << shown();
    EXPECT_TRUE(noUnnamedControls(
        unnamedControls(testsupport::shownElements(program->pid()), "the Listen Later window with its player")));
    ASSERT_TRUE(pressButton(program->pid(), "Close"));
    EXPECT_TRUE(testsupport::waitUntil([&] { return showsNo("Back 15 seconds", "push button"); }, 10s)) << shown();

    // The queue after a restart: the same file, and the items shown.
    ASSERT_TRUE(program->terminate(5s)) << "still running 5 s after SIGTERM";
    const std::string before = readFile(queueFile());
    start();
    EXPECT_EQ(readFile(queueFile()), before);
    ASSERT_TRUE(menu->choose(kOpenQueue));
    EXPECT_TRUE(testsupport::waitUntil([&] { return showsTitle(); }, 15s)) << shown();
    EXPECT_EQ(items().size(), 3u);
}

// The time of day (in seconds) of the program's log line holding `text`, if any.
std::optional<double> logTime(const std::string& log, const std::string& text) {
    const auto at = log.find(text);
    if (at == std::string::npos) return std::nullopt;
    const auto lineStart = log.rfind('\n', at);
    const std::string line = log.substr(lineStart == std::string::npos ? 0 : lineStart + 1, 12);
    int h = 0, m = 0;
    double sec = 0;
    if (std::sscanf(line.c_str(), "%d:%d:%lf", &h, &m, &sec) != 3) return std::nullopt;
    return h * 3600.0 + m * 60.0 + sec;
}

// Quitting while an article renders, by the tray's Quit and by SIGTERM (20
// quits in all, each during a render) and once by SIGKILL: every quit ends
// the program with status 0, the render stops with it and leaves no partial
// file, and the item stays to be rendered. The next start renders it again;
// once one is let run, the item is ready with all of its audio and nothing
// unfinished is left in the cache.
TEST_F(ListenLater, AQuitDuringARenderEndsCleanlyAndTheNextStartRendersTheItemAgain) {
    // Long enough that its render outlasts the tray menu's Quit on a quick
    // machine: the system voice renders the usual article in a few seconds.
    server.route("GET", "/2026/04/survey-years", reply(200, "text/html; charset=utf-8", longArticlePage(300)));
    const std::string link = server.url("/2026/04/survey-years");
    ASSERT_TRUE(addLink(link));
    std::optional<nlohmann::json> item;
    ASSERT_TRUE(testsupport::waitUntil([&] { return (item = itemFrom(link)).has_value(); }, 60s))
        << readFile(queueFile()) << program->log();
    const std::filesystem::path audio = cacheFolder() / (item->value("id", "") + ".caf");
    const std::filesystem::path partial = audio.string() + ".rendering";
    // The program's render writes its partial file (one a killed program left
    // is older than the program that follows).
    auto startedAt = std::filesystem::file_time_type::clock::now();
    const auto rendering = [&] {
        std::error_code ec;
        return std::filesystem::file_size(partial, ec) > 0 && !ec &&
               std::filesystem::last_write_time(partial, ec) > startedAt && !ec;
    };

    constexpr int kQuits = 21;  // 20 that end the program, one SIGKILL
    constexpr int kKilled = 10;
    // A logout or a service manager gives a program a few seconds after
    // SIGTERM; the tray's Quit ends it in a fraction of one. A loaded 2-core
    // machine may take a little longer, never seconds.
    constexpr auto kSigtermToExit = 1500ms;
    int cleanExits = 0;
    for (int quit = 0; quit < kQuits; ++quit) {
        SCOPED_TRACE("quit " + std::to_string(quit + 1));
        if (quit > 0) {
            startedAt = std::filesystem::file_time_type::clock::now();
            auto started = Program::start(session);
            ASSERT_TRUE(started) << started.error().description;
            program.emplace(std::move(*started));
        }
        ASSERT_TRUE(testsupport::waitUntil([&] { return rendering() || !program->running(); }, 60s))
            << "the item does not render\n" << readFile(queueFile()) << program->log();
        ASSERT_TRUE(program->running()) << program->log();
        const bool sigterm = quit > 0 && quit != kKilled;
        const auto quitAt = Clock::now();
        if (quit == 0)
            ASSERT_TRUE(menu->choose("Quit Parlowen"));
        else
            ::kill(program->pid(), quit == kKilled ? SIGKILL : SIGTERM);
        ASSERT_TRUE(program->process().waitForExit(10s)) << "still running 10 s after the quit\n" << program->log();
        const double took = secondsBetween(quitAt, Clock::now());
        if (sigterm) {
            recordFigure("listenlater.sigterm_to_exit", {took});
            EXPECT_LT(took, std::chrono::duration<double>(kSigtermToExit).count())
                << "the program took " << took << " s to end after SIGTERM\n" << program->log();
        }
        const auto status = *program->process().exitStatus();
        if (quit == kKilled) {
            EXPECT_EQ(status.signal, SIGKILL);
            EXPECT_TRUE(std::filesystem::exists(partial)) << "a killed render cannot clear up after itself";
            continue;
        }
        const std::string log = program->log();
        EXPECT_EQ(status.code, 0) << "ended by signal " << status.signal << "\n" << log;
        if (status.code == 0) ++cleanExits;
        // Stopped before the program's end, not cut off by it.
        EXPECT_NE(log.find("render stopped: "), std::string::npos) << log;
        const auto exitLine = log.find("exit code=0");
        // Once its render has stopped, the program ends at once: it does not
        // sleep until something else happens to wake it.
        if (sigterm) {
            const auto stoppedAt = logTime(log, "[com.kelvatrum.Parlowen:app] render stopped: ");
            const auto endedAt = logTime(log, "exit code=0");
            if (stoppedAt && endedAt) {
                EXPECT_LT(*endedAt - *stoppedAt, 0.3) << "the program ended " << *endedAt - *stoppedAt
                                                      << " s after its render stopped\n" << log;
            }
        }
        EXPECT_EQ(log.find("apple render", exitLine == std::string::npos ? 0 : exitLine), std::string::npos)
            << "the render went on after the program's end\n" << log;
        EXPECT_FALSE(std::filesystem::exists(partial)) << "the stopped render left its partial file";
        EXPECT_FALSE(std::filesystem::exists(audio));
        EXPECT_EQ(itemFrom(link)->value("state", ""), "rendering");
        if (HasFailure()) return;
    }
    EXPECT_EQ(cleanExits, 20);

    start();
    ASSERT_TRUE(testsupport::waitUntil([&] { return itemFrom(link)->value("state", "") != "rendering"; }, 180s))
        << "the item was not rendered again\n" << program->log();
    item = itemFrom(link);
    ASSERT_EQ(item->value("state", ""), "ready") << item->dump() << "\n" << program->log();
    EXPECT_EQ(pathOfFileUrl(item->value("audioFileURL", "")), audio);
    const auto seconds = audioSeconds(audio);
    ASSERT_TRUE(seconds) << "no readable audio at " << audio;
    const double words = static_cast<double>(wordsOf(item->value("text", "")).size());
    EXPECT_GE(*seconds, words / 300 * 60);
    EXPECT_TRUE(unfinishedRenders().empty()) << unfinishedRenders().front();
    ASSERT_TRUE(menu->choose(kOpenQueue));
    EXPECT_TRUE(testsupport::waitUntil([&] { return shows("Play article", "push button"); }, 15s)) << shown();
}

TEST_F(ListenLater, ALinkToNoArticleIsAnsweredWithItsMessageAndNothingIsQueued) {
    server.route("GET", "/missing", reply(404, "text/html", "<html><title>Error response</title>Not Found</html>"));
    server.route("GET", "/report.pdf",
                 reply(200, "application/pdf", "%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\n"));
    server.route("GET", "/data.json", reply(200, "application/json", R"({"title": "Not an article"})"));
    server.route("GET", "/notes.txt", reply(200, "text/plain; charset=utf-8", "Buy milk.\nCall the plumber.\n"));
    testsupport::RefusingPort closed;
    const std::string closedPlace = closed.baseUrl().substr(std::string("http://").size());
    const std::string queueFailed = "Couldn't queue that article";
    const auto notAPage = [](const std::string& what) {
        return "That link leads to " + what + ", not a web page, so there is no article to read.";
    };
    struct Case {
        std::string link, title, message;
    };
    const Case cases[] = {
        {server.url("/missing"), queueFailed,
         "Couldn't fetch the page: the site has no page at that address (error 404)."},
        {server.url("/report.pdf"), queueFailed, notAPage("a PDF document")},
        {server.url("/data.json"), queueFailed, notAPage("JSON data")},
        {closed.url("/story"), queueFailed,
         "Couldn't fetch the page: could not connect to " + closedPlace +
             ". The site may be down, or the address may be wrong."},
        {server.url("/notes.txt"), queueFailed, notAPage("a plain text file")},
        {"ftp://127.0.0.1/pub/article.html", "That doesn't look like a URL",
         "Paste a full http:// or https:// link to the article you want to listen to."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        const auto pressed = addLink(c.link);
        ASSERT_TRUE(pressed);
        const bool answered = testsupport::waitUntil(
            [&] { return shows(c.message, "label") && shows(c.title, "label"); }, 30s);
        EXPECT_TRUE(answered) << "no \"" << c.title << "\" / \"" << c.message << "\"\n" << shown() << program->log();
        if (answered) RecordProperty("answered_after_s", std::to_string(secondsBetween(*pressed, Clock::now())));
        session.x().chord({"Return"});  // OK
        // Gone from the screen too, before the menu is clicked again.
        ASSERT_TRUE(testsupport::waitUntil(
            [&] { return showsNo(c.message, "label") && session.x().windowsOf(program->pid()).empty(); }, 10s))
            << shown() << describeWindows(session, program->pid());
        EXPECT_TRUE(items().empty()) << readFile(queueFile());
    }
    EXPECT_EQ(program->log().find("net::"), std::string::npos);
}

TEST_F(ListenLater, TheShareExtensionsLinkIsQueuedWhileTheProgramRunsAndWhenItStartsLater) {
    const auto share = [&](const std::vector<std::string>& what) {
        std::vector<std::string> argv{PARLOWEN_E2E_SHARE_EXTENSION};
        argv.insert(argv.end(), what.begin(), what.end());
        return session.run(argv, 20s);
    };
    const auto readyItem = [&](const std::string& link) {
        return testsupport::waitUntil(
            [&] {
                auto item = itemFrom(link);
                return item && item->value("state", "") == "ready";
            },
            60s);
    };

    // While the program runs, the user looks at the queue.
    const std::string running = server.url("/2026/03/valley-survey");
    auto shared = share({running});
    ASSERT_TRUE(shared.ok()) << shared.describe();
    ASSERT_TRUE(menu->choose(kOpenQueue));
    ASSERT_TRUE(readyItem(running)) << readFile(queueFile()) << "\n" << program->log();
    EXPECT_EQ(itemFrom(running)->value("title", ""), kArticleTitle);
    EXPECT_EQ(itemFrom(running)->value("text", ""), articleText());

    ASSERT_TRUE(program->terminate(5s));
    const std::string later = server.url("/2026/03/valley-survey?from=share");
    shared = share({later});
    ASSERT_TRUE(shared.ok()) << shared.describe();
    start();
    ASSERT_TRUE(readyItem(later)) << readFile(queueFile()) << "\n" << program->log();
    EXPECT_EQ(items().size(), 2u);

    // No link in what is shared: refused, nothing saved for the program.
    shared = share({"just a few words, no link"});
    EXPECT_NE(shared.exitCode, 0) << shared.describe();
    EXPECT_FALSE(shared.timedOut);
    shared = share({server.url("/2026/03/valley-survey?after=refusal")});
    ASSERT_TRUE(shared.ok()) << shared.describe();
    ASSERT_TRUE(menu->choose(kOpenQueue));
    ASSERT_TRUE(readyItem(server.url("/2026/03/valley-survey?after=refusal"))) << readFile(queueFile());
    EXPECT_EQ(items().size(), 3u) << readFile(queueFile());
}

// A podcast of the queued article, made through the cloud services (here
// the suite's stand-ins on 127.0.0.1): the script model writes two hosts'
// turns, the voice service speaks them. Each podcast it makes is a steady
// tone of its own pitch, so what plays tells which one it is.
class ListenLaterPodcast : public ListenLater {
protected:
    static constexpr const char* kVoicePath = "/v1beta/models/gemini-2.5-flash-preview-tts:generateContent";
    static constexpr double kFirstPitch = 440, kSecondPitch = 660;

    SettingsFile settings() const override { return ListenLater::settings().json("podcastEngine", "\"gemini\""); }
    void beforeStart() override {
        for (const auto& [service, key] : {std::pair{"anthropic", "sk-ant-e2e"}, std::pair{"google-ai-studio", "AIza-e2e"}}) {
            const auto stored = session.run({"/bin/sh", "-c",
                                             std::string("printf %s ") + key + " | secret-tool store --label=" +
                                                 service + " account Parlowen service " + service});
            ASSERT_TRUE(stored.ok()) << stored.describe();
        }
        const std::string script =
            "QUON: So the valley survey began on a cold March morning?\n\n"
            "NELL: It did, and the volunteers counted birds at eleven places along the river.";
        server.route("POST", "/v1/messages",
                     reply(200, "application/json",
                           nlohmann::json{{"content", {{{"type", "text"}, {"text", script}}}}}.dump()));
        server.route("POST", kVoicePath, [this](const testsupport::LoopbackRequest&) {
            const int made = ++podcastsMade;
            auto spoken = reply(200, "application/json", voiceReply(made == 1 ? kFirstPitch : kSecondPitch));
            // The second takes a while: long enough to see the first still offered.
            if (made > 1) spoken.delay = 4s;
            return spoken;
        });
        environment = platform::Environment()
                          .with("PARLOWEN_ANTHROPIC_BASE_URL", server.baseUrl())
                          .with("PARLOWEN_GEMINI_BASE_URL", server.baseUrl());
    }

    // The voice service's answer: four seconds of a tone, 24 kHz 16-bit
    // little-endian mono, base64 in the reply.
    static std::string voiceReply(double hz) {
        platform::Bytes pcm;
        for (int i = 0; i < 4 * 24000; ++i) {
            const auto s = static_cast<std::uint16_t>(
                static_cast<std::int16_t>(std::lround(12000 * std::sin(2 * std::numbers::pi * hz * i / 24000.0))));
            pcm.push_back(static_cast<std::uint8_t>(s & 0xff));
            pcm.push_back(static_cast<std::uint8_t>(s >> 8));
        }
        return nlohmann::json{
            {"candidates",
             {{{"content",
                {{"role", "model"},
                 {"parts", {{{"inlineData", {{"mimeType", "audio/L16;codec=pcm;rate=24000"},
                                              {"data", platform::base64Encode(pcm)}}}}}}}}}}}}
            .dump();
    }

    // The item's podcast record as the program last wrote it.
    std::optional<nlohmann::json> podcastOf(const std::string& id) const {
        const auto json = nlohmann::json::parse(
            readFile(std::filesystem::path(session.environment().value("XDG_DATA_HOME")) /
                     "com.kelvatrum.Parlowen/podcast-renders.json"),
            nullptr, false);
        if (!json.is_object() || !json.contains(id)) return std::nullopt;
        return json[id];
    }

    // "Turn this article into a two-host podcast", then "Generate podcast" on the sheet.
    ::testing::AssertionResult makePodcast() {
        if (!testsupport::waitUntil(
                [&] { return static_cast<bool>(pressButton(program->pid(), "Turn this article into a two-host podcast")); },
                15s))
            return ::testing::AssertionFailure() << "no way to make a podcast\n" << shown();
        if (!testsupport::waitUntil([&] { return shows("Generate podcast", "push button"); }, 15s))
            return ::testing::AssertionFailure() << "no confirmation sheet\n" << shown();
        if (auto pressed = pressButton(program->pid(), "Generate podcast"); !pressed)
            return ::testing::AssertionFailure() << pressed.error().description;
        return ::testing::AssertionSuccess();
    }

    // Presses the card's button `name` and returns the pitch heard over the
    // next two seconds of sound (0: nothing).
    double pressAndHear(const std::string& name) {
        auto recording = SpeakersRecording::start(session, artifactsFolder() / ("speakers-" + name + ".raw"));
        EXPECT_TRUE(recording) << recording.error().description;
        if (!recording) return 0;
        const auto from = (*recording)->position();
        EXPECT_TRUE(pressButton(program->pid(), name));
        if (!testsupport::waitUntil([&] { return levelsOf((*recording)->samples(from)).audible(); }, 15s)) return 0;
        const auto start = (*recording)->position();
        testsupport::waitUntil([&] { return (*recording)->position() - start >= 2 * SpeakersRecording::kRate; }, 10s);
        const auto samples = (*recording)->samples(start);
        writeWav(artifactsFolder() / (name + ".wav"), samples, SpeakersRecording::kRate);
        return toneHz(samples);
    }

    std::atomic<int> podcastsMade{0};
};

// Made again, the podcast on the card is the new one: after the first was
// played a little and paused, the card offers to play the podcast afresh
// (not to resume the first) and plays the second. While the second is
// made, the first can still be played.
TEST_F(ListenLaterPodcast, APodcastMadeAgainIsTheOneTheCardPlays) {
    const std::string link = server.url("/2026/03/valley-survey");
    const auto pressed = addLink(link);
    ASSERT_TRUE(pressed);
    ASSERT_TRUE(secondsUntilReady(link, *pressed, 0)) << readFile(queueFile()) << program->log();
    const std::string id = itemFrom(link)->value("id", "");
    ASSERT_TRUE(menu->choose(kOpenQueue));
    ASSERT_TRUE(waitForWindow(session, program->pid(), "Listen Later", 15s)) << describeWindows(session, program->pid());

    ASSERT_TRUE(makePodcast());
    ASSERT_TRUE(testsupport::waitUntil([&] { return shows("Play podcast", "push button"); }, 60s))
        << podcastOf(id).value_or("(no record)").dump() << "\n" << shown() << program->log();
    const auto first = podcastOf(id);
    ASSERT_EQ(first->value("state", ""), "ready");
    EXPECT_NEAR(pressAndHear("Play podcast"), kFirstPitch, 40) << program->log();
    ASSERT_TRUE(pressButton(program->pid(), "Pause podcast"));
    ASSERT_TRUE(testsupport::waitUntil([&] { return shows("Resume podcast", "push button"); }, 15s)) << shown();

    ASSERT_TRUE(makePodcast());
    ASSERT_TRUE(testsupport::waitUntil([&] { return podcastOf(id)->value("state", "") == "rendering"; }, 30s))
        << podcastOf(id)->dump();
    EXPECT_TRUE(shows("Resume podcast", "push button")) << "the first podcast cannot be played meanwhile\n" << shown();
    ASSERT_TRUE(testsupport::waitUntil([&] { return podcastOf(id)->value("state", "") != "rendering"; }, 60s));
    const auto second = podcastOf(id);
    ASSERT_EQ(second->value("state", ""), "ready") << second->dump() << "\n" << program->log();
    EXPECT_NE(second->value("renderedAt", 0.0), first->value("renderedAt", 0.0));
    EXPECT_EQ(podcastsMade.load(), 2);

    ASSERT_TRUE(testsupport::waitUntil([&] { return shows("Play podcast", "push button"); }, 15s))
        << "the card still offers the first podcast\n" << shown();
    EXPECT_TRUE(showsNo("Resume podcast", "push button")) << shown();
    EXPECT_NEAR(pressAndHear("Play podcast"), kSecondPitch, 40) << "not the new podcast\n" << program->log();
    (void)pressButton(program->pid(), "Pause podcast");
}

}  // namespace
}  // namespace e2e
