#pragma once

#include "platform/workspace/ApplicationPicker.h"

#include <deque>
#include <optional>
#include <vector>

namespace platform {

// The test double: answers in order (an application or a cancel), records requests.
class FakeApplicationPicker final : public ApplicationPicker {
public:
    std::optional<MenuApplication> choose(const ApplicationPickerRequest& request) override {
        requests.push_back(request);
        if (answers.empty()) return std::nullopt;
        auto answer = answers.front();
        answers.pop_front();
        return answer;
    }
    std::deque<std::optional<MenuApplication>> answers;
    std::vector<ApplicationPickerRequest> requests;
};

}  // namespace platform
