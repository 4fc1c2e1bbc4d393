/*
 * Keeps measured figures as one JSON file per test in a shared folder, then gathers them back
 * across all tests for a summary. recordFigure reads the current test's file, appends values under
 * a key and rewrites the file. forgetFigures deletes that file so a new run starts empty.
 * recordedValues scans a folder's .json files for one key, and median reduces the result to one
 * number. The files on disk are the only state these functions share; figureSpecs is a fixed table
 * whose keys must match the strings passed to recordFigure exactly for the summary to find them.
 */
#include "e2e/Figures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/runtime/Environment.h"

namespace e2e {

// The table is a function-local static built on first call and returned by reference, so every
// caller shares one vector that lives until the program ends. An empty unit marks a count or ratio
// rather than a time or size. Entries with std::nullopt carry no target, so they are reported
// without any limit.
const std::vector<FigureSpec>& figureSpecs() {
    static const std::vector<FigureSpec> specs{
        {"gesture_to_text.gtk", "end of gesture to text, GTK entry", "s", 0.25},
        {"gesture_to_text.qt", "end of gesture to text, Qt field", "s", 0.25},
        {"gesture_to_text.terminal", "end of gesture to text, terminal", "s", std::nullopt},
        {"readaloud.first_audio", "read-aloud, gesture to first audio", "s", 0.3},
        {"readaloud.longest_gap", "read-aloud, longest gap between sentences", "s", std::nullopt},
        {"readaloud.sentence_match", "read-aloud, least similar sentence (played at 0.7)", "", std::nullopt},
        {"ondevice.choice_to_ready", "on-device voice, another voice chosen to the voice ready", "s", std::nullopt},
        {"ondevice.first_audio", "on-device voice, gesture to first audio", "s", std::nullopt},
        {"idle_cpu", "idle CPU of the program over 60 s", "% of a core", 0.1},
        {"idle_memory", "resident memory after 60 s idle", "MiB", 200},
        {"start_to_tray", "start to the icon in the tray", "s", 2.0},
        {"listenlater.queue_to_ready.first", "Listen Later, Queue to ready, first add", "s", 5.0},
        {"listenlater.queue_to_ready", "Listen Later, Queue to ready, later adds", "s", 3.0},
        {"listenlater.memory", "Listen Later, resident memory 60 s after", "MiB", std::nullopt},
        {"presses.last_to_idle", "twenty quick dictation presses, last press to idle", "s", std::nullopt},
        {"persons_timing.keys_as_typed.terminal", "gesture let go as a person does, xterm: keys typed on as typed (of 3)",
         "", std::nullopt},
        {"persons_timing.keys_left_held.terminal", "gesture let go as a person does, xterm: dictations leaving keys held",
         "", std::nullopt},
        {"persons_timing.keys_as_typed.lxterminal",
         "gesture let go as a person does, LXTerminal: keys typed on as typed (of 3)", "", std::nullopt},
        {"persons_timing.keys_left_held.lxterminal",
         "gesture let go as a person does, LXTerminal: dictations leaving keys held", "", std::nullopt},
        {"ondevice.slow_load.ready_to_text", "dictation held by a 96 s model load, ready to text", "s",
         std::nullopt},
        {"listenlater.sigterm_to_exit", "Listen Later, SIGTERM during a render to the program's end", "s",
         std::nullopt},
        {"wayland.notepad_gesture_to_desktop", "Wayland, Notepad's gesture to it on the user's desktop", "s",
         std::nullopt},
        {"wayland.crash_to_bound", "Wayland, shortcut service's crash to the gestures bound again", "s",
         std::nullopt},
        {"wayland.presses_as_service_returns", "Wayland, presses from service back to 0.5 s after bound",
         "presses", std::nullopt},
        {"wayland_xterm.in_xterm", "Wayland, Xwayland xterm: dictations in it", "", std::nullopt},
        {"wayland_xterm.told_no_field", "Wayland, Xwayland xterm: told 'No text field'", "", std::nullopt},
        {"wayland_xterm.to_verdict", "Wayland, Xwayland xterm: gesture to verdict", "s", std::nullopt},
        {"wayland_xterm.notepad_left_open.recorded", "Wayland xterm, Notepad open: recorded", "", std::nullopt},
        {"wayland_xterm.notepad_left_open.in_xterm", "Wayland xterm, Notepad open: in xterm", "", std::nullopt},
        {"wayland_xterm.notepad_left_open.in_notepad", "Wayland xterm, Notepad open: Notepad copies", "",
         std::nullopt},
        {"perapp.chooser_listed", "Add App… to the chooser listing applications", "s", std::nullopt},
        {"ondevice.failed_load.ready_to_text", "dictation whose model failed to load, two busy cores, ready to text",
         "s", std::nullopt},
        {"x11_paste.reads_after_0_8s.to_verdict", "X11 paste, field reading 0.8 s late, gesture to verdict", "s",
         std::nullopt},
        {"x11_paste.reads_after_2s.to_verdict", "X11 paste, field reading 2 s late, gesture to verdict", "s",
         std::nullopt},
        {"x11_paste.reads_after_2s.in_both", "X11 paste, field reading 2 s late, words also in the Notepad", "",
         std::nullopt},
        {"x11_paste.never_reads.to_verdict", "X11 paste, field never reading, gesture to the Notepad", "s",
         std::nullopt},
        {"x11_paste.reads_after_3s.notepad_left_open.refused", "X11 field 3 s late, Notepad open: refused", "",
         std::nullopt},
        {"x11_paste.reads_after_3s.notepad_left_open.in_both", "X11 field 3 s late, Notepad open: in both", "",
         std::nullopt},
        {"x11_paste.reads_after_3s.notepad_left_open.icewm.refused", "IceWM, Notepad open: refused", "",
         std::nullopt},
        {"x11_paste.reads_after_3s.notepad_left_open.icewm.notepad_in_view", "IceWM, Notepad open: Notepad in view",
         "", std::nullopt},
        {"x11_paste.reads_after_3s.notepad_left_open.icewm.field_kept_keyboard",
         "IceWM, Notepad open: field kept keyboard", "", std::nullopt},
        {"x11_paste.reads_after_3s.notepad_left_open.matchbox.refused", "matchbox, Notepad open: refused", "",
         std::nullopt},
        {"x11_paste.reads_after_3s.notepad_left_open.matchbox.notepad_in_view",
         "matchbox, Notepad open: Notepad in view", "", std::nullopt},
        {"x11_paste.reads_after_3s.notepad_left_open.matchbox.written_into_notepad",
         "matchbox, Notepad open: written into it", "", std::nullopt},
        {"readaloud.beside_notepad.heard", "read-aloud beside a Notepad: heard", "", std::nullopt},
        {"x11_paste.xterm.beside_an_editor_in_its_scope.in_target_only", "X11 xterm, editor in its scope: in xterm only",
         "", std::nullopt},
        {"x11_paste.xterm.beside_an_editor_in_its_scope.editor_kept", "X11 xterm, editor in its scope: editor kept", "",
         std::nullopt},
        {"x11_paste.stopped_terminal.continued_to_text", "X11 paste, stopped xterm continued to its text", "s",
         std::nullopt},
        {"x11_paste.earlier_text_pasted", "X11 paste, the user's own text pasted as the words", "", std::nullopt},
        {"x11_paste.reads_after_0_8s.beside_rereading_manager.to_verdict", "X11 rereading mgr, field 0.8 s: to verdict", "s", std::nullopt},
        {"x11_paste.reads_after_0_8s.beside_polling_manager.to_verdict", "X11 polling mgr, field 0.8 s: to verdict", "s", std::nullopt},
        {"x11_paste.reads_after_1_9s.beside_rereading_manager.to_verdict", "X11 rereading mgr, field 1.9 s: to verdict", "s", std::nullopt},
        {"x11_paste.reads_after_1_9s.beside_rereading_manager.in_both", "X11 rereading mgr, field 1.9 s: Notepad too", "", std::nullopt},
        {"x11_paste.reads_after_1_9s.beside_polling_manager.to_verdict", "X11 polling mgr, field 1.9 s: to verdict", "s", std::nullopt},
        {"x11_paste.reads_after_1_9s.beside_polling_manager.in_both", "X11 polling mgr, field 1.9 s: Notepad too", "", std::nullopt},
        {"x11_paste.never_reads.beside_rereading_manager.to_verdict", "X11 rereading mgr, field never: to Notepad", "s", std::nullopt},
        {"x11_paste.never_reads.beside_polling_manager.to_verdict", "X11 polling mgr, field never: to Notepad", "s", std::nullopt},
        {"x11_paste.stopped_xterm.beside_rereading_manager.to_verdict", "X11 rereading mgr, stopped xterm: to verdict", "s", std::nullopt},
        {"x11_paste.stopped_xterm.beside_polling_manager.to_verdict", "X11 polling mgr, stopped xterm: to verdict", "s", std::nullopt},
        {"x11_paste.xterm.beside_rereading_manager.to_verdict", "X11 rereading mgr, xterm: to verdict", "s", std::nullopt},
        {"x11_paste.xterm.beside_polling_manager.to_verdict", "X11 polling mgr, xterm: to verdict", "s", std::nullopt},
        {"x11_paste.lxterminal.beside_rereading_manager.to_verdict", "X11 rereading mgr, LXTerminal: to verdict", "s", std::nullopt},
        {"x11_paste.lxterminal.beside_polling_manager.to_verdict", "X11 polling mgr, LXTerminal: to verdict", "s", std::nullopt},
        {"x11_paste.sandboxed_lxterminal.beside_polling_manager.to_verdict",
         "X11 polling mgr, LXTerminal behind a bus proxy: to verdict", "s", std::nullopt},
        {"wayland_sandboxed_terminal.read_ms", "Wayland, LXTerminal behind a bus proxy: keys to its counted read", "ms",
         std::nullopt},
        {"x11_paste.chromium.confirmed", "X11 Chromium textarea: pastes confirmed", "", std::nullopt},
        {"x11_paste.chromium.keys_to_read", "X11 Chromium textarea: keys to its read", "ms", std::nullopt},
        {"x11_paste.chromium.to_verdict", "X11 Chromium textarea: gesture to verdict", "s", std::nullopt},
        {"x11_paste.chromium.beside_rereading_manager.keys_to_read", "X11 rereading mgr, Chromium: keys to its read", "ms", std::nullopt},
        {"x11_paste.chromium.beside_polling_manager.keys_to_read", "X11 polling mgr, Chromium: keys to its read", "ms", std::nullopt},
        {"x11_paste.chromium.on_busy_cores.confirmed", "X11 Chromium on busy cores: pastes confirmed", "", std::nullopt},
        {"x11_paste.chromium.on_busy_cores.keys_to_read", "X11 Chromium on busy cores: keys to its read", "ms", std::nullopt},
        {"x11_paste.chromium.on_busy_cores.to_verdict", "X11 Chromium on busy cores: to verdict", "s", std::nullopt},
        {"x11_paste.falkon.in_target_only", "X11 Falkon textarea: words in it once", "", std::nullopt},
        {"x11_paste.falkon.confirmed", "X11 Falkon textarea: pastes confirmed", "", std::nullopt},
        {"x11_paste.falkon.keys_to_read", "X11 Falkon textarea: keys to its read", "ms", std::nullopt},
        {"x11_paste.falkon.to_verdict", "X11 Falkon textarea: gesture to verdict", "s", std::nullopt},
        {"x11_paste.firefox.in_target_only", "X11 Firefox textarea: words in it once", "", std::nullopt},
        {"x11_paste.firefox.confirmed", "X11 Firefox textarea: pastes confirmed", "", std::nullopt},
        {"x11_paste.firefox.keys_to_read", "X11 Firefox textarea: keys to its read", "ms", std::nullopt},
        {"x11_paste.firefox.to_verdict", "X11 Firefox textarea: gesture to verdict", "s", std::nullopt},
        {"x11_paste.firefox.page_without_a_field.in_notepad_only", "X11 Firefox, no field: in the Notepad", "",
         std::nullopt},
        {"x11_paste.firefox.page_without_a_field.announced_pasted", "X11 Firefox, no field: told as pasted", "",
         std::nullopt},
        {"x11_paste.firefox.click_below_the_textarea.in_notepad_only", "X11 Firefox, click below: in the Notepad", "",
         std::nullopt},
        {"x11_paste.firefox.click_below_the_textarea.announced_pasted", "X11 Firefox, click below: told as pasted", "",
         std::nullopt},
        {"wayland_falkon.in_target_once", "Wayland Falkon textarea: words in it once", "", std::nullopt},
        {"wayland_falkon.twice", "Wayland Falkon textarea: words in it twice", "", std::nullopt},
        {"wayland_falkon.confirmed", "Wayland Falkon textarea: pastes confirmed", "", std::nullopt},
        {"wayland_falkon.keys_to_read", "Wayland Falkon textarea: keys to its read", "ms", std::nullopt},
        {"wayland_falkon.to_verdict", "Wayland Falkon textarea: gesture to verdict", "s", std::nullopt},
        {"x11_paste.xterm.without_x_resource.to_verdict", "X11 without X-Resource, xterm: to verdict", "s", std::nullopt},
        {"x11_paste.xterm.without_x_resource.keys_to_read", "X11 without X-Resource, xterm: keys to its read", "ms", std::nullopt},
        {"x11_paste.xterm.over_tcp.to_verdict", "X11 xterm over TCP: to verdict", "s", std::nullopt},
        {"x11_paste.xterm.over_tcp.keys_to_read", "X11 xterm over TCP: keys to its read", "ms", std::nullopt},
        {"editor.writer_kf5.to_end", "Writer (KDE), gesture's end to the words in", "s", std::nullopt},
        {"editor.writer_kf5.copies", "Writer (KDE), copies of the words each time", "", std::nullopt},
        {"editor.writer_gtk3.to_end", "Writer (GTK 3), gesture's end to words in", "s", std::nullopt},
        {"editor.writer_gtk3.copies", "Writer (GTK 3), copies of the words each time", "", std::nullopt},
        {"editor.writer_gen.to_end", "Writer (X11), gesture's end to the words in", "s", std::nullopt},
        {"editor.writer_gen.copies", "Writer (X11), copies of the words each time", "", std::nullopt},
        {"editor.kwrite.to_end", "KWrite, gesture's end to the words in", "s", std::nullopt},
        {"editor.kwrite.copies", "KWrite, copies of the words each time", "", std::nullopt},
        {"editor.kate_completion.to_end", "Kate, completion list shown, to the words in", "s", std::nullopt},
        {"editor.kate_completion.copies", "Kate, completion list shown, copies each time", "", std::nullopt},
        {"editor.kwrite_completion.to_end", "KWrite, completion list shown, to the words in", "s", std::nullopt},
        {"editor.kwrite_completion.copies", "KWrite, completion list shown, copies each time", "", std::nullopt},
        {"file_view.thunar.in_notepad", "Thunar's file view: dictations in the Notepad", "", std::nullopt},
        {"file_view.thunar.told_no_field", "Thunar's file view: told 'No text field'", "", std::nullopt},
        {"file_view.thunar.pasted", "Thunar's file view: dictations pasted", "", std::nullopt},
        {"editor.calc.to_end", "Calc (default), gesture's end to the words in", "s", std::nullopt},
        {"editor.calc.copies", "Calc (default), copies of the words each time", "", std::nullopt},
        {"editor.calc_kf5.to_end", "Calc (KDE), gesture's end to the words in", "s", std::nullopt},
        {"editor.calc_kf5.copies", "Calc (KDE), copies of the words each time", "", std::nullopt},
    };
    return specs;
}

// The path is looked up again on every call, not cached, so each record and the summary resolve it
// the same way only if the environment stays unchanged.
std::filesystem::path figuresFolder() {
    // Reads PARLOWEN_E2E_FIGURES from the process environment, with the PARLOWEN_E2E_FIGURES_DIR
    // macro given as the second argument, the value used when the variable is absent.
    return platform::Environment::fromProcess().value("PARLOWEN_E2E_FIGURES", PARLOWEN_E2E_FIGURES_DIR);
}

namespace {

// Names the record after the running googletest test as "<suite>.<name>.json" inside
// figuresFolder(). Calls made outside any test share the single name "outside-a-test.json".
std::filesystem::path recordOfThisTest() {
    std::string test = "outside-a-test";
    // current_test_info() returns null when no test is running, which is why the fallback name
    // above is set first.
    if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info())
        test = std::string(info->test_suite_name()) + "." + info->name();
    // Parameterized suites and tests have names such as "Inst/Suite" and "Case/0". Unreplaced, the
    // slashes would put the file in a subfolder that recordedValues never scans, because it does
    // not recurse. With this step the example becomes "Inst-Suite.Case-0.json".
    std::replace(test.begin(), test.end(), '/', '-');
    return figuresFolder() / (test + ".json");
}

}  // namespace

