// Main of the UI test executables: a private root, a fixed environment (light appearance, no scaling,
// no desktop theme), the QApplication with Fusion and Lato, Qt's messages recorded, the main-queue pump.
// Kinds: offscreen (the offscreen platform), gl and tray (the xcb platform inside the wrappers'
// private Xvfb display).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <QtGui/QSurfaceFormat>
#include <QtWidgets/QApplication>
#include <QtWidgets/QStyleFactory>
#include <QtWidgets/QSystemTrayIcon>
#include <QtWidgets/QWidget>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "UiTest.hpp"
#include "platform/dispatch.hpp"
#include "private_session_bus.hpp"
#include "test_env.hpp"
#include "ui/GLFormat.hpp"
#include "ui/MainQueuePump.hpp"
#include "ui/Text.hpp"

#if defined(TWK_UI_TEST_KIND_gl)
#define TWK_UI_TEST_KIND_NAME "gl"
#elif defined(TWK_UI_TEST_KIND_tray)
#define TWK_UI_TEST_KIND_NAME "tray"
#else
#define TWK_UI_TEST_KIND_NAME "offscreen"
#endif

// Leaks of libraries we do not build; never one of our frames or a whole Qt library.
extern "C" const char* __lsan_default_suppressions() {
    return
        // Mesa's llvmpipe driver keeps 128 bytes when the first GL context is made (every GL run).
        "leak:swrast_dri.so\n"
        // libdbus keeps a 1 KiB buffer of the session-bus connection Qt's xcb platform opens and never closes.
        "leak:libdbus-1.so\n";
}
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }

namespace {

bool hasArgument(int argc, char** argv, std::string_view prefix) {
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]).starts_with(prefix)) return true;
    }
    return false;
}

void deleteTopLevelWidgets() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->parent() == nullptr) delete widget;
    }
}

}  // namespace

int main(int argc, char** argv) {
#if defined(TWK_UI_TEST_DBUS)
    twk::test::runInPrivateSessionBus();
#endif
    ::setenv("TARNWICK_APPEARANCE", "light", 0);
    ::setenv("TARNWICK_RESOURCES", TWK_SOURCE_DIR "/resources", 0);
    for (const char* name : {"QT_SCALE_FACTOR", "QT_SCREEN_SCALE_FACTORS", "QT_FONT_DPI", "QT_QPA_PLATFORMTHEME",
                             "QT_STYLE_OVERRIDE", "XDG_CURRENT_DESKTOP"}) {
        ::unsetenv(name);
    }
    const bool probeTray = hasArgument(argc, argv, "--twk-probe-tray");
    twk::test::prepareProcess(argc, argv);

    if (hasArgument(argc, argv, "--gtest_list_tests")) {
        const int rc = RUN_ALL_TESTS();
        twk::test::finishProcess();
        return rc;
    }
#if defined(TWK_UI_TEST_KIND_offscreen)
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
#endif
#if defined(TWK_UI_TEST_KIND_gl)
    // Mesa unloads its driver before the leak check, which then cannot name the module of the
    // allocation above; loaded here for good, it can. (The slow unwinder, the other way to reach
    // Mesa's frames, deadlocks in LLVM's JIT under ASan.)
    ::dlopen(TWK_MESA_SWRAST_DRIVER, RTLD_LAZY | RTLD_NODELETE);
    QSurfaceFormat::setDefaultFormat(ui::defaultSurfaceFormat());
#endif
#if defined(TWK_UI_TEST_KIND_gl) || defined(TWK_UI_TEST_KIND_tray)
    if (!probeTray && std::getenv("DISPLAY") == nullptr) {
        std::fprintf(stderr, "run this test through tests/support/ui/run-" TWK_UI_TEST_KIND_NAME ".sh\n");
        twk::test::finishProcess();
        return 1;
    }
#endif

    int rc = 0;
    {
        QApplication app(argc, argv);
        if (probeTray) {
            // Asked by trayAvailableInChild(): does this process see a tray?
            std::printf("%d\n", QSystemTrayIcon::isSystemTrayAvailable() ? 1 : 0);
            std::fflush(stdout);
            twk::test::finishProcess();
            return 0;
        }
        QApplication::setStyle(QStyleFactory::create("Fusion"));
        ui::installApplicationFonts();
        twk::test::installQtMessageHandler();
        ui::MainQueuePump::install();
        rc = RUN_ALL_TESTS();
        platform::dispatch::drainMain();
        deleteTopLevelWidgets();
    }
    twk::test::endProcess(rc);
}
