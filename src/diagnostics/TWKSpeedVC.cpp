/*
 * Runs speed tests for one page and turns their reports into gauge updates. testSpeed makes a
 * fresh test for the run and hands it the shared sink as its delegate. Byte counts gather in the
 * sink's atomic until the feed ticker passes them to the gauge, while status changes cross to the
 * main queue and reach handleStatus. The test's completion callback ends in finished. Delayed
 * closing steps hang on pendingSteps_, which each accepted start replaces, and reports from a test
 * that is no longer the current one are dropped.
 */
#include "diagnostics/TWKSpeedVC.hpp"

#include <QtWidgets/QGraphicsOpacityEffect>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include <atomic>

#include "console/TWKConsoleSeams.hpp"
#include "diagnostics/TWKSpeedView.hpp"
#include "diagnostics/engine/TWKSpeedEndpoint.hpp"
#include "platform/defaults.hpp"
#include "platform/dispatch.hpp"
#include "platform/durations.hpp"
#include "platform/http.hpp"
#include "quarvel/QVLog.hpp"
#include "ui/Storyboard.hpp"
#include "ui/Text.hpp"
#include "ui/Time.hpp"

namespace {
constexpr int32_t kNotice = 2;
constexpr int32_t kError = 8;
}  // namespace

// The test's delegate: byte counts only add to an atomic, status changes go to the GUI thread in order.
struct TWKSpeedVC::SpeedSink : TWKSpeedTestDelegate, std::enable_shared_from_this<SpeedSink> {
    // Bytes reported since the last feed tick. The test adds to it and the feed ticker takes it,
    // so it needs no lock.
    std::atomic<uint64_t> accum{0};
    // GUI thread only; cleared when the controller goes.
    TWKSpeedVC* vc = nullptr;

    void speedTestGotBytes(TWKSpeedTest&, uint64_t count) override { accum.fetch_add(count); }
    void speedTestChangedStatus(TWKSpeedTest& test) override {
        // Read now rather than in the queued block, because the test may have moved on by the time
        // that block runs.
        const TWKSpeedTestStatus status = test.status();
        // Kept just for comparing addresses and not dereferenced, since the test may be gone when
        // the block runs.
        const TWKSpeedTest* which = &test;
        platform::dispatch::mainQueue()->async([weak = weak_from_this(), status, which] {
            auto self = weak.lock();
            // Drops a status that arrives after the controller has gone or after a newer run has
            // replaced the test.
            if (!self || self->vc == nullptr || self->vc->speedTest_.get() != which) return;
            self->vc->handleStatus(status);
        });
    }
};

TWKSpeedVC::TWKSpeedVC(Scene scene, QObject* parent)
    : ui::ViewController(parent), scene_(scene), env_(TWKDiagnosticsEnvironment::shared()),
      sink_(std::make_shared<SpeedSink>()) {
    sink_->vc = this;
    // The rings' averages depend on the time of the frame, so the gauge must be redrawn even when
    // no new bytes have come in.
    drawTicker_ = new ui::Ticker(this, platform::dur::UIFrameInterval, [this](double) {
        if (TWKSpeedView* gauge = speedView()) gauge->update();
    });
    feedTicker_ = new ui::Ticker(this, platform::dur::TWKSpeedVCFeedInterval, [this](double now) {
        // Reads and zeroes in one step: bytes added by another thread meanwhile stay for the next
        // tick instead of being lost.
        const uint64_t bytes = sink_->accum.exchange(0);
        if (bytes == 0) return;  // an empty tick stretches the next sample
        if (TWKSpeedView* gauge = speedView()) gauge->feedValue(bytes, now);
    });
}

TWKSpeedVC::~TWKSpeedVC() {
    // Comes first, so that status blocks still in the main queue find no controller and do
    // nothing.
    sink_->vc = nullptr;
    if (speedTest_) speedTest_->reset();
}

// The three outlets are looked up by object name, so these strings must match the names loadView
// sets.
TWKSpeedView* TWKSpeedVC::speedView() { return ui::outlet<TWKSpeedView>(view(), "speedView"); }
QPushButton* TWKSpeedVC::btnStart() { return ui::outlet<QPushButton>(view(), "btn_start"); }
QPushButton* TWKSpeedVC::btnRunAgain() { return ui::outlet<QPushButton>(view(), "btn_runAgain"); }
bool TWKSpeedVC::isDrawing() const { return drawTicker_->isActive(); }
bool TWKSpeedVC::isFeeding() const { return feedTicker_->isActive(); }

// A subclass can supply another gauge here; loadView still names it and places it.
TWKSpeedView* TWKSpeedVC::makeSpeedView() { return new TWKSpeedView(); }

void TWKSpeedVC::loadView() {
    auto* root = new QWidget();
    root->setObjectName(scene_ == Scene::Full ? QStringLiteral("speed-vc") : QStringLiteral("mini-speed-vc"));
    TWKSpeedView* gauge = makeSpeedView();
    gauge->setObjectName(QStringLiteral("speedView"));
    auto* layout = new QVBoxLayout(root);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(gauge, 1);
    if (scene_ == Scene::Full) {
        auto* buttons = new QHBoxLayout();
        buttons->addStretch(1);
        auto* start = new QPushButton(ui::localized("Test Speed"));
        start->setObjectName(QStringLiteral("btn_start"));
        auto* again = new QPushButton(ui::localized("Run Again"));
        again->setObjectName(QStringLiteral("btn_runAgain"));
        // Stays hidden until the delayed step in finished shows it.
        again->hide();
        for (QPushButton* button : {start, again}) {
            buttons->addWidget(button);
            connect(button, &QPushButton::clicked, this, [this, button] { testSpeed(button); });
        }
        buttons->addStretch(1);
        layout->addLayout(buttons);
    }
    setView(root);
}

