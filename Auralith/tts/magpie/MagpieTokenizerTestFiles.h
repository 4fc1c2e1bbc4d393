/*
 * Test helpers. TokenizerFolder gives each test its own temporary folder in which to write,
 * overwrite or delete named tokenizer files. expectMagpieError checks both an error's kind and its
 * exact description.
 */
#pragma once
// Test support: writes small tokenizer files into a temporary folder.

#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "Auralith/tts/magpie/MagpieTypes.h"
#include "platform/runtime/Error.h"
#include "platform/testsupport/TempHome.h"

namespace auralith::testfiles {

class TokenizerFolder {
public:
    const std::filesystem::path& path() const { return dir_.path(); }
    // Binary mode writes the UTF-8 JSON byte for byte, and a file that already exists under the
    // name is truncated first.
    void write(std::string_view name, std::string_view json) const {
        std::ofstream out(dir_ / std::string(name), std::ios::binary);
        out << json;
    }
    void remove(std::string_view name) const { std::filesystem::remove(dir_ / std::string(name)); }

private:
    testsupport::TempDir dir_;
};

// The error's own description is streamed on a kind mismatch, so the failing message shows what
// came back.
inline void expectMagpieError(const platform::Error& error, const MagpieError& expected) {
    EXPECT_TRUE(isMagpieError(error, expected.kind)) << error.description;
    EXPECT_EQ(error.description, expected.description());
}

}  // namespace auralith::testfiles
