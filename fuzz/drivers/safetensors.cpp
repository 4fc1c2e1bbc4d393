// Safetensors files (a synthesis model's weights): the header, and every
// tensor it names read in each way callers read them.
//
// Beyond crashes it checks the reader's promise that no read leaves the
// file: a mapped file is no heap block, so a sanitizer would not see it.

#include "Auralith/tts/cosyvoice3/SafetensorsFile.h"
#include "fuzz/FuzzSupport.h"

using namespace parlowen::fuzz;
using auralith::SafetensorsFile;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    setUp();
    const Input input{data, size};
    const auto file = freshScratchFolder() / "model.safetensors";
    writeFile(file, input.text());
    auto opened = SafetensorsFile::open(file);
    if (!opened) return 0;
    const auto end = static_cast<std::int64_t>(size);
    check(opened->payloadStart() >= 8 && opened->payloadStart() <= end, "the data section starts outside the file");
    for (const auto& [name, info] : opened->tensors()) {
        check(info.dataStart >= opened->payloadStart() && info.dataStart <= info.dataEnd && info.dataEnd <= end,
              "a tensor's bytes lie outside the data section");
        auto view = opened->rawView(name);
        if (view) {
            check(static_cast<std::int64_t>(view->size()) == info.byteCount(), "a tensor's view has another size");
        }
        auto copy = opened->rawData(name);
        if (view && copy) check(platform::Bytes(view->begin(), view->end()) == *copy, "a tensor's copy differs from its view");
        (void)opened->asFloat32(name);
        (void)opened->asInt32(name);
        (void)opened->scalarInt(name);
        opened->adviseRandomAccess(name);
        (void)SafetensorsFile::rawValue(info.dtype);
    }
    (void)opened->info("missing");
    return 0;
}
