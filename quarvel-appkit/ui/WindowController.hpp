#pragma once

// A controller of one top-level window: the window is made on first use, holds an owned content
// controller, announces its closing, and can keep its frame in the user defaults under a name.
//
// Frames are stored as {"x", "y", "w", "h"} in logical pixels (top-left origin, y down) under the
// defaults key "windowFrame.<name>". Positions are honoured where the window system lets programs
// place windows (X11); on Wayland the compositor places them and only the size comes back.
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QRect>
#include <QtWidgets/QWidget>

#include <memory>
#include <optional>
#include <string>

#include "ui/ViewController.hpp"

namespace platform {
class Defaults;
}

namespace ui {

class Coalescer;

// How a window stacks: normal, floating above normal windows, or a modal panel (also on top).
enum class WindowLevel { Normal, Floating, ModalPanel };

class WindowController : public QObject {
    Q_OBJECT
public:
    explicit WindowController(QObject* parent = nullptr);
    // Deletes the window. Aborts when called while its own windowWillClose is being emitted: an owner
    // that drops the controller from that signal must use deleteLater().
    ~WindowController() override;
    WindowController(const WindowController&) = delete;
    WindowController& operator=(const WindowController&) = delete;

    // Made by loadWindow() on first use, then windowDidLoad() runs once.
    QWidget* window();
    bool isWindowLoaded() const { return !window_.isNull(); }

    ViewController* contentViewController() const { return content_.get(); }
    // Owned; its view fills the window.
    void setContentViewController(std::unique_ptr<ViewController> controller);

    // Shows, raises and activates the window.
    void showWindow();
    // Closes the window as the user would (windowWillClose when the close is accepted).
    void close();
    bool isWindowVisible() const;

    // A window that is not closable has no close button and ignores close requests (close() too).
    void setClosable(bool closable);
    bool isClosable() const { return closable_; }
    // Floating and modal-panel levels keep the window on top of others.
    void setLevel(WindowLevel level);
    WindowLevel level() const { return level_; }

    // Restores the frame stored under the name now (or when the window is made) and stores the frame
    // after moves and resizes (once per turn of the event loop) and at close. An empty name stops it.
    void setWindowFrameAutosaveName(std::string name);
    const std::string& windowFrameAutosaveName() const { return autosaveName_; }
    // The defaults the frame is kept in; the standard defaults unless set.
    void setFrameDefaults(platform::Defaults* defaults) { frameDefaults_ = defaults; }

    // The frame restored from a stored value: none when no screen's available area meets it; shrunk
    // to the screen it meets most when larger than it.
    static std::optional<QRect> fittedFrame(const QRect& stored);

signals:
    // The window's close was accepted; it is still on screen.
    void windowWillClose(QWidget* window);

protected:
    // Makes the window; the default is an empty QWidget. Must call setWindow().
    virtual void loadWindow();
    virtual void windowDidLoad() {}
    void setWindow(QWidget* window);

    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    platform::Defaults& defaults() const;
    std::string autosaveKey() const;
    void restoreFrame();
    void storeFrame();
    void placeContent();
    void applyFlags();

    QPointer<QWidget> window_;
    std::unique_ptr<ViewController> content_;
    std::string autosaveName_;
    platform::Defaults* frameDefaults_ = nullptr;
    std::unique_ptr<Coalescer> frameSaver_;
    bool forwardingClose_ = false;
    int inWindowWillClose_ = 0;
    bool closable_ = true;
    WindowLevel level_ = WindowLevel::Normal;
    std::optional<Qt::WindowFlags> baseFlags_;  // the window's own flags, once closable or level changed
};

}  // namespace ui
