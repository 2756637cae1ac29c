/*
 * Builds the blocked-internet warning and carries a press of its switch to the engine and back.
 * loadView puts a background panel and the texts with the switch into one grid cell, and
 * startPulsating later adds the pulse as a child of the background, so it paints beneath the
 * texts. Turning the switch on leads through internetSwitchAction to a delayed engine request,
 * whose answer is moved to the main queue before resetAnswer touches a widget. The pulse is driven
 * by the time since it was made, not by counted frames, so late frames do not stretch it.
 */
#include "diagnostics/TWKKillSwitchVC.hpp"

#include <QtCore/QEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <utility>

#include "console/TWKConsoleSeams.hpp"
#include "console/TWKGraphics.hpp"
#include "console/TWKPreMojaveDarkMode.hpp"
#include "console/TWKSwitchControl.hpp"
#include "platform/dispatch.hpp"
#include "platform/durations.hpp"
#include "platform/format.hpp"
#include "quarvel/QVLog.hpp"
#include "ui/Appearance.hpp"
#include "ui/Storyboard.hpp"
#include "ui/Text.hpp"
#include "ui/Time.hpp"

namespace {

constexpr int32_t kDebug = 1;
constexpr int32_t kError = 8;
constexpr double kPanelRadius = 5;
constexpr double kPanelOpacity = 0.7;
constexpr double kRedAlpha = 0.3;

}  // namespace

// MARK: - Pulse

TWKKillSwitchPulse::TWKKillSwitchPulse(QWidget* parent) : QWidget(parent), start_(ui::now()) {
    setObjectName(QStringLiteral("killSwitchPulse"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    // The parent must not be null: the pulse takes its size here and watches it for resizes
    // through the event filter.
    setGeometry(parent->rect());
    parent->installEventFilter(this);
    ticker_ = new ui::Ticker(this, platform::dur::UIFrameInterval, [this](double) {
        // The update after the stop is needed: it paints one last frame in which redOpacity is 0,
        // so no tint stays behind.
        if (elapsed() >= platform::dur::TWKKillSwitchPulseLength.seconds) ticker_->stop();
        update();
    });
    ticker_->start();
}

double TWKKillSwitchPulse::redOpacity(double t) {
    // Written as a negated comparison so that NaN gives 0 as well as negative times.
    if (!(t >= 0) || t >= platform::dur::TWKKillSwitchPulseLength.seconds) return 0;
    // At t = 3.25 the fraction is 0.25 and the result 0.5; at t = 3.75 the raw value is -0.5,
    // which the clamp turns into 0 for the second half of the second.
    return std::clamp(1 - 2 * (t - std::floor(t)), 0.0, 1.0);
}

double TWKKillSwitchPulse::elapsed() const { return ui::now() - start_; }

bool TWKKillSwitchPulse::isTicking() const { return ticker_->isActive(); }

bool TWKKillSwitchPulse::isDark() const {
    // A window forced dark counts as dark even when the desktop's appearance is light.
    return ui::Appearance::isForcedDark(window()) || ui::Appearance::instance().current() == ui::AppearanceKind::Dark;
}

bool TWKKillSwitchPulse::eventFilter(QObject* watched, QEvent* event) {
    if (watched == parentWidget() && event->type() == QEvent::Resize) setGeometry(parentWidget()->rect());
    // False lets the parent handle its own resize as usual.
    return false;
}

void TWKKillSwitchPulse::paintEvent(QPaintEvent*) {
    // The red layer lies inside the panel's layer, so the panel's opacity applies to both together.
    const double red = kRedAlpha * redOpacity(elapsed());
    const double base = isDark() ? 0.0 : 1.0;
    // Mixes red over the base by hand: at t = 0 red is 0.3, so a light panel gets (1, 0.7, 0.7)
    // and a dark one (0.3, 0, 0). With red at 0 the plain base colour is left.
    const double rest = base * (1 - red);
    const QColor colour = QColor::fromRgbF(static_cast<float>(rest + red), static_cast<float>(rest),
                                           static_cast<float>(rest));
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(kPanelOpacity);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), kPanelRadius, kPanelRadius);
    painter.fillPath(path, colour);
}

// MARK: - Controller

TWKKillSwitchVC::TWKKillSwitchVC(QObject* parent) : ui::ViewController(parent) {}

TWKKillSwitchVC::~TWKKillSwitchVC() = default;

// Found by object name, so the name set in loadView must stay the same as the one here.
TWKSwitchControl* TWKKillSwitchVC::internetSwitch() { return ui::outlet<TWKSwitchControl>(view(), "internetSwitch"); }

QWidget* TWKKillSwitchVC::killSwitchBGView() { return ui::outlet<QWidget>(view(), "killSwitchBGView"); }

