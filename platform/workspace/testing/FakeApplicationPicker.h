#pragma once

#include "platform/workspace/ApplicationPicker.h"

#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// The test double: answers in order (a path or a cancel), records requests.
class FakeApplicationPicker final : public ApplicationPicker {
public:
    std::optional<std::filesystem::path> choose(const ApplicationPickerRequest& request) override {
        requests.push_back(request);
        if (answers.empty()) return std::nullopt;
        auto answer = answers.front();
        answers.pop_front();
        return answer;
    }
    std::deque<std::optional<std::filesystem::path>> answers;
    std::vector<ApplicationPickerRequest> requests;
};

}  // namespace platform
