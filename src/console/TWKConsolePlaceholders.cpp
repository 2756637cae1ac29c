/*
 * Paints plain backgrounds where the console's panes and globe go and appends the commands the
 * console sends to a list that callCount and lastSender search. Views are built in loadView, and
 * the globe's view reads its colours back from its controller at each paint. The setters that keep
 * a value record the call first and then store it. The ping state is the exception: it is not
 * recorded but announced to observers, so a console that watches it reacts as it would to a
 * running test.
 */
#include "console/TWKConsolePlaceholders.hpp"

#include <QtGui/QLinearGradient>
#include <QtGui/QPainter>
#include <QtWidgets/QLabel>
#include <QtWidgets/QVBoxLayout>
#include <QtWidgets/QWidget>

#include <algorithm>

#include <fmt/format.h>

#include "console/TWKConsoleCells.hpp"
#include "console/TWKConsoleSeams.hpp"
#include "console/TWKGraphics.hpp"
#include "console/TWKPreMojaveDarkMode.hpp"
#include "console/TWKSwitchControl.hpp"
#include "ui/Text.hpp"

namespace {

// loadView compares a pane's identifier with this text to decide whether to build controls, so it
// must match the identifier the scene is registered under. Otherwise the pane comes up with its
// background and text alone.
constexpr std::string_view kKillSwitchIdentifier = "kill-switch-wc";

// The pane's background with its identifier as plain text: centred, or along the top when the pane has
// controls of its own.
class PlaceholderPaneView : public QWidget {
public:
    PlaceholderPaneView(QString identifier, bool atTop) : identifier_(std::move(identifier)), atTop_(atTop) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        TWKPreMojaveDarkMode::Bracket bracket(this);
        TWKGraphics* graphics = TWKGraphics::sharedGraphics();
        painter.fillRect(rect(), graphics->platformColorNamed("console-accessory-bg"));
        painter.setPen(graphics->platformColorNamed("secondaryLabel"));
        painter.setFont(TWKGraphics::appFontOfSize(11));
        // Only the top edge moves: a 200 × 100 pane gives (0, 6, 200, 94), so the text starts 6
        // below the top and clears the controls in the middle.
        const QRect area = atTop_ ? rect().adjusted(0, 6, 0, 0) : rect();
        painter.drawText(area, Qt::AlignHCenter | (atTop_ ? Qt::AlignTop : Qt::AlignVCenter), identifier_);
    }

private:
    QString identifier_;
    bool atTop_;
};

class PlaceholderGlobeView : public QWidget {
public:
    explicit PlaceholderGlobeView(const TWKConsolePlaceholderGlobe& globe) : globe_(globe) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        // Widget y grows downwards, so a start at height() puts stop 0, the bottom colour, on the
        // lower edge.
        QLinearGradient gradient(QPointF(0, height()), QPointF(0, 0));
        gradient.setColorAt(0, globe_.bgColorBottom());
        gradient.setColorAt(1, globe_.bgColorTop());
        painter.fillRect(rect(), gradient);
    }

private:
    // A reference, not a copy: a colour set on the controller shows at the next paint. The
    // controller must outlive any painting of this view.
    const TWKConsolePlaceholderGlobe& globe_;
};

// Shared by the pane and the globe. The name must match exactly; a name that was not recorded
// counts 0.
int countCalls(const std::vector<TWKPlaceholderCall>& calls, std::string_view name) {
    return static_cast<int>(
        std::count_if(calls.begin(), calls.end(), [&](const TWKPlaceholderCall& call) { return call.name == name; }));
}

}  // namespace

TWKConsolePlaceholderPane::TWKConsolePlaceholderPane(std::string identifier, QObject* parent)
    : ui::ViewController(parent), identifier_(std::move(identifier)) {
    // Reads the member, since the parameter has already been moved from.
    setObjectName(QString::fromStdString(identifier_));
}

TWKConsolePlaceholderPane::~TWKConsolePlaceholderPane() = default;

