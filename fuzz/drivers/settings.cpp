// The settings file ("defaults.json"), as the program reads it at start.
//
// Beyond crashes it checks that nothing is lost: a file that is not read as it
// stands is moved aside with its bytes intact, and what was read comes back
// unchanged after the store has written it out again. A JSON text never holds
// a NUL byte, so a file with one must never be taken as it is.

#include <map>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "platform/defaults/JsonFileUserDefaults.h"

using namespace parlowen::fuzz;
using platform::DefaultsValue;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    setUp();
    const Input input{data, size};
    const auto folder = freshScratchFolder();
    const auto file = folder / "defaults.json";
    writeFile(file, input.text());

    std::map<std::string, DefaultsValue> expected;
    {
        platform::JsonFileUserDefaults store(file);
        for (const auto& key : store.keys())
            if (auto value = store.object(key)) expected.insert_or_assign(key, *value);
        store.set("fuzz.written", DefaultsValue(std::int64_t{1}));
    }
    expected.insert_or_assign("fuzz.written", DefaultsValue(std::int64_t{1}));

    bool movedAside = false;
    for (const auto& [path, bytes] : filesBelow(folder)) {
        if (path == file) continue;
        movedAside = true;
        check(bytes == input.text(), "a settings file moved aside does not hold the original bytes");
    }
    if (input.contains(0)) check(movedAside, "a settings file with a NUL byte was taken as it is");

    platform::JsonFileUserDefaults reread(file);
    std::map<std::string, DefaultsValue> found;
    for (const auto& key : reread.keys())
        if (auto value = reread.object(key)) found.insert_or_assign(key, *value);
    check(found == expected, "the settings read back after a write differ from those read before it");
    return 0;
}
