#pragma once

// The server manager window: 900 × 640 (at least 640 × 420), its content a TWKProxyManagerVC. Keeps the
// undo stack of deletions, the compact flag of a low window, and synchronises the list with the
// account on demand and when it closes.
#include <QtCore/QPointer>

#include <memory>

#include "ui/WindowController.hpp"

class QAction;
class QUndoStack;
class TWKProxyCollection;
class TWKProxyManagerVC;

class TWKProxyManagerWC : public ui::WindowController {
    Q_OBJECT
public:
    explicit TWKProxyManagerWC(QObject* parent = nullptr);
    ~TWKProxyManagerWC() override;

    // The controller of a manager window; null for any other window.
    static TWKProxyManagerWC* forWindow(QWidget* window);

    // The window is lower than 680 px; false until the first resize.
    bool mini() const { return mini_; }
    // Made on the first request, kept for the controller's life.
    QUndoStack* undoManager();
    QAction* undoAction() const { return undoAction_; }
    TWKProxyManagerVC* managerVC() const;
    static TWKProxyCollection& sharedProxyCollection();

    // Synchronise now: with sync off, offers the preferences; errors show an alert.
    void sync();

signals:
    void miniChanged(bool mini);

protected:
    void loadWindow() override;
    void windowDidLoad() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void windowWillCloseHandler();
    void syncOnClose();

    bool mini_ = false;
    std::unique_ptr<QUndoStack> undo_;
    QAction* undoAction_ = nullptr;
};

// Storyboard "ProxyManager": the initial controller (a TWKProxyManagerWC with a TWKProxyManagerVC),
// "proxy-vc", "import-config-vc", "newProxySheetVC", "deleteConfirmVC" and "backToBasicConfirmVC".
void registerProxyManagerScenes();
