#pragma once

// The application object of the end-to-end programs that show windows: Qt's offscreen platform, the
// application's fonts, and the platform main queue served from Qt's event loop.
class QApplication;

namespace twk::e2e {

// Made once per process; the caller deletes it at the end.
QApplication* makeOffscreenApplication(const char* name);

}  // namespace twk::e2e
