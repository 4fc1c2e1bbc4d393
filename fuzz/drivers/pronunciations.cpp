// The stored pronunciation overrides ("pronunciationOverrides" in the
// settings), as the store and the on-device voice's phonemizer read them.
//
// Beyond crashes it checks that an edit loses nothing: after the store has
// added a word and written the list, the stored list reads back as the
// store's entries, the entries it could not read are still there, and a
// value that is no list at all was kept aside before being replaced. A JSON
// text never holds a NUL byte, so a value with one is no list.

#include "Parlowen/readaloud/PronunciationOverrideStore.h"
#include "fuzz/FuzzSupport.h"
#include "platform/defaults/testing/FakeUserDefaults.h"

using namespace parlowen;
using namespace parlowen::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    setUp();
    const Input input{data, size};
    const auto decoded = decodePronunciationOverrides(input.bytes());
    if (decoded) (void)pronunciationIPAMap(decoded->entries);
    if (input.contains(0)) check(!decoded, "stored overrides with a NUL byte were read as a list");

    const std::string key = PronunciationOverrideStore::kDefaultsKey;
    platform::FakeUserDefaults defaults(platform::DefaultsDictionary{{key, platform::DefaultsValue(input.copy())}});
    PronunciationIPAMap handedOver;
    PronunciationOverrideStore store(defaults, [&](const PronunciationIPAMap& map) { handedOver = map; });
    if (decoded) check(store.entries() == decoded->entries, "the store reads other entries than the decoder");
    check(handedOver == store.ipaCache(), "the phonemizer was handed another map than the store's");

    store.addOrUpdate("fuzzword", "FUZZ-word");
    auto stored = defaults.readData(key);
    check(static_cast<bool>(stored), "the store wrote no data after an edit");
    auto reread = decodePronunciationOverrides(stored.value());
    check(reread.has_value(), "the store wrote a list it cannot read");
    check(reread->entries == store.entries(), "the written list reads back as other entries");
    if (decoded) {
        check(reread->skipped == decoded->skipped, "entries the store could not read were lost by an edit");
    } else {
        bool keptAside = false;
        for (const auto& other : defaults.keys())
            if (other != key && defaults.object(other) == platform::DefaultsValue(input.copy())) keptAside = true;
        check(keptAside, "a stored value that is no list was replaced without being kept aside");
    }
    return 0;
}