void TWKKillSwitchVC::loadView() {
    auto* root = new QWidget();
    root->setObjectName(QStringLiteral("kill-switch-wc"));
    auto* stack = new QGridLayout(root);
    stack->setContentsMargins(0, 0, 0, 0);

    auto* background = new QWidget();
    background->setObjectName(QStringLiteral("killSwitchBGView"));
    stack->addWidget(background, 0, 0);

    // Over the panel (and so over the pulse, which lies inside the panel).
    auto* content = new QWidget();
    content->setObjectName(QStringLiteral("killSwitchContent"));
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(16, 10, 16, 10);
    column->setSpacing(10);
    column->addStretch(1);
    QLabel* title = ui::plainLabel(ui::localized("Internet blocked: the VPN connection dropped and the kill switch tripped."));
    title->setObjectName(QStringLiteral("killSwitchTitle"));
    title->setFont(TWKGraphics::boldAppFontOfSize(13));
    title->setAlignment(Qt::AlignCenter);
    title->setWordWrap(true);
    column->addWidget(title);
    auto* row = new QHBoxLayout();
    row->addStretch(1);
    QLabel* caption = ui::plainLabel(ui::localized("Internet"));
    caption->setObjectName(QStringLiteral("internetCaption"));
    caption->setFont(TWKGraphics::appFontOfSize(13));
    row->addWidget(caption);
    row->addSpacing(8);
    auto* internet = new TWKSwitchControl();
    internet->setObjectName(QStringLiteral("internetSwitch"));
    internet->setFixedSize(52, 28);
    connect(internet, &TWKSwitchControl::action, this, [this, internet] { internetSwitchAction(internet); });
    row->addWidget(internet);
    row->addStretch(1);
    column->addLayout(row);
    column->addStretch(1);
    // Same cell as the background; the widget added later lies on top, which keeps the switch
    // clickable and the texts readable over the pulse.
    stack->addWidget(content, 0, 0);
    setView(root);
    // The texts follow the panel's appearance: the console's forced-dark window or the desktop's.
    root->installEventFilter(this);
    connect(&ui::Appearance::instance(), &ui::Appearance::changed, this, [this] { updateTextColours(); });
    // Must come after setView, because updateTextColours finds the labels through view().
    updateTextColours();
}

bool TWKKillSwitchVC::eventFilter(QObject* watched, QEvent* event) {
    // Moving into another window can change whether the dark look is forced, so a new parent
    // matters as much as a new palette.
    if (isViewLoaded() && watched == view() &&
        (event->type() == QEvent::ParentChange || event->type() == QEvent::PaletteChange)) {
        updateTextColours();
    }
    return ui::ViewController::eventFilter(watched, event);
}

void TWKKillSwitchVC::updateTextColours() {
    QWidget* root = view();
    // Stays in scope until the end of the function, so the colour lookup below happens inside it.
    TWKPreMojaveDarkMode::Bracket bracket(root);
    const QColor colour = TWKGraphics::sharedGraphics()->platformColorNamed("label");
    for (const char* name : {"killSwitchTitle", "internetCaption"}) {
        if (auto* label = ui::outlet<QLabel>(root, name)) {
            QPalette palette = label->palette();
            // Leaves a label alone when its colour is already right, which spares a palette change
            // and repaint on repeated calls.
            if (palette.color(QPalette::WindowText) == colour) continue;
            palette.setColor(QPalette::WindowText, colour);
            label->setPalette(palette);
        }
    }
}

void TWKKillSwitchVC::startPulsating() {
    // The guarded pointer turns null if the pulse is destroyed along with its parent, so this
    // tests for a living pulse.
    if (pulse_ != nullptr) return;
    QWidget* background = killSwitchBGView();
    pulse_ = new TWKKillSwitchPulse(background);
    pulse_->raise();
    pulse_->show();
    updateTextColours();
}

void TWKKillSwitchVC::internetSwitchAction(QObject* sender) {
    auto* internet = qobject_cast<TWKSwitchControl*>(sender);
    // Anything but a switch that is on stops here, so turning it off sends no request.
    if (internet == nullptr || !internet->isOn()) {
        QVLog(kError, "Unexpectedly, kill switch reset was not on");
        return;
    }
    // The timer belongs to the controller, while the engine's answer may come after the controller
    // is gone; hence the guarded pointer handed on to the reply.
    ui::singleShot(this, platform::dur::TWKKillSwitchVCResetDelay, [self = QPointer<TWKKillSwitchVC>(this)] {
        TWKConsoleEngine::shared().ctlKillSwitch(false, [self](platform::ErrorPtr error,
                                                               std::optional<platform::Value> reply) {
            // May run on the helper link's queue.
            QVLog(kDebug, "Following manual reactivation, kill switch was reset. err: {}  dict: {}", error, reply);
            if (error != nullptr) QVLog(kError, "Kill switch reset failed: {}", error);
            // The guarded pointer is tested only inside the queued block, on the thread where the
            // controller lives; testing it on the helper's queue could race with its destruction.
            platform::dispatch::mainQueue()->async([self, error = std::move(error)]() mutable {
                if (self) self->resetAnswer(std::move(error));
            });
        });
    });
}

void TWKKillSwitchVC::resetAnswer(platform::ErrorPtr error) {
    // Stored before the signal is emitted, so a listener can read lastResetError. A successful
    // answer stores null and so clears an earlier failure.
    lastResetError_ = std::move(error);
    // The internet is still blocked: the switch goes back off, so turning it on again retries.
    if (lastResetError_ != nullptr) {
        if (TWKSwitchControl* internet = internetSwitch()) internet->setOn(false);
    }
    emit resetAnswered();
}
