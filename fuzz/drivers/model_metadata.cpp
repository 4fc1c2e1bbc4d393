// A streaming diarizer's metadata (the "config" entry a model file carries),
// as loading the model reads it: decoded, validated, then used to size the
// feature front end and the model's recurrent state.
//
// Beyond crashes and hangs it checks that metadata that validates gives
// sizes the streaming arithmetic can use.

#include "Auralith/diarization/lseend/LSEENDFeatureProvider.h"
#include "Auralith/diarization/lseend/LSEENDMetadata.h"
#include "fuzz/FuzzSupport.h"

using namespace parlowen::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    setUp();
    const Input input{data, size};
    auto metadata = auralith::LSEENDMetadata::decode(input.text());
    if (!metadata || !metadata->validate()) return 0;
    check(metadata->nFFT() >= metadata->winLength, "a transform shorter than its window");
    check(metadata->inputFrames() > 0, "a model input of no frames");
    (void)metadata->makeInitialState();
    (void)auralith::LSEENDFeatureProvider::make(*metadata);
    return 0;
}
