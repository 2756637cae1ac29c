#pragma once

// What the diagnostics panes use that is neither the engine's nor the shell's: each controller copies the
// process-wide environment when it is made; tests replace it for their scope.
#include <QtCore/QUrl>

#include <functional>
#include <memory>
#include <string>

#include "platform/notifications.hpp"

namespace platform::icmp {
class Pinger;
}

class TWKSpeedTest;
class TWKPublicIPSource;
class TWKSoundSink;
class TWKConnTestCenter;

struct TWKDiagnosticsEnvironment {
    // A new speed test aimed at the URL.
    std::function<std::shared_ptr<TWKSpeedTest>(const std::string& url)> makeSpeedTest;
    // A new idle pinger (the ping pane makes one per ping target).
    std::function<std::shared_ptr<platform::icmp::Pinger>()> makePinger;
    // Hides the mouse pointer until the mouse next moves.
    std::function<void()> hideCursorUntilMouseMoves;
    std::function<bool(const QUrl&)> openURL;
    // A number in [0, 1).
    std::function<double()> random;
    platform::NotificationCenter* notifications = nullptr;
    // The public-IP look-up of the public-IP pane.
    std::shared_ptr<TWKPublicIPSource> publicIP;
    // The public-IP pane's sounds.
    std::shared_ptr<TWKSoundSink> sounds;
    // The HTTPS test centre the test matrix shows and starts.
    TWKConnTestCenter* testCenter = nullptr;

    // The environment in force (the defaults until replaced). Main thread only.
    static TWKDiagnosticsEnvironment& shared();
    // The program's defaults: the real speed test, the override cursor, the desktop's browser, the
    // framework's random numbers, the default notification centre.
    // Its test centre is the shared one.
    static TWKDiagnosticsEnvironment defaults();
};
