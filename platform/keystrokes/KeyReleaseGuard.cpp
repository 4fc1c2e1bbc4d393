#include "platform/keystrokes/KeyReleaseGuard.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>

#include <X11/Xlib.h>
#include <X11/Xmd.h>
#include <X11/Xproto.h>
#include <X11/extensions/xtestproto.h>

namespace platform {

namespace {

// One message: how many keys, then the keys. A packet socket keeps each
// whole, and a send to a guard that is gone fails without a signal.
constexpr std::size_t kMessage = 1 + KeyReleaseGuard::kMaxKeys;

bool writeAll(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads `size` bytes from the server, waiting at most until `deadline`.
bool readFor(int fd, unsigned char* data, std::size_t size, const timespec& deadline) {
    while (size > 0) {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const long ms = (deadline.tv_sec - now.tv_sec) * 1000 + (deadline.tv_nsec - now.tv_nsec) / 1'000'000;
        if (ms <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(ms));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        const ssize_t n = ::read(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Waits (at most two seconds) until the server has answered a request sent
// after the releases, and so has carried them out. A guard that ended as
// soon as it had written them saw them dropped now and then on a busy
// machine (a third of the time there): the server had events for it still
// unread, and lost what it had not yet taken from a connection gone.
void awaitRoundTrip(int x) {
    const unsigned char getInputFocus[4] = {X_GetInputFocus, 0, 1, 0};
    if (!writeAll(x, getInputFocus, sizeof getInputFocus)) return;
    timespec deadline{};
    ::clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += 2;
    unsigned char message[32];
    while (readFor(x, message, sizeof message, deadline)) {
        // A reply, or an event of the X Generic Event extension, carries
        // more than 32 bytes; its length says how many more.
        if (message[0] == X_Reply || (message[0] & 0x7f) == GenericEvent) {
            CARD32 words = 0;
            std::memcpy(&words, message + 4, sizeof words);
            for (std::size_t more = std::size_t{words} * 4; more > 0;) {
                unsigned char rest[256];
                const std::size_t chunk = std::min(more, sizeof rest);
                if (!readFor(x, rest, chunk, deadline)) return;
                more -= chunk;
            }
        }
        // Ours is the only request that has a reply; an error ends it too.
        if (message[0] == X_Reply || message[0] == X_Error) return;
    }
}

// The guard's whole life, in the forked child: async-signal-safe calls only.
[[noreturn]] void guard(int in, int x, int xtestOpcode) {
    ::prctl(PR_SET_NAME, "parlowen-keys", 0, 0, 0);
    // Not ended with us by the terminal's Ctrl+C or a hang-up: ending is
    // what it waits for. A server gone makes its writes fail, not kill it.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (int sig : {SIGINT, SIGHUP, SIGQUIT, SIGPIPE}) ::sigaction(sig, &ignore, nullptr);
    // Only the socket from us and the connection stay open: a copy of anything else
    // would keep it open for its other end after we are gone.
    const int low = std::min(in, x), high = std::max(in, x);
    if (low > 0) ::close_range(0, static_cast<unsigned>(low) - 1, 0);
    if (high > low + 1) ::close_range(static_cast<unsigned>(low) + 1, static_cast<unsigned>(high) - 1, 0);
    ::close_range(static_cast<unsigned>(high) + 1, ~0U, 0);

    unsigned char held[KeyReleaseGuard::kMaxKeys] = {};
    std::size_t count = 0;
    for (;;) {
        unsigned char message[kMessage];
        const ssize_t n = ::read(in, message, sizeof message);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // we are gone, or let it go
        if (static_cast<std::size_t>(n) != kMessage) continue;
        count = std::min<std::size_t>(message[0], KeyReleaseGuard::kMaxKeys);
        std::memcpy(held, message + 1, count);
    }
    bool sent = count > 0;
    for (std::size_t i = 0; i < count && sent; ++i) {
        xXTestFakeInputReq req;
        std::memset(&req, 0, sizeof req);
        req.reqType = static_cast<CARD8>(xtestOpcode);
        req.xtReqType = X_XTestFakeInput;
        req.length = sz_xXTestFakeInputReq / 4;
        req.type = KeyRelease;
        req.detail = held[i];
        sent = writeAll(x, &req, sz_xXTestFakeInputReq);
    }
    if (sent) awaitRoundTrip(x);
    ::_exit(0);
}

}  // namespace

std::unique_ptr<KeyReleaseGuard> KeyReleaseGuard::start(const std::string& displayName) {
    if (displayName.empty()) return nullptr;
    // A connection for the guard alone: set up here, with nothing of ours
    // waiting in it, so that the child's raw requests follow on from a
    // clean stream. This process never writes to it again.
    Display* display = XOpenDisplay(displayName.c_str());
    if (!display) return nullptr;
    int opcode = 0, event = 0, error = 0;
    if (!XQueryExtension(display, "XTEST", &opcode, &event, &error)) {
        XCloseDisplay(display);
        return nullptr;
    }
    XSync(display, False);
    const int x = ConnectionNumber(display);
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
        XCloseDisplay(display);
        return nullptr;
    }
    // _Fork: no fork handlers run, so no library of this process is asked
    // to stop its threads for it.
    const pid_t pid = ::_Fork();
    if (pid == 0) guard(fds[0], x, opcode);
    ::close(fds[0]);
    // The connection is the child's now. Xlib's Display would close it with
    // requests of its own, so only the descriptor goes (the struct is kept).
    ::close(x);
    if (pid < 0) {
        ::close(fds[1]);
        return nullptr;
    }
    return std::unique_ptr<KeyReleaseGuard>(new KeyReleaseGuard(fds[1], pid));
}

KeyReleaseGuard::~KeyReleaseGuard() {
    (void)holding({});
    ::close(link_);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

bool KeyReleaseGuard::holding(const std::vector<std::uint8_t>& keys) {
    std::array<unsigned char, kMessage> message{};
    const std::size_t count = std::min(keys.size(), kMaxKeys);
    message[0] = static_cast<unsigned char>(count);
    std::copy_n(keys.begin(), count, message.begin() + 1);
    for (;;) {
        const ssize_t n = ::send(link_, message.data(), message.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        return n == static_cast<ssize_t>(message.size());
    }
}

}  // namespace platform
