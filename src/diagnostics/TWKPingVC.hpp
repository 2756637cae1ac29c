#pragma once

// The ping page of both consoles: one entry per own-service ping target (servers on one machine share one,
// through a member drawn at random), a five-second test that records every request, reply and time-out,
// then each entry's mean round-trip time and its answered and lost counts. The mini console's scene also
// writes a short summary. One test at a time in the application. GUI thread only.
#include <QtCore/QPointer>
#include <QtCore/QString>

#include <any>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "console/TWKConsolePanes.hpp"
#include "core/TWKProxyServer.hpp"
#include "diagnostics/TWKDiagnosticsEnvironment.hpp"
#include "platform/icmp_echo.hpp"
#include "platform/kvo.hpp"
#include "ui/ViewController.hpp"

class QLabel;
class QPushButton;
class QVBoxLayout;
class TWKPingView;

namespace ui {
class ObservationBridge;
class Ticker;
}  // namespace ui

// One event of a pinger as it arrived.
struct TWKPingEvent {
    platform::icmp::EchoSummary summary;
    // 0 request sent; 1 reply received or request timed out.
    int eventType = 0;
    // ui::now() at arrival: the clock the view animates with.
    double timestamp = 0;
    bool timedOut = false;
};

// One ping target. Without a server (no own server has the key's short name) there is no pinger either.
struct TWKPingEntry {
    std::shared_ptr<platform::icmp::Pinger> pinger;
    TWKProxyServerPtr server;
    // In order of arrival; emptied when a test starts.
    std::vector<std::shared_ptr<TWKPingEvent>> events;
    // The last test's results: mean round trip of the replies in seconds (0 without one), replies, losses.
    double avgrtt = 0;
    uint64_t numgood = 0;
    uint64_t numbad = 0;
};

// Totals of the last test; avgrtt is the mean of the entries' averages (an entry without a reply counts 0).
struct TWKPingSummary {
    size_t numservers = 0;
    double avgrtt = 0;
    uint64_t numgood = 0;
    uint64_t numbad = 0;
};

// The percentage of answered pings, floored; 0 when nothing was answered or lost.
double TWKPingPercentage(uint64_t good, uint64_t bad);

class TWKPingVC : public ui::ViewController, public TWKPingPane, public platform::Observable {
    Q_OBJECT
public:
    // The full console's scene has the start button; the mini console's the ping and again buttons and the
    // summary field.
    enum class Scene { Full, Mini };

    explicit TWKPingVC(Scene scene, QObject* parent = nullptr);
    ~TWKPingVC() override;

    // The pane.
    QWidget* paneView() override { return view(); }
    void setupConstraintsForGlobeShown(bool globe, bool fullScreen) override;
    void startPingingAll(QObject* sender) override;
    void setConsoleType(int type) override;
    int32_t pingTestState() const override { return state_; }
    platform::Observable& pingObservable() override { return *this; }
    void setFinalStr(std::optional<QString> text) override;
    void updateFinalStr() override;
    void updateContentBasedOnViewSize() override { updateFinalStr(); }

    Scene scene() const { return scene_; }
    // 0 idle, 1 running, 2 stopped (results computed), 3 finished. Announced as "state" and emitted.
    int32_t state() const { return state_; }
    const std::map<std::string, TWKPingEntry>& pingers() const { return pingers_; }
    // The entries' keys in row order.
    const std::vector<std::string>& pingerSvrIDs() const { return pingerSvrIDs_; }
    TWKPingSummary summary() const;
    const std::optional<QString>& finalStr() const { return finalStr_; }
    // The rich text last set on the summary field; none without a summary.
    const std::optional<QString>& finalRichText() const { return finalAS_; }
    // When the last start was asked for.
    std::chrono::system_clock::time_point pingStart() const { return pingStart_; }
    bool isAnimating() const;

    // Observes the server store (once) and rebuilds the entries.
    void rebuild();
    // Stops the pingers and computes the results without the finish step.
    void stopPinging();
    // The key of the entry that holds the pinger.
    std::optional<std::string> shortNameForPinger(const platform::icmp::Pinger* pinger) const;

    // 9 below a height of 90, else a tenth of it.
    static double fontSizeForWindowHeight(double height);
    // Lines of the summary for a view height: height / 19 rounded, 0 to 4.
    static int summaryLinesForHeight(double height);

    // Outlets (null where the scene lacks them).
    TWKPingView* pingView();
    QPushButton* btnStartPingTests();
    QPushButton* btnStartPingTestsMini();
    QPushButton* btnRestartPingTestsMini();
    QLabel* pingStatusMini();

signals:
    void stateChanged(int state);

protected:
    void loadView() override;
    void viewDidLoad() override;
    void viewWillAppear() override;
    std::any valueForKey(std::string_view key) const override;

private:
    struct Receiver;
    friend struct Receiver;

    void buildUpObservations();
    void rebuildEntries();
    void record(const std::shared_ptr<platform::icmp::Pinger>& pinger, int eventType,
                const platform::icmp::EchoSummary& summary, bool timedOut);
    void performStop();
    void finish(uint64_t generation);
    void clearEvents();
    void setState(int32_t state);

    const Scene scene_;
    const TWKDiagnosticsEnvironment env_;
    std::shared_ptr<Receiver> receiver_;
    std::map<std::string, TWKPingEntry> pingers_;
    std::vector<std::string> pingerSvrIDs_;
    int32_t state_ = 0;
    std::chrono::system_clock::time_point pingStart_{};
    std::optional<QString> finalStr_;
    std::optional<QString> finalAS_;
    ui::Ticker* animTicker_ = nullptr;
    ui::ObservationBridge* storeBridge_ = nullptr;
    // Parent of the pending stop timer: deleting it cancels the stop.
    QPointer<QObject> stopTimer_;
    // Counts the starts: a finish step or a delayed pinger start of an earlier test does nothing.
    uint64_t generation_ = 0;
    QVBoxLayout* layout_ = nullptr;
};
