// The share extension's program: takes the shared links, files or texts
// from its arguments, saves the first link as a Listen Later record for
// Parlowen to take up, shows the outcome in a small panel and ends.

#include <filesystem>
#include <string>

#include <QWidget>

#include "MacShareExtension/ArgumentShareContext.h"
#include "MacShareExtension/MacShareConfirmation.h"
#include "MacShareExtension/ShareViewController.h"
#include "platform/clouddb/SqliteCloudDatabase.h"
#include "platform/runtime/QtMainExecutor.h"
#include "platform/runtime/WorkerPool.h"
#include "platform/ui/Application.h"
#include "platform/ui/IconRegistry.h"
#include "platform/ui/LinuxAnnouncer.h"
#include "platform/values/XdgDirs.h"

#include "platform/log/Log.h"
#include "platform/log/LogSink.h"
#include "platform/runtime/CommandLine.h"
#include "platform/runtime/Environment.h"

namespace {

// Text shown for --help, handed to answerCommandLine below with the program's name and version;
// its options are --help, --version and --, after which every argument is shared as it is.
std::string helpText() {
    return "Usage: ParlowenMacShareExtension [--help | --version] [--] [LINK-FILE-OR-TEXT...]\n"
           "\n"
           "Parlowen's share extension: a desktop entry starts it with what you share, for\n"
           "Parlowen's Listen Later queue: a web address, a text that is one, or a file\n"
           "that names one (an Internet shortcut, a desktop link, a saved web page).\n"
           "\n"
           "Log: the systemd journal (journalctl -t ParlowenMacShareExtension); notices\n"
           "     and errors also go to standard error when it is a terminal or when\n"
           "     PARLOWEN_LOG_STDERR=1 is set. Without a journal the log goes to\n"
           "     standard error.\n"
           "\n"
           "Options:\n"
           "  -h, --help     show this help and exit\n"
           "      --version  show the version and exit\n"
           "  --             what follows is shared as it is, even when it starts with -\n";
}

}  // namespace

int main(int argc, char** argv) {
    const auto environment = platform::Environment::fromProcess();
    const auto commandLine = platform::parseCommandLine(platform::argumentsOf(argc, argv), {.operandsAllowed = true});
    // When answerCommandLine yields a code, main returns it at once, before logging, the window or
    // the database are set up.
    if (auto code = platform::answerCommandLine(commandLine, "ParlowenMacShareExtension", PARLOWEN_VERSION, helpText))
        return *code;

    // Standard error is asked for only when PARLOWEN_LOG_STDERR is exactly "1"; any other value,
    // or none, passes false.
    platform::startProgramLogging(environment.value("PARLOWEN_LOG_STDERR") == "1");
    const platform::Logger log("com.kelvatrum.Parlowen.MacShareExtension", "share");
    // Only the number of shared operands is logged, not what they say.
    log.notice("launch arguments={}", commandLine.operands.size());

    platform::ui::Application application(argc, argv);
    platform::ui::IconRegistry::shared().setEnvironment(environment);
    platform::QtMainExecutor main;
    platform::WorkerPool pool(1);
    platform::SystemClock clock;
    platform::SqliteCloudDatabase database(
        pool, platform::SqliteCloudDatabase::containerFolder(platform::XdgDirs(environment),
                                                              parlowen::ShareViewController::kContainerIdentifier));

    // Declared before the context so that the context's callback can capture it by reference; it
    // is assigned by create below, and the callback reads it through that reference.
    std::shared_ptr<parlowen::ShareViewController> controller;
    // Stays 1 unless the callback finds the view model in its success state.
    int exitCode = 1;
    // current_path reports a failure through ec instead of throwing and then gives an empty path.
    std::error_code ec;
    // The completion callback sets the exit code from the view model's state, then terminates the
    // application, which ends exec below.
    parlowen::ArgumentShareContext context(commandLine.operands, std::filesystem::current_path(ec), [&] {
        exitCode = controller->viewModel()->state.get().kind == parlowen::MacShareViewModel::State::Kind::success ? 0 : 1;
        application.terminate();
    });
    controller = parlowen::ShareViewController::create({main, &context, database, clock});

    // The panel: the confirmation view in a small window whose title follows it.
    QWidget window;
    window.setObjectName("sharePanel");
    window.setWindowTitle(QStringLiteral("Add to Quon"));
    // The window is the confirmation's Qt parent, and the window's fixed size is taken from the
    // confirmation's size.
    auto* confirmation = new parlowen::MacShareConfirmation(controller->viewModel(), &window);
    window.setFixedSize(confirmation->size());
    // Each state change sets the title to the look's title, plus ": " and the message when there
    // is one; the subscription is held in titleFollows for the rest of main.
    const auto titleFollows = controller->viewModel()->state.subscribe([&window](const auto& state) {
        const auto look = parlowen::MacShareConfirmation::lookOf(state.kind);
        std::string title = look.title;
        if (!state.message.empty()) title += ": " + state.message;
        window.setWindowTitle(QString::fromStdString(title));
    });
    platform::ui::LinuxAnnouncer announcer(parlowen::ShareViewController::logger());
    window.show();
    controller->setWindowAnnouncer(&announcer);

    // viewDidLoad runs only once the event loop is running; exec returns after the callback
    // terminates the application, and exitCode is then returned.
    application.whenRunning([&] { controller->viewDidLoad(); });
    application.exec();
    return exitCode;
}
