// Audio a cloud voice streams: a body of 16-bit samples in the chunks a
// server sends (cut at "\n~~\n"; an empty chunk comes as no bytes and no
// pointer, as the HTTP layer hands it over), cut into playable buffers.
//
// Beyond crashes it checks that the buffers hold every whole sample of the
// body, in order.

#include <cstring>
#include <vector>

#include "Parlowen/readaloud/CloudVoiceEngine.h"
#include "fuzz/FuzzSupport.h"

using namespace parlowen::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    setUp();
    const Input input{data, size};
    std::vector<std::uint8_t> body;
    std::vector<std::uint8_t> played;
    parlowen::PcmBlockCutter cutter(4800, [&](platform::PcmBuffer&& buffer) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(buffer.int16Channel(0));
        played.insert(played.end(), bytes, bytes + std::size_t(buffer.frameLength()) * 2);
    });
    for (const auto chunk : input.split("\n~~\n", 256)) {
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(chunk.data());
        cutter.append(chunk.empty() ? nullptr : bytes, chunk.size());
        body.insert(body.end(), bytes, bytes + chunk.size());
    }
    cutter.finish();
    check(cutter.total() == static_cast<std::int64_t>(body.size()), "bytes were counted that never came, or lost");
    body.resize(body.size() / 2 * 2);
    check(played == body, "the buffers do not hold the body's samples in order");
    return 0;
}
