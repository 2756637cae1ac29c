/*
 * Switches the shared graphics to dark for one paint; the pop clears the flag without restoring an
 * earlier value, so an inner bracket would end an outer one's effect.
 */
#include "console/TWKPreMojaveDarkMode.hpp"

#include "console/TWKGraphics.hpp"
#include "ui/Appearance.hpp"

namespace TWKPreMojaveDarkMode {

void preMojavePushDarkMode(const QWidget* view) {
    if (view != nullptr && ui::Appearance::isForcedDark(view)) TWKGraphics::sharedGraphics()->setForceDark(true);
}

void preMojavePopDarkMode(const QWidget*) { TWKGraphics::sharedGraphics()->setForceDark(false); }

Bracket::Bracket(const QWidget* view) : view_(view) { preMojavePushDarkMode(view_); }

Bracket::~Bracket() { preMojavePopDarkMode(view_); }

}  // namespace TWKPreMojaveDarkMode
