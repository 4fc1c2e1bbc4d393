#pragma once

// For the streaming tests: runs one task to its end on a manual executor
// whose work is all ready (nothing waits on a timer); 16 kHz mono buffers;
// the transcript the test vocabularies give for token ids.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/audio/PcmBuffer.h"
#include "platform/log/Log.h"

#include "platform/runtime/ManualExecutor.h"
#include "platform/runtime/Task.h"

namespace auralith::testing {

template <class T>
T runToEnd(platform::ManualExecutor& executor, platform::Task<T> task) {
    auto handle = platform::spawn(executor, std::move(task));
    executor.runUntilIdle();
    EXPECT_TRUE(handle.done());
    return handle.value();
}

inline void runToEnd(platform::ManualExecutor& executor, platform::Task<void> task) {
    auto handle = platform::spawn(executor, std::move(task));
    executor.runUntilIdle();
    EXPECT_TRUE(handle.done());
}

inline platform::PcmBuffer pcm(const std::vector<float>& samples) {
    platform::PcmBuffer buffer(platform::PcmFormat::float32(16000, 1), static_cast<std::uint32_t>(samples.size()));
    std::copy(samples.begin(), samples.end(), buffer.floatChannel(0));
    buffer.setFrameLength(static_cast<std::uint32_t>(samples.size()));
    return buffer;
}

// "w<id> w<id> ...", as the vocabularies of "\u2581w<id>" pieces decode.
inline std::string words(const std::vector<int>& ids) {
    std::string text;
    for (int id : ids) text += (text.empty() ? "w" : " w") + std::to_string(id);
    return text;
}

// Logger messages are private values: shown only with redaction off.
struct ShowPrivateValues {
    ShowPrivateValues() { platform::setRedactPrivate(false); }
    ~ShowPrivateValues() { platform::setRedactPrivate(true); }
};

}  // namespace auralith::testing
