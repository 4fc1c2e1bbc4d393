#include "platform/values/SecureRandom.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <set>
#include <thread>
#include <vector>

namespace platform {
namespace {

using Block = std::array<std::uint8_t, 16>;

Block block() {
    Block b{};
    fillSecureRandom(b);
    return b;
}

// Many blocks of mixed sizes: none repeats.
TEST(SecureRandom, BytesAreNeverHandedOutTwice) {
    std::set<std::vector<std::uint8_t>> seen;
    for (int i = 0; i < 2000; ++i) {
        std::vector<std::uint8_t> b(i % 3 == 0 ? 24 : 16);
        fillSecureRandom(b);
        EXPECT_TRUE(seen.insert(b).second) << "repeated at " << i;
    }
    // A large request is filled whole.
    std::vector<std::uint8_t> large(4096, 0);
    fillSecureRandom(large);
    EXPECT_GT(std::count(large.begin(), large.end(), 0), 0);
    EXPECT_LT(std::count(large.begin(), large.end(), 0), 100);
}

TEST(SecureRandom, ThreadsGetDifferentBytes) {
    Block other{};
    std::thread t([&] { other = block(); });
    t.join();
    EXPECT_NE(block(), other);
}

// A forked child inherits the parent's memory; it must not repeat the
// parent's next bytes.
TEST(SecureRandom, AForkedChildDoesNotRepeatTheParentsBytes) {
    (void)block();  // the parent's buffer now holds unused bytes
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const Block b = block();
        const bool written = write(fds[1], b.data(), b.size()) == static_cast<ssize_t>(b.size());
        _exit(written ? 0 : 1);
    }
    close(fds[1]);
    Block fromChild{};
    const ssize_t n = read(fds[0], fromChild.data(), fromChild.size());
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_EQ(n, static_cast<ssize_t>(fromChild.size()));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(block(), fromChild);
}

TEST(SecureRandom, WordsDiffer) {
    EXPECT_NE(secureRandomWord(), secureRandomWord());  // 2^-64 chance of a false failure
}

}  // namespace
}  // namespace platform
