/*
 * Runs the sheet shown during a connection test, turning the center's progress notifications into
 * a message, a status image and a host name. viewWillAppear starts observing through a bridge, and
 * connProgressUpdate handles what arrives until "finish" or the sheet's disappearance ends it. The
 * sheet does not start the test itself; it reads the center's state and specs, and cancelTest asks
 * a busy center to stop. Both buttons leave through end(), which needs a presenter to dismiss the
 * sheet.
 */
#include "app/manager/services/TWKProxyManagerOpenVPNTestVC.hpp"

#include <QtWidgets/QDialog>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include "app/TWKAppNotifications.hpp"
#include "app/TWKMAppDelegate.hpp"
#include "console/TWKMultiStatusView.hpp"
#include "core/TWKCenter.hpp"
#include "core/TWKProxyServer.hpp"
#include "platform/notifications.hpp"
#include "quarvel/QVLog.hpp"
#include "ui/Bridge.hpp"
#include "ui/Text.hpp"

namespace {

// Null when there is no app delegate, so callers check before using the center.
TWKCenter* sharedCenter() {
    TWKMAppDelegate* delegate = TWKMAppDelegate::sharedAppDelegate();
    return delegate != nullptr ? &delegate->center() : nullptr;
}

}  // namespace

TWKProxyManagerOpenVPNTestVC::TWKProxyManagerOpenVPNTestVC(QObject* parent) : ui::ViewController(parent) {}

TWKProxyManagerOpenVPNTestVC::~TWKProxyManagerOpenVPNTestVC() = default;

// Hands out a copy of the pointer taken under the lock, so a concurrent setOvpnService cannot
// change it halfway through the read.
TWKProxyServicePtr TWKProxyManagerOpenVPNTestVC::ovpnService() const {
    std::lock_guard g(mutex_);
    return ovpnService_;
}

void TWKProxyManagerOpenVPNTestVC::setOvpnService(TWKProxyServicePtr service) {
    std::lock_guard g(mutex_);
    ovpnService_ = std::move(service);
}

void TWKProxyManagerOpenVPNTestVC::loadView() {
    auto* root = new QWidget;
    root->setObjectName(QStringLiteral("openVPNTestSheet"));
    root->setWindowTitle(ui::localized("Test Connection"));
    auto* layout = new QVBoxLayout(root);
    auto* top = new QHBoxLayout;
    multiStatusView_ = new TWKMultiStatusView(root, false);
    multiStatusView_->setObjectName(QStringLiteral("multiStatusView"));
    multiStatusView_->setFixedSize(32, 32);
    top->addWidget(multiStatusView_, 0, Qt::AlignTop);
    auto* fields = new QVBoxLayout;
    hostnameField_ = new QLabel(root);
    hostnameField_->setObjectName(QStringLiteral("hostnameField"));
    // Plain text is forced because QLabel otherwise guesses the format, and a host name or
    // "<address unspecified>" could be taken for markup.
    hostnameField_->setTextFormat(Qt::PlainText);
    QFont bold = hostnameField_->font();
    bold.setBold(true);
    hostnameField_->setFont(bold);
    messageField_ = new QLabel(root);
    messageField_->setObjectName(QStringLiteral("messageField"));
    messageField_->setTextFormat(Qt::PlainText);
    messageField_->setWordWrap(true);
    messageField_->setMinimumWidth(320);
    ui::setPlainText(messageField_, ui::localized("Waiting…"));
    fields->addWidget(hostnameField_);
    fields->addWidget(messageField_);
    top->addLayout(fields, 1);
    layout->addLayout(top);
    auto* row = new QHBoxLayout;
    btnViewLogs_ = new QPushButton(ui::localized("View Logs"), root);
    btnViewLogs_->setObjectName(QStringLiteral("btn_viewLogs"));
    // Push buttons in a dialog are auto-default unless told otherwise, and Return would then press
    // one of them.
    btnViewLogs_->setAutoDefault(false);
    // Stays hidden until a "finish" without an active proxy shows it.
    btnViewLogs_->setVisible(false);
    btnCancel_ = new QPushButton(ui::localized("Cancel"), root);
    btnCancel_->setObjectName(QStringLiteral("btn_cancel"));
    btnCancel_->setAutoDefault(false);
    row->addWidget(btnViewLogs_);
    row->addStretch(1);
    row->addWidget(btnCancel_);
    layout->addLayout(row);
    connect(btnCancel_, &QPushButton::clicked, this, [this] { cancelTest(); });
    connect(btnViewLogs_, &QPushButton::clicked, this, [this] { viewLogs(); });
    setView(root);
}

void TWKProxyManagerOpenVPNTestVC::viewWillAppear() {
    ui::ViewController::viewWillAppear();
    // Fixes the dialog at its preferred size, so later messages of other lengths do not resize it.
    if (QDialog* dialog = sheetWindow()) dialog->setFixedSize(dialog->sizeHint());
    TWKCenter* center = sharedCenter();
    // The null check keeps a second appearance from subscribing twice, which would handle each
    // notification two times.
    if (bridge_ == nullptr && center != nullptr) {
        bridge_ = new ui::NotificationBridge(this);
        bridge_->observe(platform::NotificationCenter::defaultCenter(), std::string(kTWKCenterProgressUpdateNotification),
                         center);
        connect(bridge_, &ui::NotificationBridge::posted, this,
                [this](const platform::Notification& n) { connProgressUpdate(n); });
    }
    updateFields();
}

