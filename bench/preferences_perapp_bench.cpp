// One keystroke in a per-app hints editor (offscreen) with 50 rules of 50
// hints each, stored in a real settings file: the editor's text normalised,
// the rule list encoded and the whole file written atomically, plus the
// row's summary refreshed. Against it, a bare atomic write of the same bytes
// to a file beside it, in the same run. The keystroke must stay within 2× of
// the bare write, and no row may be rebuilt for it.

#include <benchmark/benchmark.h>

#include <chrono>

#include <QApplication>
#include <QKeyEvent>
#include <QPlainTextEdit>

#include "Parlowen/preferences/views/DictationSections.h"
#include "Parlowen/services/settings/PreferencesStore.h"
#include "bench/BenchMain.h"
#include "platform/defaults/JsonFileUserDefaults.h"
#include "platform/testsupport/TempHome.h"
#include "platform/ui/Animations.h"
#include "platform/values/Files.h"
#include "platform/workspace/ApplicationPicker.h"
#include "platform/workspace/testing/FakeApplicationPicker.h"

namespace {

using parlowen::PerAppRule;
using parlowen::PerAppRuleRow;
using parlowen::PerAppRulesSection;

constexpr int kRules = 50;
constexpr int kHints = 50;
// Both benchmarks time the same count of writes, so a brief run stays short
// whatever the disk's flush costs.
constexpr int kIterations = 300;

std::vector<PerAppRule> manyRules() {
    std::vector<PerAppRule> rules;
    for (int r = 0; r < kRules; ++r) {
        PerAppRule rule;
        rule.bundleId = "org.example.App" + std::to_string(r);
        rule.appName = "App " + std::to_string(r);
        for (int h = 0; h < kHints; ++h)
            rule.extraContextualPhrases.push_back("Hint " + std::to_string(r) + "." + std::to_string(h));
        rules.push_back(std::move(rule));
    }
    return rules;
}

// The Per-App section over a settings file, one row expanded and its hints
// editor focused, the caret at the end.
class PerAppBench {
public:
    PerAppBench() {
        preferences.perAppRules.set(manyRules());
        section.resize(640, 800);
        section.show();
        QApplication::processEvents();
        const auto rules = preferences.perAppRules.get();
        row = section.row(rules[kRules / 2].id);
        row->setExpanded(true);
        section.activateWindow();
        row->hintsEditor()->setFocus();
        row->hintsEditor()->moveCursor(QTextCursor::End);
        QApplication::processEvents();
    }

    // One key typed into the focused editor and handled: the editor's
    // change, the rule normalised, encoded and written, the rows told.
    void key(int code, const QString& text) {
        QKeyEvent press(QEvent::KeyPress, code, Qt::NoModifier, text);
        QApplication::sendEvent(row->hintsEditor(), &press);
        QKeyEvent release(QEvent::KeyRelease, code, Qt::NoModifier, text);
        QApplication::sendEvent(row->hintsEditor(), &release);
    }
    // Alternately adds an "x" to the last hint and takes it away, so every
    // key changes what is stored and the list keeps its size.
    void keystroke(int i) {
        if (i % 2 == 0)
            key(Qt::Key_X, QStringLiteral("x"));
        else
            key(Qt::Key_Backspace, {});
    }
    const std::string& lastHint() {
        for (const auto& r : preferences.perAppRules.get())
            if (r.id == row->id()) return last_ = r.extraContextualPhrases.back();
        return last_ = {};
    }

    testsupport::TempDir dir;
    platform::JsonFileUserDefaults defaults{dir / "defaults.json"};
    parlowen::PreferencesStore preferences{defaults, {}};
    platform::FakeApplicationPicker picker;
    platform::ui::AnimationsOff noAnimations;
    PerAppRulesSection section{preferences, picker};
    PerAppRuleRow* row = nullptr;

private:
    std::string last_;
};

// Each iteration types one key and then writes the file's new bytes bare,
// beside it, so both see the same disk; `timed` says which of the two the
// benchmark reports. The other runs untimed, as does the repaint.
enum class Timed { keystroke, bareWrite };

void runInterleaved(benchmark::State& state, Timed timed) {
    using Clock = std::chrono::steady_clock;
    PerAppBench bench;
    if (!bench.row || !bench.row->hintsEditor()->hasFocus()) {
        state.SkipWithError("the hints editor did not take the focus");
        return;
    }
    const auto file = bench.dir / "defaults.json";
    const auto bare = bench.dir / "bare.json";
    const int built = bench.section.rowsBuilt();
    int i = 0;
    for (auto _ : state) {
        const auto typing = Clock::now();
        bench.keystroke(i++);
        const auto typed = Clock::now();
        QApplication::processEvents();
        auto bytes = platform::readFile(file);
        if (!bytes) {
            state.SkipWithError("the settings file was not written");
            break;
        }
        const auto writing = Clock::now();
        if (!platform::writeFileAtomically(bare, *bytes)) state.SkipWithError("the bare write failed");
        const auto written = Clock::now();
        state.SetIterationTime(std::chrono::duration<double>(timed == Timed::keystroke ? typed - typing
                                                                                       : written - writing)
                                   .count());
    }
    const std::string expected = "Hint " + std::to_string(kRules / 2) + "." + std::to_string(kHints - 1) +
                                 (i % 2 == 1 ? "x" : "");
    if (bench.lastHint() != expected) state.SkipWithError("the typed key did not reach the settings");
    if (bench.section.rowsBuilt() != built) state.SkipWithError("a keystroke rebuilt a row");
    state.counters["rows_rebuilt"] = bench.section.rowsBuilt() - built;
    state.counters["file_bytes"] = static_cast<double>(std::filesystem::file_size(file));
}

void BM_PerAppHintsKeystroke(benchmark::State& state) { runInterleaved(state, Timed::keystroke); }
BENCHMARK(BM_PerAppHintsKeystroke)->Iterations(kIterations)->Unit(benchmark::kMicrosecond)->UseManualTime();

// The atomic write alone, of the settings file's bytes.
void BM_BareAtomicWriteOfTheSettings(benchmark::State& state) { runInterleaved(state, Timed::bareWrite); }
BENCHMARK(BM_BareAtomicWriteOfTheSettings)->Iterations(kIterations)->Unit(benchmark::kMicrosecond)->UseManualTime();

// The offscreen platform and a private home before the application object,
// which lives until the process ends (never torn down after the statics it uses).
const bool kApplication = [] {
    testsupport::isolateHome();
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "bench_preferences_perapp";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);
    return true;
}();

}  // namespace

PARLOWEN_RATIO_TARGET("BM_PerAppHintsKeystroke/iterations:300/manual_time",
                      "BM_BareAtomicWriteOfTheSettings/iterations:300/manual_time", 2.0);
