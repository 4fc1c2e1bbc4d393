// NumPy .npy files (the embedding tables and weights of a synthesis model),
// read from memory and from a mapped file.
//
// Beyond crashes it checks that a file that reads holds exactly the elements
// its shape promises, and that both ways of reading agree.

#include <cstddef>
#include <cstring>
#include <span>

#include "Auralith/tts/magpie/NpyReader.h"
#include "fuzz/FuzzSupport.h"

using namespace parlowen::fuzz;
namespace npy = auralith::NpyReader;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    setUp();
    const Input input{data, size};
    auto parsed = npy::parse(std::span(reinterpret_cast<const std::byte*>(data), size), "fuzz.npy");
    if (parsed) {
        check(!parsed->shape.empty(), "an array without a shape");
        std::size_t elements = 1;
        for (auto dimension : parsed->shape) {
            check(dimension >= 0, "a negative dimension");
            elements *= static_cast<std::size_t>(dimension);
        }
        check(parsed->data.size() == elements, "an array holds another number of elements than its shape");
        (void)npy::checkShape(parsed->shape, "fuzz", parsed->shape);
    }
    const auto file = freshScratchFolder() / "fuzz.npy";
    writeFile(file, input.text());
    auto loaded = npy::load(file);
    check(loaded.has_value() == parsed.has_value(), "reading from memory and from the file disagree");
    // Bit for bit: a NaN element is no equal of itself.
    if (loaded)
        check(loaded->shape == parsed->shape && loaded->dtype == parsed->dtype &&
                  loaded->data.size() == parsed->data.size() &&
                  (loaded->data.empty() ||
                   std::memcmp(loaded->data.data(), parsed->data.data(), loaded->data.size() * sizeof(float)) == 0),
              "reading from memory and from the file give other arrays");
    return 0;
}
