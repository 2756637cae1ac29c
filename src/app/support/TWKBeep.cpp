/*
 * Sends a beep to the innermost live counter if there is one, otherwise to the system.
 */
#include "app/support/TWKBeep.hpp"

#include <QtWidgets/QApplication>

namespace {

TWKBeep::ScopedCounter* gCounter = nullptr;

}  // namespace

TWKBeep::ScopedCounter::ScopedCounter() : previous_(gCounter) { gCounter = this; }

// Relies on scopes ending in reverse order of creation.
TWKBeep::ScopedCounter::~ScopedCounter() { gCounter = previous_; }

void TWKBeep() {
    if (gCounter != nullptr) {
        ++gCounter->count_;
        return;
    }
    QApplication::beep();
}
