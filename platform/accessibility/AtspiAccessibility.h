#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/accessibility/Accessibility.h"
#include "platform/runtime/Environment.h"

namespace platform {

// Accessibility on AT-SPI2 (libatspi). Trust is the accessibility bus's
// org.a11y.Status.IsEnabled switch, read on the session bus that `env`
// names; requestTrust() turns it on.
//
// libatspi's state is process-wide and not thread-safe: every call into it
// runs on one AT-SPI thread of the process, and callers (this object and the
// elements it hands out, on any thread) wait for it at most
// kCallBoundInTimeouts messaging timeouts, then fail with cannotComplete.
// That thread follows the focus events of every application, so a focus
// query answers at once from the element the last event named (but for an
// item of a list, which a toolkit names while a text field keeps the
// keyboard: the field keeps the focus while it says it has it), while that
// element's process runs and owns the active window (`frontmostProcess`,
// the workspace's frontmost application, where it is given), itself or a
// process of its application instance (`sameApplication`). Otherwise
// (no event seen yet, the focus lost, another application in front) the
// focused element is looked for in the active windows of the applications
// on the accessibility bus: through their Collection interface where they
// have one, else by walking the showing elements (bounded, and each query
// bounded by the messaging timeout, 0.5 s unless set; a text field inside
// the first element that says it has the focus is what has it), the
// frontmost application first. This process itself is never asked: its own bridge
// answers on the main thread, which may be the one waiting. libatspi itself
// finds the buses from this process's own DISPLAY and
// DBUS_SESSION_BUS_ADDRESS, once per process.
//
// libatspi's D-Bus connections (the accessibility bus and the direct
// connection to each application) are dispatched in the AT-SPI thread's own
// GLib main context, never in the default one that the main thread's loop
// runs, so none of its handlers or calls ever runs on the main thread.
class AtspiAccessibility : public Accessibility {
public:
    using FrontmostProcess = std::function<std::optional<pid_t>()>;
    // Whether two processes are one instance of an application: a sandboxed
    // program owns the active window, while this bus names the proxy
    // through which it reaches the bus. Without one, a process is only itself.
    using SameApplication = std::function<bool(pid_t, pid_t)>;
    explicit AtspiAccessibility(Environment env, FrontmostProcess frontmostProcess = {},
                                SameApplication sameApplication = {});
    ~AtspiAccessibility() override;

    bool isTrusted() override;
    Status requestTrust() override;
    void setMessagingTimeout(Duration timeout) override;
    Result<std::shared_ptr<AccessibleElement>> focusedElement() override;
    // The search that focusedElement() falls back on, whatever the events said.
    Result<std::shared_ptr<AccessibleElement>> searchFocusedElement() override;

    // The application whose window is active, as the applications on the
    // accessibility bus tell it (a window with the "active" state), for
    // desktops that show no program the others' windows. This process is
    // never asked (see above). None when no other application says so.
    struct ActiveApplication {
        pid_t processIdentifier = 0;
        // The name the application gives itself on the bus (its program or
        // application id, as the toolkit sets it).
        std::string name;
    };
    Result<std::optional<ActiveApplication>> activeApplication();
    // The name an application gives itself on the accessibility bus; none
    // when it is not there.
    std::optional<std::string> applicationName(pid_t pid);

    // The most elements one search visits in an application without Collection.
    static constexpr int kSearchBudget = 3000;
    // How long a caller waits for the AT-SPI thread, in messaging timeouts:
    // the thread may first finish another caller's work.
    static constexpr int kCallBoundInTimeouts = 4;

    // Runs `job` on the AT-SPI thread once libatspi is connected there to
    // the accessibility bus that `env` names, and waits for it at most
    // `bound`: the way for anything else in this process to use libatspi,
    // which must never run on a second thread. The job's calls wait for an
    // answer `messagingTimeout` each where one is given. The job must own
    // what it uses: when the bound runs out the caller goes on, and the job
    // still runs.
    static Status runOnAtspiThread(const Environment& env, Job job, Duration bound,
                                   std::optional<Duration> messagingTimeout = std::nullopt);

private:
    Status ensureConnected();
    Duration callBound() const;
    Result<std::shared_ptr<AccessibleElement>> search(std::optional<pid_t> front);

    Environment env_;
    FrontmostProcess frontmostProcess_;
    SameApplication sameApplication_;
    Duration timeout_;
    bool connected_ = false;
};

}  // namespace platform
