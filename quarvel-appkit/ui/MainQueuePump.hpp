#pragma once

// Serves the platform main queue from the Qt event loop.
#include <QtCore/QObject>

#include <memory>

class QEvent;

namespace ui {

class MainQueuePump : public QObject {
    Q_OBJECT
public:
    // Once, on the GUI thread, right after the QApplication is made. Returns the pump, a child of the
    // application object; a second call while one lives returns that one.
    static MainQueuePump* install();
    ~MainQueuePump() override;

    struct Link;

protected:
    bool event(QEvent* event) override;

private:
    MainQueuePump();
    std::shared_ptr<Link> link_;
    int depth_ = 0;  // drains in progress (nested event loops)
};

}  // namespace ui