// Deletes only the current test's file; other tests' records in the folder stay.
void forgetFigures() {
    std::error_code ec;
    // The error_code overload keeps a missing file or missing folder from throwing; in that case
    // nothing is removed and the call simply returns.
    std::filesystem::remove(recordOfThisTest(), ec);
}

// A read-modify-write of the whole file. Values are appended, never replaced, so repeated calls
// with the same key in one test build up one array. Example: a file holding {"k":[1.0]} after
// recordFigure("k", {2, 3}) holds {"k":[1.0,2.0,3.0]}. Values from earlier runs stay unless
// forgetFigures ran first.
void recordFigure(const std::string& key, const std::vector<double>& values) {
    const auto file = recordOfThisTest();
    std::error_code ec;
    // Ensures the folder exists before the write at the end; errors go into ec and are not
    // reported here.
    std::filesystem::create_directories(file.parent_path(), ec);
    nlohmann::json record = nlohmann::json::object();
    // Parsing with exceptions off turns malformed JSON into a discarded value instead of throwing.
    // An absent file leaves the empty object in place.
    if (std::ifstream in(file); in) record = nlohmann::json::parse(in, nullptr, false);
    // A corrupt record, or one whose top level is not an object, is replaced by an empty object.
    // Its earlier contents are lost when the file is rewritten.
    if (!record.is_object()) record = nlohmann::json::object();
    // operator[] creates a null entry for a new key, and nlohmann's push_back turns a null into an
    // array. With an empty values vector the loop does nothing, so the key is not added, but the
    // file is still written below.
    for (double v : values) record[key].push_back(v);
    // The trunc mode replaces the old contents, and dump(1) indents by one space. The temporary
    // stream flushes and closes at the end of this statement.
    std::ofstream(file, std::ios::trunc) << record.dump(1) << "\n";
}

