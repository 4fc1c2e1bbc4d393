#include "Parlowen/shell/Program.h"

#include <unistd.h>

#include "Parlowen/shell/AppComposition.h"
#include "Parlowen/shell/AppDelegate.h"
#include "Parlowen/shell/ProgramHelp.h"
#include "Parlowen/shell/SingleInstance.h"
#include "Parlowen/services/UninstallManager.h"
#include "platform/log/Log.h"
#include "platform/log/LogSink.h"
#include "platform/runtime/CommandLine.h"
#include "platform/runtime/Environment.h"
#include "platform/runtime/QtMainExecutor.h"
#include "platform/runtime/Resources.h"
#include "platform/ui/Application.h"
#include "platform/ui/QtAlertPresenter.h"
#include "platform/values/XdgDirs.h"
#include "platform/webview/QtWebProfile.h"

namespace parlowen {

namespace {

// The build folder this program runs from, if it runs from one.
std::string buildTree() {
    const auto& tree = platform::ownBuildTree();
    return tree ? tree->binaryDir.string() : std::string();
}

// The program from its logging on to the end of its event loop; `uninstalled`
// tells whether the user uninstalled meanwhile.
int runApplication(int argc, char** argv, const ProgramOptions& options, const platform::Environment& environment,
                   bool& uninstalled) {
    platform::startProgramLogging(environment.value("PARLOWEN_LOG_STDERR") == "1");
    platform::prepareWebEngine();  // before the application object exists
    platform::ui::Application app(argc, argv);
    const platform::Logger log("com.kelvatrum.Parlowen", "lifecycle");
    log.notice("launch version={} pid={}", PARLOWEN_VERSION, ::getpid());

    platform::QtMainExecutor mainExecutor;
    platform::ui::QtAlertPresenter alerts;
    const auto location = locateExecutable(platform::executablePath().string(), environment.value("HOME"), buildTree());
    // Declared before the delegate: the coordinator it holds uses these parts.
    AppComposition composition(environment, mainExecutor, alerts,
                               {.location = location.status, .recognizerGrammar = options.recognizerGrammar});
    composition.setTerminate([&app] { app.terminate(); });
    AppDelegate delegate({
        .alerts = alerts,
        .terminate = [&app] { app.terminate(); },
        .location = location,
        .makeCoordinator = [&composition] { return composition.makeCoordinator(); },
        .hideMenuBarIcon = [&composition] { return composition.hideMenuBarIcon(); },
        .createSettings = [&composition] { composition.createSettings(); },
        .startCrashReporter = [&composition] { composition.startCrashReporter(); },
    });
    // One running copy: a second start hands this one a reopen request and ends.
    SingleInstance instance(SingleInstance::socketPath(environment), mainExecutor,
                            [&delegate] { delegate.applicationShouldHandleReopen(false); });
    if (instance.role() == SingleInstance::Role::secondary) {
        log.notice("another instance is running; handed it a reopen request");
        return 0;
    }
    app.setWillTerminate([&delegate] { delegate.applicationWillTerminate(); });
    app.whenRunning([&delegate] { delegate.launch(); });

    const int code = app.exec();
    uninstalled = composition.uninstalled();
    log.notice("exit code={}", code);
    return code;
}

}  // namespace

int runParlowen(int argc, char** argv, const ProgramOptions& options) {
    const auto environment = platform::Environment::fromProcess();
    // Answered before Qt starts, so they work without a display.
    const auto arguments = platform::argumentsOf(argc, argv);
    const auto commandLine = platform::parseCommandLine(arguments, {.passThrough = qtCommandLineOptions()});
    if (auto code = platform::answerCommandLine(commandLine, "Parlowen", PARLOWEN_VERSION, [&] {
            return programHelpText(platform::XdgDirs(environment));
        }))
        return *code;

    bool uninstalled = false;
    const int code = runApplication(argc, argv, options, environment, uninstalled);
    // The program's last saves on its way out (the queue, the settings, the
    // web profile's) came after the uninstall: now that nothing of it runs
    // any more, they go too.
    if (uninstalled) UninstallManager::removeLeftovers(environment);
    return code;
}

}  // namespace parlowen
