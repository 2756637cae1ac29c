#pragma once

// The public-IP page of both consoles: shows the IPv4 and IPv6 addresses the internet sees, checks them
// when it loads, on request and one second after the connection's state changed, and opens the
// what-is-my-IP page for a check of the user's own.
#include <QtCore/QPointer>
#include <QtCore/QUrl>

#include <optional>
#include <string>

#include "console/TWKConsolePanes.hpp"
#include "diagnostics/TWKDiagnosticsEnvironment.hpp"
#include "quarvel/QVIPAddress.hpp"
#include "ui/ViewController.hpp"

class QLabel;
class QPushButton;
class TWKMultiStatusView;

namespace platform {
class Defaults;
}

namespace ui {
class ObservationBridge;
struct Change;
}  // namespace ui

// The host of the what-is-my-IP page: the setting when it is a host name or an address literal, else
// the built-in host (with a warning).
std::string TWKVerifyIPHost(const platform::Defaults& defaults);
// https://<host>/my_ip.php?prevent_cache=<trunc(random × 999999)>
QUrl TWKVerifyIPURL(const std::string& host, double random);
// An address as the pane shows it: IPv6 compressed, or in eight full groups when the compressed text
// has 20 characters or more; the empty text for none.
QString TWKInfoAddressText(const std::optional<QVIPAddress>& address);

class TWKInfoVC : public ui::ViewController, public TWKInfoPane {
    Q_OBJECT
public:
    // The full console's scene has the two buttons, the mini console's has none.
    enum class Scene { Full, Mini };

    explicit TWKInfoVC(Scene scene, QObject* parent = nullptr);
    ~TWKInfoVC() override;

    // The pane.
    QWidget* paneView() override { return view(); }
    // Hides the IPv4 result below 51 points of height and the IPv6 result below 62.
    void updateContentBasedOnViewSize() override;

    // The buttons' actions: a check with spinners (and sounds when the shell plays them) 0.1 s later;
    // the what-is-my-IP page in the browser.
    void testNetwork(QObject* sender);
    void verifyIP(QObject* sender);

    Scene scene() const { return scene_; }
    // Whether a re-check after a state change is pending.
    bool isRecheckPending() const { return !recheck_.isNull(); }
    // Outlets (the buttons are null in the mini console's scene).
    QLabel* resultIPv4();
    QLabel* resultIPv6();
    TWKMultiStatusView* statusIPv4();
    TWKMultiStatusView* statusIPv6();
    QPushButton* btnTestNetwork();
    QPushButton* btnVerifyIP();

signals:
    // A check's result has been shown.
    void checkFinished();

protected:
    void loadView() override;
    void viewDidLoad() override;

private:
    void testWithSpinners(bool spinners, bool sounds);
    void checkIPAfterStateChange();
    void engineStateChanged(const ui::Change& change);
    void showAddress(QLabel* result, TWKMultiStatusView* status, const std::optional<QVIPAddress>& address,
                     bool spinners);

    const Scene scene_;
    const TWKDiagnosticsEnvironment env_;
    ui::ObservationBridge* stateBridge_ = nullptr;
    // The pending re-check's single shot lives while this does.
    QPointer<QObject> recheck_;
};
