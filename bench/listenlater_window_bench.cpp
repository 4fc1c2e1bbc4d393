// One render-progress update in the Listen Later window (offscreen): the
// store's change, the window's diff, the card's new state and the repaint,
// with 500 items listed against the same with 1 item listed, in the same
// run. Only the rendering item's card may redraw, so the larger list must
// stay within 2× of the smaller.

#include <benchmark/benchmark.h>

#include <QApplication>
#include <QEvent>

#include "Parlowen/listenlater/render/player/testing/PlayerFixture.h"
#include "Parlowen/listenlater/window/views/ListenLaterContent.h"
#include "bench/BenchMain.h"
#include "platform/defaults/testing/FakeUserDefaults.h"
#include "platform/ui/Animations.h"
#include "platform/workspace/Workspace.h"
#include "platform/workspace/testing/FakeWorkspace.h"

namespace {

using parlowen::ListenLaterContent;
using parlowen::QueueItem;
using parlowen::QueueRowView;
using platform::Uuid;

// Counts the paint events the cards receive, to tell a repaint of one card
// from a repaint of the list.
class CardPaintCounter : public QObject {
public:
    int paints = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint && dynamic_cast<QueueRowView*>(watched)) ++paints;
        return false;
    }
};

// The window's content on the doubles of its tests: `listed` items, the
// newest of which is rendering.
class WindowBench final : public parlowen::testing::PlayerFixture {
public:
    explicit WindowBench(int listed) {
        for (int i = 0; i < listed - 1; ++i) queued("Read article " + std::to_string(i), 1000 + i, QueueItem::State::ready);
        rendering = queued("The article rendering now", 1000 + listed, QueueItem::State::rendering).id;
        content = std::make_unique<ListenLaterContent>(ListenLaterContent::Dependencies{
            main, queue, preferences, *player, podcasts, podcastStore, progress, workspace, shareRequested, {}, nullptr});
        content->resize(540, 640);
        content->show();
        main.runUntilIdle();
        QApplication::processEvents();
        qApp->installEventFilter(&counter);
    }
    ~WindowBench() override { qApp->removeEventFilter(&counter); }
    void TestBody() override {}

    // One progress step of the rendering item, handled and painted.
    void step(double fraction) {
        progress.update(rendering, fraction);
        main.runUntilIdle();
        QApplication::processEvents();
    }
    std::size_t cards() const { return content->cards().size(); }
    double shownProgress() const { return content->card(rendering)->state().progress.value_or(-1); }

    parlowen::PodcastRenderStore podcastStore{main, clock, home / "podcast-renders.json"};
    platform::FakeUserDefaults defaults;
    parlowen::PreferencesStore preferences{defaults, {}};
    platform::FakeWorkspace workspace;
    platform::Signal<Uuid> shareRequested;
    platform::ui::AnimationsOff noAnimations;
    CardPaintCounter counter;
    Uuid rendering;
    std::unique_ptr<ListenLaterContent> content;

private:
    QueueItem queued(const std::string& title, double createdAt, QueueItem::State state) {
        auto item = QueueItem::create({.id = Uuid::random(), .text = "Text of " + title, .title = title,
                                       .sourceApp = "Mail", .state = state,
                                       .createdAt = platform::Date::fromTimeIntervalSinceReferenceDate(createdAt)});
        queue.ingest(item);
        return item;
    }
};

void BM_RenderProgressUpdate(benchmark::State& state) {
    WindowBench window(static_cast<int>(state.range(0)));
    if (window.cards() != static_cast<std::size_t>(state.range(0))) {
        state.SkipWithError("the window does not list every item");
        return;
    }
    // Steps of 2 %, wrapping: each moves the stored value.
    int i = 0;
    auto fraction = [&i] { return (i % 50) * 0.02; };
    window.step(fraction());
    window.counter.paints = 0;
    for (auto _ : state) {
        ++i;
        window.step(fraction());
    }
    if (window.shownProgress() != fraction()) state.SkipWithError("the card does not show the latest progress");
    state.counters["listed"] = static_cast<double>(window.cards());
    state.counters["card_paints_per_update"] = static_cast<double>(window.counter.paints) / static_cast<double>(i);
}
BENCHMARK(BM_RenderProgressUpdate)->Arg(1)->Arg(500)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The offscreen platform before the application object, which lives until
// the process ends (never torn down after the statics it uses).
const bool kApplication = [] {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "bench_listenlater_window";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);
    return true;
}();

}  // namespace

PARLOWEN_RATIO_TARGET("BM_RenderProgressUpdate/500/real_time", "BM_RenderProgressUpdate/1/real_time", 2.0);
