#pragma once

// The speed page of both consoles: makes a test per run aimed at the server in use, feeds the gauge
// twenty times a second with what the test reported, redraws it while it moves, moves it through its
// stages as the test's status changes, and finally offers the run-again button.
#include <QtCore/QPointer>

#include <cstdint>
#include <memory>

#include "console/TWKConsolePanes.hpp"
#include "diagnostics/TWKDiagnosticsEnvironment.hpp"
#include "diagnostics/engine/TWKSpeedTest.hpp"
#include "ui/ViewController.hpp"

class QPushButton;
class TWKSpeedView;

namespace ui {
class Ticker;
}

class TWKSpeedVC : public ui::ViewController, public TWKSpeedPane {
    Q_OBJECT
public:
    // The full console's scene holds the gauge and two buttons, the mini console's the gauge alone.
    enum class Scene { Full, Mini };

    explicit TWKSpeedVC(Scene scene, QObject* parent = nullptr);
    ~TWKSpeedVC() override;

    // The pane.
    QWidget* paneView() override { return view(); }
    void testSpeed(QObject* sender) override;
    void setConsoleType(int type) override;
    int32_t speedTestStatus() const override;

    Scene scene() const { return scene_; }
    // The test of the last start; none before the first.
    const std::shared_ptr<TWKSpeedTest>& speedTest() const { return speedTest_; }
    // Outlets (the buttons are null in the mini console's scene).
    TWKSpeedView* speedView();
    QPushButton* btnStart();
    QPushButton* btnRunAgain();
    bool isDrawing() const;
    bool isFeeding() const;

protected:
    void loadView() override;
    void viewDidLoad() override;
    // The gauge of a new view.
    virtual TWKSpeedView* makeSpeedView();

private:
    struct SpeedSink;
    void handleStatus(TWKSpeedTestStatus status);
    void finished(const platform::ErrorPtr& error);
    void cancelPendingSteps();

    const Scene scene_;
    const TWKDiagnosticsEnvironment env_;
    std::shared_ptr<SpeedSink> sink_;
    std::shared_ptr<TWKSpeedTest> speedTest_;
    ui::Ticker* drawTicker_ = nullptr;
    ui::Ticker* feedTicker_ = nullptr;
    // Parent of the pending stage steps, the run-again show and its fade: deleting it cancels them.
    QPointer<QObject> pendingSteps_;
    bool running_ = false;
};
