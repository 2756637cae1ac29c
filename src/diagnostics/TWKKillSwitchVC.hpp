#pragma once

// The warning the full console lays over its content while the kill switch is tripped: a pulsing panel
// with a switch whose turning on asks the helper to give the internet back.
#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include "console/TWKConsolePanes.hpp"
#include "platform/error.hpp"
#include "ui/ViewController.hpp"

class TWKSwitchControl;

namespace ui {
class Ticker;
}

// The pulse over the panel: a rounded rectangle, black in a dark appearance and white otherwise, at
// opacity 0.7, with a red flash fading out in the first half of each of the ten seconds after it was
// made. Takes no mouse events and follows its parent's size.
class TWKKillSwitchPulse : public QWidget {
    Q_OBJECT
public:
    explicit TWKKillSwitchPulse(QWidget* parent);

    // The red layer's opacity t seconds after the start: clamp(1 − 2·frac(t), 0, 1) for t in [0, 10), 0 after.
    static double redOpacity(double t);
    // Seconds since the pulse began (ui::now()).
    double elapsed() const;
    bool isTicking() const;
    bool isDark() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    double start_ = 0;
    ui::Ticker* ticker_ = nullptr;
};

class TWKKillSwitchVC : public ui::ViewController, public TWKKillSwitchPane {
    Q_OBJECT
public:
    explicit TWKKillSwitchVC(QObject* parent = nullptr);
    ~TWKKillSwitchVC() override;

    // The pane.
    QWidget* paneView() override { return view(); }
    TWKSwitchControl* internetSwitch() override;
    // Lays the pulse over the panel once; later calls do nothing.
    void startPulsating() override;

    // The switch's action: 0.25 s after it was turned on, asks the engine to turn the kill switch off.
    void internetSwitchAction(QObject* sender);

    QWidget* killSwitchBGView();
    // Null until startPulsating.
    TWKKillSwitchPulse* pulse() const { return pulse_; }
    // The answer to the last reset, once handled on the GUI thread.
    const platform::ErrorPtr& lastResetError() const { return lastResetError_; }

signals:
    // The engine answered a reset and the pane has acted on it (GUI thread).
    void resetAnswered();

protected:
    void loadView() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void resetAnswer(platform::ErrorPtr error);
    void updateTextColours();

    QPointer<TWKKillSwitchPulse> pulse_;
    platform::ErrorPtr lastResetError_;
};
