/*
 * Keeps one process-wide pointer to the connection engine and one to the application services.
 * Both are borrowed, so whoever installs an instance keeps it alive until it is replaced or
 * cleared.
 */
#include "console/TWKConsoleSeams.hpp"

#include <QtCore/QtGlobal>

namespace {
TWKConsoleEngine* gEngine = nullptr;
TWKConsoleAppServices* gServices = nullptr;
}  // namespace

TWKConsoleEngine& TWKConsoleEngine::shared() {
    if (gEngine == nullptr) qFatal("TWKConsoleEngine::shared(): no engine installed");
    return *gEngine;
}

bool TWKConsoleEngine::hasShared() { return gEngine != nullptr; }

void TWKConsoleEngine::setShared(TWKConsoleEngine* engine) { gEngine = engine; }

TWKConsoleEngine::ScopedShared::ScopedShared(TWKConsoleEngine& engine) : previous_(gEngine) { gEngine = &engine; }

// Puts back the pointer seen at construction, so scopes can nest. They must end in reverse order,
// or an ended scope's engine is installed again.
TWKConsoleEngine::ScopedShared::~ScopedShared() { gEngine = previous_; }

TWKConsoleAppServices& TWKConsoleAppServices::shared() {
    if (gServices == nullptr) qFatal("TWKConsoleAppServices::shared(): no services installed");
    return *gServices;
}

bool TWKConsoleAppServices::hasShared() { return gServices != nullptr; }

void TWKConsoleAppServices::setShared(TWKConsoleAppServices* services) { gServices = services; }

TWKConsoleAppServices::ScopedShared::ScopedShared(TWKConsoleAppServices& services) : previous_(gServices) {
    gServices = &services;
}

TWKConsoleAppServices::ScopedShared::~ScopedShared() { gServices = previous_; }
