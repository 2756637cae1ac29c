/*
 * Supplies the globe controller's dependencies in two steps. programDefaults() sets the functions
 * and the shader library but leaves the instance pointers null; resolved() copies an environment
 * and fills whatever is still unset. Values put into shared() beforehand therefore win over the
 * program's own.
 */
#include "globe/TWKGlobeEnvironment.hpp"

#include <cstdlib>

#include "console/TWKConsoleSeams.hpp"
#include "console/TWKGraphics.hpp"
#include "core/TWKProxyCollection.hpp"
#include "platform/defaults.hpp"
#include "platform/notifications.hpp"
#include "QVAlert.hpp"
#include "quarvel/QVEasingGeometry.hpp"
#include "quarvel/QVLocator.hpp"

TWKGlobeEnvironment TWKGlobeEnvironment::programDefaults() {
    TWKGlobeEnvironment env;
    env.makePinImage = [](const TWKProxyServerPtr& server) {
        return TWKGraphics::sharedGraphics()->createImageForProxy(server, 8, QSizeF(256, 256));
    };
    env.random = [] { return ::random(); };
    env.randomScalar = [] { return QVRandomScalar(); };
    env.alert = [](const std::string& title, const std::string& message) { QVAlert(title, message); };
    env.shaderLibrary = TWKGlobeDefaultShaderLibrary();
    return env;
}

TWKGlobeEnvironment& TWKGlobeEnvironment::shared() {
    // Made at the first call and returned by reference, so changes to it reach later resolved()
    // calls but not copies already taken.
    static TWKGlobeEnvironment env = programDefaults();
    return env;
}

TWKGlobeEnvironment TWKGlobeEnvironment::resolved() const {
    TWKGlobeEnvironment env = *this;
    // Can stay null: a shared engine is used if it exists already and is not created here, so
    // users of engine must test it.
    if (env.engine == nullptr && TWKConsoleEngine::hasShared()) env.engine = &TWKConsoleEngine::shared();
    if (env.store == nullptr) env.store = &TWKProxyCollection::sharedProxyCollection();
    if (env.locator == nullptr) env.locator = &QVLocator::sharedLocator();
    if (env.defaults == nullptr) env.defaults = &platform::Defaults::standard();
    if (env.notifications == nullptr) env.notifications = &platform::NotificationCenter::defaultCenter();
    const TWKGlobeEnvironment fallback = programDefaults();
    if (!env.makePinImage) env.makePinImage = fallback.makePinImage;
    if (!env.random) env.random = fallback.random;
    if (!env.randomScalar) env.randomScalar = fallback.randomScalar;
    if (!env.alert) env.alert = fallback.alert;
    if (!env.shaderLibrary) env.shaderLibrary = fallback.shaderLibrary;
    return env;
}
