#pragma once

// The ping page's drawing: one row per entry of its controller. While a test runs every ping is a short
// line flying left to right in one of ten lanes; at the stop the lines slide out to the right and a bar per
// server with its mean round trip and its dropped count slides in. The mini console's layout (console type
// 1) draws the flying lines only, its rows starting along a circle. GUI thread only.
#include <QtCore/QPointer>
#include <QtCore/QRectF>
#include <QtWidgets/QWidget>

#include <any>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "diagnostics/TWKPingVC.hpp"
#include "platform/kvo.hpp"

// One ping of a row: its request and its answer (reply or time-out).
struct TWKPingLine {
    // Null when the answer came first.
    std::shared_ptr<TWKPingEvent> eventOut;
    // Null while the ping is in flight.
    std::shared_ptr<TWKPingEvent> eventIn;
    // The lane, 0 to 9; -1 when all ten were taken.
    long long yOffset = 0;
};

// Pairs a row's events into lines, sorted by the time of their request (none counts as 0).
std::vector<TWKPingLine> TWKPingLinesForEvents(const std::vector<std::shared_ptr<TWKPingEvent>>& events);
// The row height for the view height H and n rows.
double TWKPingRowHeight(double H, size_t n, int consoleType);
// Points up (positive) or down from the row's centre line.
double TWKPingLaneOffset(long long lane);
// The status dot: in state 3, 2 without replies, 1 without losses, else 0; in state 1, 1 while a ping is in
// flight; otherwise 0.
int TWKPingRowStatus(const TWKPingEntry& entry, int animState);
// The results' slide e seconds after the stop, over the track width T.
double TWKPingSlideShift(double e, double T);

// What a row of height r holds: dot radius, centre line, flag and label origin (y up, from the row's
// bottom left).
struct TWKPingRowMetrics {
    double d = 0;
    double yMid = 0;
    QRectF flag;
    QPointF label;
};
TWKPingRowMetrics TWKPingRowMetricsFor(double r);

class TWKPingView : public QWidget, public platform::Observable {
    Q_OBJECT
public:
    explicit TWKPingView(QWidget* parent = nullptr);
    ~TWKPingView() override;

    TWKPingVC* vc() const { return vc_; }
    void setVc(TWKPingVC* vc) { vc_ = vc; }
    // 1: the mini console's layout; anything else the full console's.
    int consoleType() const { return consoleType_; }
    void setConsoleType(int type);
    // 0 idle, 1 pinging, 2 turning to the results, 3 results shown. Announced as "animState" and emitted.
    int animState() const { return animState_; }
    void setAnimState(int state);
    // -1 while pinging; ui::now() of the last stop; 0 before the first test.
    double pingsConcludedAt() const { return pingsConcludedAt_; }
    double BGOpacity() const { return bgOpacity_; }
    void setBGOpacity(double value);

    // The controller's start and stop.
    void prepareForStart();
    void finalizeLines();
    // The row's lines as drawn now: the frozen ones after a stop, else paired afresh.
    std::vector<TWKPingLine> linesForSvrID(const std::string& key) const;

signals:
    void animStateChanged(int state);

protected:
    void paintEvent(QPaintEvent* event) override;
    std::any valueForKey(std::string_view key) const override;

private:
    QPointer<TWKPingVC> vc_;
    int consoleType_ = 0;
    int animState_ = 0;
    double pingsConcludedAt_ = 0;
    double bgOpacity_ = 0;
    std::optional<std::map<std::string, std::vector<TWKPingLine>>> lines_;
};