void TWKProxyManagerOpenVPNTestVC::viewWillDisappear() {
    ui::ViewController::viewWillDisappear();
    stopObserving();
}

void TWKProxyManagerOpenVPNTestVC::stopObserving() {
    delete bridge_;
    bridge_ = nullptr;
}

// Maps the "type" entry of the notification to a message and, for some kinds, a status state. A
// missing or non-string type becomes an empty kind, matches no branch and leaves the message
// empty.
void TWKProxyManagerOpenVPNTestVC::connProgressUpdate(const platform::Notification& notification) {
    if (bridge_ == nullptr) return;
    const platform::Value type = notification.userInfo.value("type");
    const std::string kind = type.is_string() ? type.get<std::string>() : std::string();
    QString message;
    if (kind == "prepare-disconnect") {
        multiStatusView_->setState(1);
        message = ui::localized("Disconnecting…");
    } else if (kind == "start-connect") {
        const platform::Value plan = notification.userInfo.value("plan-i");
        const platform::Value plans = notification.userInfo.value("num-plans");
        // Values that are not integers count as 0. The index is zero-based and shown from one:
        // plan-i 0 with num-plans 3 reads "profile 1 of 3".
        const long long i = plan.is_number_integer() ? plan.get<long long>() : 0;
        const long long n = plans.is_number_integer() ? plans.get<long long>() : 0;
        message = ui::localized("Attempting connection using profile {} of {}…");
        // Fills the first placeholder, so the same search on the next line finds the second one.
        message.replace(message.indexOf(QStringLiteral("{}")), 2, QString::number(i + 1));
        message.replace(message.indexOf(QStringLiteral("{}")), 2, QString::number(n));
    } else if (kind == "plan-fail") {
        message = ui::localized("Connection unsuccessful.");
    } else if (kind == "plan-succeed") {
        message = ui::localized("Connected successfully.");
    } else if (kind == "finish") {
        TWKCenter* center = sharedCenter();
        TWKNetworkStateDescriptionPtr active = center != nullptr ? center->activeSpec() : nullptr;
        // Success is judged by the center's active spec having a proxy, not by an earlier
        // "plan-succeed".
        if (active != nullptr && active->proxy() != nullptr) {
            multiStatusView_->setState(2);
            message = ui::localized("Connected successfully.");
        } else {
            multiStatusView_->setState(3);
            btnViewLogs_->setVisible(true);
            message = ui::localized("Connected failed.");
        }
    }
    ui::setPlainText(messageField_, message);
    emit messageShown(message);
    if (kind == "finish") {
        stopObserving();
        // The button keeps its cancelTest handler; that cancels only a busy center, so after the
        // end it merely closes the sheet.
        btnCancel_->setText(ui::localized("Close"));
    }
    updateFields();
}

// Shows the host of the server under test. It runs again after each handled notification because
// the center's state, and with it the spec to read, changes during the test. Without a center, a
// spec or a server the field keeps its earlier text.
void TWKProxyManagerOpenVPNTestVC::updateFields() {
    TWKCenter* center = sharedCenter();
    if (center == nullptr || hostnameField_ == nullptr) return;
    // Ready and Error read the active spec; in the other states, such as Busy, the server being
    // tried is in the standby spec.
    const int32_t state = center->state();
    TWKNetworkStateDescriptionPtr spec =
        state == TWKCenterStateReady || state == TWKCenterStateError ? center->activeSpec() : center->standbySpec();
    TWKProxyServicePtr service = spec != nullptr ? spec->proxy() : nullptr;
    TWKProxyServerPtr server = service != nullptr ? service->parent() : nullptr;
    if (server == nullptr) return;
    std::string host = server->hostname().value_or("");
    // Falls back from the host name to the IP address, and then to a fixed text when both are
    // unset or empty.
    if (host.empty()) host = server->IP().value_or("");
    ui::setPlainText(hostnameField_, host.empty() ? ui::localized("<address unspecified>") : ui::qs(host));
}

void TWKProxyManagerOpenVPNTestVC::cancelTest() {
    QVLog(2, "Cancelling test");
    TWKCenter* center = sharedCenter();
    if (center != nullptr && center->state() == TWKCenterStateBusy) center->cancel();
    end();
}

void TWKProxyManagerOpenVPNTestVC::viewLogs() {
    platform::NotificationCenter::defaultCenter().post(kTWKSomebodyWantsToShowLogNotification, this);
    end();
}

// Stops the status animation before asking the presenter to dismiss the sheet. The view check
// covers a call made before loadView.
void TWKProxyManagerOpenVPNTestVC::end() {
    if (multiStatusView_ != nullptr) {
        multiStatusView_->setState(0);
        multiStatusView_->endAnimation();
    }
    if (ui::ViewController* presenter = presentingViewController()) presenter->dismissController(this);
}