void TWKConsolePlaceholderPane::loadView() {
    const bool killSwitch = identifier_ == kKillSwitchIdentifier;
    auto* view = new PlaceholderPaneView(QString::fromStdString(identifier_), killSwitch);
    view->setObjectName(QString::fromStdString(identifier_));
    if (killSwitch) {
        auto* layout = new QVBoxLayout(view);
        layout->setSpacing(10);
        // This stretch and the equal one at the end split the spare height, which keeps the
        // controls in the middle.
        layout->addStretch(1);
        QLabel* line = ui::plainLabel(ui::localized("Kill Switch: ON"));
        line->setObjectName(QStringLiteral("killSwitch"));
        line->setFont(TWKGraphics::boldAppFontOfSize(15));
        line->setAlignment(Qt::AlignCenter);
        layout->addWidget(line);
        // The view is the parent and deletes the switch. The member is a bare pointer that lets
        // internetSwitch() return this same object.
        internetSwitch_ = new TWKSwitchControl(view);
        internetSwitch_->setObjectName(QStringLiteral("internetSwitch"));
        internetSwitch_->setFixedSize(64, 30);
        layout->addWidget(internetSwitch_, 0, Qt::AlignHCenter);
        auto* reEnable = new TWKConsoleButton(ui::localized("Re-enable Internet"), view);
        reEnable->setObjectName(QStringLiteral("reEnable"));
        // With the pane as context object, the connection ends when the pane is destroyed. A click
        // before the shared services exist does nothing, and clicks are not added to the records.
        QObject::connect(reEnable, &QPushButton::clicked, this, [] {
            if (TWKConsoleAppServices::hasShared()) TWKConsoleAppServices::shared().reEnableInternet();
        });
        layout->addWidget(reEnable, 0, Qt::AlignHCenter);
        layout->addStretch(1);
    }
    setView(view);
}

// The sender is kept as a bare pointer: it can be compared later, but must not be dereferenced
// once that object is gone.
void TWKConsolePlaceholderPane::record(std::string name, QObject* sender, std::string args) {
    calls_.push_back({std::move(name), sender, std::move(args)});
}

int TWKConsolePlaceholderPane::callCount(std::string_view name) const { return countCalls(calls_, name); }

// Searches from the newest record back, so after testSpeed(a) and testSpeed(b) it returns b. Null
// means either no such call or a last call without a sender; callCount tells the two apart.
QObject* TWKConsolePlaceholderPane::lastSender(std::string_view name) const {
    for (auto it = calls_.rbegin(); it != calls_.rend(); ++it) {
        if (it->name == name) return it->sender;
    }
    return nullptr;
}

// This one override answers both the info and the ping interface, so the record does not show
// which of them the console used. setConsoleType is shared in the same way by the speed and ping
// interfaces.
void TWKConsolePlaceholderPane::updateContentBasedOnViewSize() { record("updateContentBasedOnViewSize"); }
void TWKConsolePlaceholderPane::testSpeed(QObject* sender) { record("testSpeed", sender); }
void TWKConsolePlaceholderPane::setConsoleType(int type) { record("setConsoleType", nullptr, std::to_string(type)); }

void TWKConsolePlaceholderPane::setupConstraintsForGlobeShown(bool globe, bool fullScreen) {
    // Flags are written as digits: globe shown but not full screen gives "1,0".
    record("setupConstraintsForGlobeShown", nullptr, fmt::format("{},{}", globe ? 1 : 0, fullScreen ? 1 : 0));
}

void TWKConsolePlaceholderPane::startPingingAll(QObject* sender) { record("startPingingAll", sender); }

void TWKConsolePlaceholderPane::setFinalStr(std::optional<QString> text) {
    // Must come before the move below, which empties the text. "(none)" keeps a missing text apart
    // from an empty one, which is recorded as "".
    record("setFinalStr", nullptr, text ? text->toStdString() : std::string("(none)"));
    finalStr_ = std::move(text);
}

void TWKConsolePlaceholderPane::updateFinalStr() { record("updateFinalStr"); }
void TWKConsolePlaceholderPane::startAll(QObject* sender) { record("startAll", sender); }

