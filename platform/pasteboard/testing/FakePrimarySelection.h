#pragma once

#include "platform/pasteboard/PrimarySelection.h"

#include <sys/types.h>
#include <chrono>
#include <optional>
#include <string>

namespace platform {

// The test double: an owner and a text as the test sets them; counts reads.
class FakePrimarySelection : public PrimarySelection {
public:
    std::optional<pid_t> ownerProcess() override { return owner; }
    std::optional<std::string> text(std::chrono::milliseconds) override {
        ++reads;
        return selected;
    }

    std::optional<pid_t> owner;
    std::optional<std::string> selected;
    int reads = 0;
};

}  // namespace platform
