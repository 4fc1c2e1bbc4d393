// The dictation history: recogniser text that the history trims, keeps and
// shows as a one-line preview in the menu.
//
// The input is several dictations separated by NUL bytes. Beyond crashes it
// checks the history's own promises: at most five entries, newest first,
// none empty, and a preview of valid text is valid text on one line.

#include "Parlowen/dictation/DictationHistory.h"
#include "fuzz/FuzzSupport.h"
#include "platform/text/Unicode.h"

using namespace parlowen;
using namespace parlowen::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    setUp();
    const Input input{data, size};
    platform::FixedClock clock{platform::Date::fromTimeIntervalSinceReferenceDate(700000000)};
    DictationHistory history(clock);
    for (std::string_view text : input.split(std::string_view("\0", 1), 16)) {
        history.record(text);
        clock.advance(1);
    }
    const auto entries = history.entries().get();
    check(entries.size() <= DictationHistory::kCapacity, "the history holds more than its capacity");
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& entry = entries[i];
        check(!entry.text.empty(), "the history kept an empty dictation");
        if (i > 0) check(entries[i - 1].recordedAt >= entry.recordedAt, "the history is not newest first");
        const std::string preview = entry.preview();
        if (platform::text::isValidUtf8(entry.text)) {
            check(platform::text::isValidUtf8(preview), "the preview of valid text is not valid UTF-8");
            check(preview.find('\n') == std::string::npos && preview.find('\t') == std::string::npos,
                  "the preview is not one line");
            check(platform::text::graphemeCount(preview) <= 60, "the preview is longer than 60 characters");
        }
    }
    history.clear();
    check(history.entries().get().empty(), "clearing left entries behind");
    return 0;
}
