#pragma once

// A file manager that only records: it owns org.freedesktop.FileManager1 on
// a test's session bus and keeps the URIs of every ShowItems request, so a
// desktop test can see what a program asked the file manager to show.

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/Error.h"

namespace testsupport {

class FileManagerRecorder {
public:
    FileManagerRecorder() = default;
    ~FileManagerRecorder();
    FileManagerRecorder(const FileManagerRecorder&) = delete;
    FileManagerRecorder& operator=(const FileManagerRecorder&) = delete;

    // Connects to the bus at `address` and takes the name; serves on its own thread.
    platform::Status start(const std::string& busAddress);
    void stop();

    // The URI lists of the ShowItems calls received so far, in order.
    std::vector<std::vector<std::string>> shownItems() const;

    struct State;  // what the bus thread shares

private:
    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace testsupport