// Gathers the key's numbers from every .json file directly inside folder, whichever test wrote it.
// The scan does not recurse, and directory order is unspecified, so the order of the result is
// too; median sorts, so its answer does not depend on that order.
std::vector<double> recordedValues(const std::filesystem::path& folder, const std::string& key) {
    std::vector<double> out;
    std::error_code ec;
    // With the error_code overload, a missing or unreadable folder yields an end iterator, so the
    // loop is skipped and the result is empty.
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        // Skips any other file that sits in the folder.
        if (entry.path().extension() != ".json") continue;
        std::ifstream in(entry.path());
        auto record = nlohmann::json::parse(in, nullptr, false);
        // A file that does not parse, is not an object, lacks the key or holds it as a non-array
        // is skipped whole. contains() is checked before record[key], so the lookup never inserts
        // a null entry.
        if (!record.is_object() || !record.contains(key) || !record[key].is_array()) continue;
        // Only numeric elements are taken: integers convert through get<double>(), while strings,
        // nulls and booleans are passed over.
        for (const auto& v : record[key])
            if (v.is_number()) out.push_back(v.get<double>());
    }
    return out;
}

// Takes the vector by value, so sorting leaves the caller's data unchanged.
double median(std::vector<double> values) {
    // An empty input gives 0, which a caller cannot tell apart from a real median of 0.
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    // An odd count takes the middle element, and an even count averages the two middle ones.
    // Example: {3,1,2} sorts to {1,2,3}, n=3, index 1 gives 2. {4,1,3,2} sorts to {1,2,3,4}, n=4,
    // and (values[1]+values[2])/2 = (2+3)/2 = 2.5.
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace e2e