void TWKSpeedVC::viewDidLoad() {
    TWKSpeedView* gauge = speedView();
    // Full scale of a ring: an average of 50 fills 50 / 200, a quarter of the circle.
    gauge->setMaxValuePerSecond(200.0f);
    // Keep five windows: the gauge's collapse takes its result from the last three frozen shares,
    // and does so when there are exactly five.
    gauge->setRingAverageLengths({0, 0.3, 0.9, 1.8, 3.0});
    gauge->setBGOpacity(0);
}

void TWKSpeedVC::setConsoleType(int type) {
    if (TWKSpeedView* gauge = speedView()) gauge->setConsoleType(type);
}

int32_t TWKSpeedVC::speedTestStatus() const { return speedTest_ ? speedTest_->status() : 0; }

void TWKSpeedVC::cancelPendingSteps() {
    // Deleting the context cancels what was scheduled on it. Before the first run the pointer is
    // null and the delete does nothing. The new object is a child of the controller, so it also
    // goes with it.
    delete pendingSteps_.data();
    pendingSteps_ = new QObject(this);
}

void TWKSpeedVC::testSpeed(QObject*) {
    TWKConsoleAppServices& shell = TWKConsoleAppServices::shared();
    // One test at a time in the whole console: a start during a running test just beeps and leaves
    // this page as it was.
    if (shell.isRunningASpeedTest()) {
        shell.beep();
        return;
    }
    const TWKNetworkStateDescriptionPtr active = TWKConsoleEngine::shared().activeSpec();
    const std::string url = TWKSpeedEndpointURL(active ? active->proxy() : nullptr, platform::Defaults::standard());
    if (speedTest_) speedTest_->reset();
    speedTest_ = env_.makeSpeedTest(url);
    TWKSpeedView* gauge = speedView();
    gauge->show();
    if (env_.hideCursorUntilMouseMoves) env_.hideCursorUntilMouseMoves();
    speedTest_->reset();
    speedTest_->setDelegate(sink_);
    // Bytes left over from the previous run must not count towards this one.
    sink_->accum.store(0);
    // A new run voids the last run's closing steps and its run-again button.
    cancelPendingSteps();
    running_ = true;
    // Goes straight to download measuring without waiting for the test, which is why status 2 has
    // nothing to do in handleStatus.
    gauge->setStage(2);
    for (QPushButton* button : {btnStart(), btnRunAgain()}) {
        if (button) button->hide();
    }
    drawTicker_->start();
    feedTicker_->start();
    QVLog(kNotice, "Starting speed test to host: {}", platform::http::hostOfURL(url));
    const TWKSpeedTest* which = speedTest_.get();
    speedTest_->testWithCB([self = QPointer<TWKSpeedVC>(this), which](platform::ErrorPtr error) {
        // Ignores the result if the controller has gone or a later start has replaced this test.
        if (self && self->speedTest_.get() == which) self->finished(error);
    });
}

void TWKSpeedVC::finished(const platform::ErrorPtr& error) {
    QVLog(kNotice, "Speed test finished. Error: {}", error ? error->localizedDescription() : std::string("(null)"));
    // Feeding ends here but drawing goes on, because the collapse and the results still have to
    // animate. This holds for a failed test too.
    feedTicker_->stop();
    running_ = false;
    // This run's context. A new start deletes it, and the delayed show and fade go with it.
    QObject* context = pendingSteps_;
    ui::singleShot(context, platform::dur::TWKSpeedVCRunAgainDelay, [this, context] {
        QPushButton* again = btnRunAgain();
        if (running_ || again == nullptr) return;
        auto* effect = new QGraphicsOpacityEffect(again);
        effect->setOpacity(0.001);
        again->setGraphicsEffect(effect);
        again->show();
        // Starts the fade on a later turn of the event loop, after the button has been shown
        // almost transparent. The effect is held by a QPointer because the button owns it and
        // deletes it when given another.
        QMetaObject::invokeMethod(
            context,
            [context, effect = QPointer<QGraphicsOpacityEffect>(effect)] {
                auto set = [effect](double value) {
                    if (effect) effect->setOpacity(value);
                };
                auto* fade = new ui::Tween(context, ui::Tween::Spec{0.001, 1.0, platform::dur::TWKSpeedVCRunAgainFade,
                                                                    {}, set, [set] { set(1.0); }});
                fade->start();
            },
            Qt::QueuedConnection);
    });
}

void TWKSpeedVC::handleStatus(TWKSpeedTestStatus status) {
    TWKSpeedView* gauge = speedView();
    switch (status) {
        case 0: drawTicker_->stop(); break;
        case 2: break;
        // Moves the gauge one stage on from where it is, here 2 to 3, so the statuses must come in
        // order.
        case 3: gauge->finalizeStage(); break;
        case 4: gauge->finishDownloadAndStartCountingUpload(); break;
        case 5: {
            gauge->finalizeStage();
            QObject* context = pendingSteps_;
            // The two closing steps are chained: the second is scheduled when the first has run,
            // and both depend on this run's context.
            ui::singleShot(context, platform::dur::TWKSpeedVCFinishUploadDelay, [this, context] {
                speedView()->finishUpload();
                ui::singleShot(context, platform::dur::TWKSpeedVCFinishAllDelay, [this] {
                    speedView()->finishAll();
                    // Changing the stage asks for no repaint, so the final picture must be
                    // requested before the ticker stops.
                    speedView()->update();
                    drawTicker_->stop();
                });
            });
            break;
        }
        default: QVLog(kError, "Unhandled speed test status {}", status); break;
    }
}
