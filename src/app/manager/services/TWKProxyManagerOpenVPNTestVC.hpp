/*
 * Declares the sheet that shows how a connection test proceeds. The test itself belongs to the
 * center; the sheet listens while it is on screen, reports each text through messageShown, and
 * offers buttons to cancel or to view the logs.
 */
#pragma once

// The sheet that follows a connection test of an OpenVPN service, plan by plan.
#include <QtCore/QPointer>

#include <mutex>

#include "core/TWKProxyService.hpp"
#include "ui/ViewController.hpp"

class QLabel;
class QPushButton;
class TWKMultiStatusView;
namespace platform {
struct Notification;
}
namespace ui {
class NotificationBridge;
}

class TWKProxyManagerOpenVPNTestVC : public ui::ViewController {
    Q_OBJECT
public:
    explicit TWKProxyManagerOpenVPNTestVC(QObject* parent = nullptr);
    ~TWKProxyManagerOpenVPNTestVC() override;

    TWKProxyServicePtr ovpnService() const;
    void setOvpnService(TWKProxyServicePtr service);

    TWKMultiStatusView* multiStatusView() const { return multiStatusView_; }
    QLabel* hostnameField() const { return hostnameField_; }
    QLabel* messageField() const { return messageField_; }
    QPushButton* btn_cancel() const { return btnCancel_; }
    QPushButton* btn_viewLogs() const { return btnViewLogs_; }
    // False before the sheet appears, after the test finishes and after the sheet goes away.
    bool isObserving() const { return bridge_ != nullptr; }

    void cancelTest();
    void viewLogs();

signals:
    // Each text the progress puts in the message field, in order.
    void messageShown(const QString& text);

protected:
    void loadView() override;
    void viewWillAppear() override;
    void viewWillDisappear() override;

private:
    void connProgressUpdate(const platform::Notification& notification);
    void updateFields();
    void stopObserving();
    void end();

    // Guards ovpnService_ only; mutable so that the const getter can lock it.
    mutable std::mutex mutex_;
    TWKProxyServicePtr ovpnService_;
    // The widget pointers stay null until loadView has run.
    TWKMultiStatusView* multiStatusView_ = nullptr;
    QLabel* hostnameField_ = nullptr;
    QLabel* messageField_ = nullptr;
    QPushButton* btnCancel_ = nullptr;
    QPushButton* btnViewLogs_ = nullptr;
    ui::NotificationBridge* bridge_ = nullptr;
};
