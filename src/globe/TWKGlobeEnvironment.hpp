#pragma once

// What the globe controller uses of the program: the engine, the server store, the locator, the settings,
// the notification centre, pin images, random numbers, alerts and the renderer's options. The controller
// copies the process-wide environment when it is made; tests replace it for their scope.
#include <QtGui/QImage>

#include <functional>
#include <string>

#include "core/TWKProxyServer.hpp"
#include "globe/render/TWKGlobeRenderer.hpp"
#include "globe/render/TWKGlobeShaderLibrary.hpp"

class QVLocator;
class TWKConsoleEngine;
class TWKProxyCollection;
namespace platform {
class Defaults;
class NotificationCenter;
}  // namespace platform

struct TWKGlobeEnvironment {
    // Null members are filled with the program's instances when a controller copies the environment.
    TWKConsoleEngine* engine = nullptr;
    TWKProxyCollection* store = nullptr;
    QVLocator* locator = nullptr;
    platform::Defaults* defaults = nullptr;
    platform::NotificationCenter* notifications = nullptr;

    // A server's globe pin image (256 × 256); runs off the GUI thread. A null image is a failure.
    std::function<QImage(const TWKProxyServerPtr&)> makePinImage;
    // random() and a number in [0, 1).
    std::function<long()> random;
    std::function<double()> randomScalar;
    // A modal alert.
    std::function<void(std::string title, std::string message)> alert;
    TWKGlobeShaderLibrary shaderLibrary;
    TWKGlobeRendererOptions rendererOptions;

    // The environment in force (the defaults until replaced). Main thread only.
    static TWKGlobeEnvironment& shared();
    // The program's defaults: the shared graphics' pin images, POSIX random(), QVRandomScalar, QVAlert,
    // the shaders of the resources; the shared instances are taken when a controller is made.
    static TWKGlobeEnvironment programDefaults();
    // This environment with every null member set to the program's instance.
    TWKGlobeEnvironment resolved() const;
};
