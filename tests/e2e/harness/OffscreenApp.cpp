/*
 * Builds the QApplication on Qt's offscreen platform, which has to be in the environment before
 * the constructor picks a platform plugin, and then installs the fonts and the main-queue pump.
 */
#include "harness/OffscreenApp.h"

#include <QtWidgets/QApplication>

#include <cstdlib>
#include <string>

#include "ui/MainQueuePump.hpp"
#include "ui/Text.hpp"

namespace twk::e2e {

QApplication* makeOffscreenApplication(const char* name) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // QApplication keeps references to both for its lifetime.
    static int argc = 1;
    static std::string program;
    program = name;
    static char* argv[] = {program.data(), nullptr};
    auto* app = new QApplication(argc, argv);
    ui::installApplicationFonts();
    ui::MainQueuePump::install();
    return app;
}

}  // namespace twk::e2e
