// The program `tarnwick`.
#include <QtCore/QMetaObject>
#include <QtGui/QSurfaceFormat>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "app/TWKAppEnvironment.hpp"
#include "app/TWKAppScenes.hpp"
#include "app/TWKApplication.hpp"
#include "app/TWKConsoleWiring.hpp"
#include "app/TWKGLProbe.hpp"
#include "app/TWKMAppDelegate.hpp"
#include "app/TWKQtLocationManager.hpp"
#include "app/TWKSingleInstance.hpp"
#include "diagnostics/engine/TWKConnTestCenter.hpp"
#include "platform/durations.hpp"
#include "platform/process.hpp"
#include "quarvel/QVEventLog.hpp"
#include "quarvel/QVLocator.hpp"
#include "quarvel/QVLog.hpp"
#include "ui/GLFormat.hpp"
#include "ui/MainQueuePump.hpp"
#include "ui/Text.hpp"
#ifdef TWK_DEBUG_MENU
#include "app/debug/TWKDebugPanelsWC.hpp"
#endif

namespace {

// Lives as long as the process: worker threads may still hold callbacks into it.
TWKMAppDelegate* gDelegate = nullptr;

}  // namespace

int main(int argc, char** argv) {
    // The launch's OpenGL check runs the program again with a private first argument: it answers and
    // ends, with no lock, log or helper of its own, and without running any exit-time code.
    if (const std::optional<int> probe = TWKGLProbeChildMain(argc, argv)) {
        std::fflush(nullptr);
        std::_Exit(*probe);
    }
    platform::initProcess("com.dovrekzo.Tarnwick");
    ::srandom(std::random_device{}());
    QSurfaceFormat::setDefaultFormat(ui::defaultSurfaceFormat());
    TWKApplication app(argc, argv);

    platform::ErrorPtr error;
    std::unique_ptr<TWKSingleInstance> instance = TWKSingleInstance::forProgram(&error);
    if (instance == nullptr) {
        std::fprintf(stderr, "tarnwick: %s\n", error != nullptr ? error->localizedDescription().c_str() : "no runtime folder");
        return 1;
    }
    switch (instance->claim(&error)) {
        case TWKSingleInstance::Claim::Owner:
            break;
        case TWKSingleInstance::Claim::Other:
            if (instance->handOver(platform::dur::TWKAppSecondInstanceWait.seconds) ==
                TWKSingleInstance::HandOver::Answered) {
                std::fprintf(stderr, "tarnwick: already running; asked it to show itself\n");
                return 0;
            }
            std::fprintf(stderr, "tarnwick: another instance holds %s but does not answer\n",
                         instance->lockPath().c_str());
            return 1;
        case TWKSingleInstance::Claim::Failed:
            std::fprintf(stderr, "tarnwick: %s\n", error != nullptr ? error->localizedDescription().c_str() : "lock failed");
            return 1;
    }

    ui::installApplicationFonts();
    ui::MainQueuePump::install();
    if (!app.installSignalHandling(&error)) QVLog(8, "Unable to handle signals: {}", error);
    registerAppScenes();
#ifdef TWK_DEBUG_MENU
    registerDebugScenes();
#endif
    QVLocator::setLocationManagerFactory(
        []() -> std::unique_ptr<platform::LocationManager> { return TWKQtLocationManager::createDefault(); });

    TWKCenter::setSharedEnvironment(TWKAppEnvironment::centerEnvironment());
    TWKAppEnvironment::attachDesktopProxy(TWKCenter::sharedCenter());
    gDelegate = new TWKMAppDelegate(TWKAppEnvironment::production());
    // Every suite the shell builds (at launch and on each later reload) goes to the test centre.
    gDelegate->setHTTPSTestSuiteSink([](std::vector<std::string> urls) {
        TWKConnTestCenter::sharedConnTestCenter().loadHTTPSTestSuiteWithURLs(std::move(urls));
    });
    TWKMAppDelegate::setSharedAppDelegate(gDelegate);
    TWKInstallConsoleSeams(*gDelegate);
    TWKInstallConsoleImages();
    app.termination().setDelegate(gDelegate);
    instance->setReopenHandler([] {
        gDelegate->applicationWillBecomeActive();
        gDelegate->applicationShouldHandleReopen(gDelegate->hasVisibleWindows());
    });

    gDelegate->applicationWillFinishLaunching();
    QMetaObject::invokeMethod(
        &app, [] { gDelegate->applicationDidFinishLaunching(); }, Qt::QueuedConnection);
    const int code = TWKApplication::exec();
    gDelegate->tearDownObservations();
    QVEventLog::sharedEventLog().flush();
    std::fflush(nullptr);
    // Worker threads of the engine, the event log and the session bus may still run; the process-wide
    // objects they use must not be destroyed under them, so no static destructor runs.
    std::_Exit(code);
}