TWKSwitchControl* TWKConsolePlaceholderPane::internetSwitch() {
    // Loads the view first, because loadView is what makes the kill switch pane's switch. Testing
    // the pointer before that would add a second, hidden one.
    view();
    if (internetSwitch_ == nullptr) {
        // Panes other than the kill switch's have no switch on show; they still answer a real one.
        internetSwitch_ = new TWKSwitchControl(view());
        internetSwitch_->setObjectName(QStringLiteral("internetSwitch"));
        internetSwitch_->hide();
    }
    return internetSwitch_;
}

void TWKConsolePlaceholderPane::startPulsating() { record("startPulsating"); }

// Setting the same value again announces nothing. The assignment is passed as a closure so that it
// falls between willChange and didChange: going from 0 to 1, pingTestState() still gives 0 in the
// first and gives 1 in the second.
void TWKConsolePlaceholderPane::setPingTestState(int32_t state) {
    if (state == pingTestState_) return;
    pingObservable_.announce("state", [&] { pingTestState_ = state; });
}

TWKConsolePlaceholderGlobe::TWKConsolePlaceholderGlobe(QObject* parent) : ui::ViewController(parent) {
    setObjectName(QStringLiteral("globe-vc"));
}

TWKConsolePlaceholderGlobe::~TWKConsolePlaceholderGlobe() = default;

void TWKConsolePlaceholderGlobe::loadView() {
    auto* view = new PlaceholderGlobeView(*this);
    view->setObjectName(QStringLiteral("globeView"));
    setView(view);
}

void TWKConsolePlaceholderGlobe::record(std::string name, std::string args) {
    calls_.push_back({std::move(name), nullptr, std::move(args)});
}

int TWKConsolePlaceholderGlobe::callCount(std::string_view name) const { return countCalls(calls_, name); }

void TWKConsolePlaceholderGlobe::setViewModeShift(double shift) {
    record("setViewModeShift", fmt::format("{}", shift));
    viewModeShift_ = shift;
}

void TWKConsolePlaceholderGlobe::removeAnimations(std::string_view identifier) {
    record("removeAnimations", std::string(identifier));
}

// Nothing is animated. The call list gets only the key, while the whole request is kept for
// animationRequests().
void TWKConsolePlaceholderGlobe::addAnimation(const TWKGlobeAnimationRequest& request) {
    record("addAnimation", request.key);
    requests_.push_back(request);
}

void TWKConsolePlaceholderGlobe::hideConsolePopover() { record("hideConsolePopover"); }

void TWKConsolePlaceholderGlobe::updateGlobeViewBackground() {
    record("updateGlobeViewBackground");
    // Checked first so that a repaint request does not itself load the view.
    if (isViewLoaded()) view()->update();
}

// Stores the colour without asking for a repaint; setNeedsDisplay or updateGlobeViewBackground
// does that. The record has alpha first, so opaque red is "#ffff0000".
void TWKConsolePlaceholderGlobe::setBgColorTop(const QColor& color) {
    record("setBgColorTop", color.name(QColor::HexArgb).toStdString());
    top_ = color;
}

void TWKConsolePlaceholderGlobe::setBgColorBottom(const QColor& color) {
    record("setBgColorBottom", color.name(QColor::HexArgb).toStdString());
    bottom_ = color;
}

void TWKConsolePlaceholderGlobe::setNeedsDisplay() {
    record("setNeedsDisplay");
    if (isViewLoaded()) view()->update();
}

QColor TWKConsolePlaceholderGlobe::bgColorTop() const {
    // The fallback is looked up at each call and not stored, so it stays whatever the graphics
    // object currently returns for that name.
    return top_ ? *top_ : TWKGraphics::sharedGraphics()->platformColorNamed("globe-bg-dark-top");
}

QColor TWKConsolePlaceholderGlobe::bgColorBottom() const {
    return bottom_ ? *bottom_ : TWKGraphics::sharedGraphics()->platformColorNamed("globe-bg-dark-bot");
}

void TWKCollapsedVC::loadView() {
    auto* view = new QWidget;
    view->setObjectName(QStringLiteral("collapsed"));
    view->setAttribute(Qt::WA_TranslucentBackground);
    setView(view);
}
