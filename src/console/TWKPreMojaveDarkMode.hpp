#pragma once

// The console's dark-look bracket: inside it, named colours of TWKGraphics::sharedGraphics() resolve to
// their dark variants when the view's window is forced dark. Main thread only; the bracket does not nest.
class QWidget;

namespace TWKPreMojaveDarkMode {

// Sets forceDark on the shared graphics when the view's window is forced dark; otherwise changes nothing.
void preMojavePushDarkMode(const QWidget* view);
// Always clears forceDark.
void preMojavePopDarkMode(const QWidget* view);

// Pushes in its constructor and pops in its destructor.
class Bracket {
public:
    explicit Bracket(const QWidget* view);
    ~Bracket();
    Bracket(const Bracket&) = delete;
    Bracket& operator=(const Bracket&) = delete;

private:
    const QWidget* view_;
};

}  // namespace TWKPreMojaveDarkMode
