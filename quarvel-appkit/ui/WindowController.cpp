/*
 * Creates a top-level window on first request, then gives it its content, flags and stored frame
 * before windowDidLoad() runs. Setters called before that only record state, which window()
 * applies later; called afterwards they act on the live window. An event filter on the window
 * drives the rest: a close is offered to the window itself and announced only when accepted, while
 * moves and resizes schedule a save through frameSaver_. Both paths end in storeFrame(), which
 * writes the defaults entry that restoreFrame() reads.
 */
#include "ui/WindowController.hpp"

#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>
#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>
#include <QtWidgets/QLayout>
#include <QtWidgets/QMainWindow>
#include <QtWidgets/QVBoxLayout>
#include <QtWidgets/QWidget>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "platform/defaults.hpp"
#include "ui/Bridge.hpp"

namespace ui {

namespace {

constexpr double kLargestCoordinate = 1e6;

std::optional<int> frameNumber(const platform::Value& frame, const char* key) {
    const auto it = frame.find(key);
    if (it == frame.end() || !it->is_number()) return std::nullopt;
    const double value = it->get<double>();
    // Checked before lround(), whose result is unspecified when out of range, and before the cast
    // to int; 100.6 passes and becomes 101.
    if (!std::isfinite(value) || std::fabs(value) > kLargestCoordinate) return std::nullopt;
    return static_cast<int>(std::lround(value));
}

}  // namespace

WindowController::WindowController(QObject* parent)
    : QObject(parent), frameSaver_(std::make_unique<Coalescer>(this, [this] { storeFrame(); })) {}

WindowController::~WindowController() {
    // The emitting code still touches members after the signal returns, so going on here would
    // leave it using freed memory.
    if (inWindowWillClose_ > 0) {
        std::fprintf(stderr, "ui::WindowController destroyed inside its own windowWillClose\n");
        std::fflush(stderr);
        std::abort();
    }
    // frameSaver_ goes first because its callback uses this object; the content goes before the
    // window that holds its view.
    frameSaver_.reset();
    content_.reset();
    if (window_ != nullptr) {
        window_->removeEventFilter(this);
        delete window_.data();
    }
}

QWidget* WindowController::window() {
    if (window_ == nullptr) {
        loadWindow();
        if (window_ == nullptr) setWindow(new QWidget);
        placeContent();
        applyFlags();
        restoreFrame();
        windowDidLoad();
    }
    return window_;
}

void WindowController::loadWindow() { setWindow(new QWidget); }

void WindowController::setWindow(QWidget* window) {
    if (window_ != nullptr) window_->removeEventFilter(this);
    window_ = window;
    if (window_ != nullptr) window_->installEventFilter(this);
}

void WindowController::setContentViewController(std::unique_ptr<ViewController> controller) {
    std::unique_ptr<ViewController> old = std::move(content_);
    content_ = std::move(controller);
    if (old != nullptr && old->isViewLoaded()) {
        // A view placed in the window has a parent, so its controller's destructor leaves it and
        // it must be deleted here. If the controller did delete it, the QPointer is null and the
        // delete does nothing.
        QPointer<QWidget> oldView = old->view();
        old.reset();
        delete oldView.data();
    }
    if (window_ != nullptr) placeContent();
}

void WindowController::placeContent() {
    if (content_ == nullptr || window_ == nullptr) return;
    QWidget* view = content_->view();
    if (auto* main = qobject_cast<QMainWindow*>(window_.data())) {
        main->setCentralWidget(view);
        return;
    }
    QLayout* layout = window_->layout();
    if (layout == nullptr) {
        layout = new QVBoxLayout(window_);
        layout->setContentsMargins(0, 0, 0, 0);
    }
    layout->addWidget(view);
}

void WindowController::showWindow() {
    QWidget* w = window();
    w->show();
    w->raise();
    w->activateWindow();
}

void WindowController::close() {
    if (window_ != nullptr) window_->close();
}

bool WindowController::isWindowVisible() const { return window_ != nullptr && window_->isVisible(); }

bool WindowController::eventFilter(QObject* watched, QEvent* event) {
    if (watched != window_.data()) return QObject::eventFilter(watched, event);
    switch (event->type()) {
        case QEvent::Close: {
            // sendEvent() below passes through this filter again; returning false for that inner
            // pass lets the window's own close handling run.
            if (forwardingClose_) return false;
            if (!closable_) {
                event->ignore();
                return true;
            }
            // Let the window decide first; only an accepted close is announced.
            forwardingClose_ = true;
            QCoreApplication::sendEvent(window_, event);
            forwardingClose_ = false;
            // The window's handler may have deleted the window, so the pointer is checked again.
            if (event->isAccepted() && window_ != nullptr) {
                storeFrame();
                ++inWindowWillClose_;
                emit windowWillClose(window_);
                --inWindowWillClose_;
            }
            // The window has already had the event, so it is stopped here from arriving twice.
            return true;
        }
        case QEvent::Move:
        case QEvent::Resize:
            if (!autosaveName_.empty()) frameSaver_->schedule();
            break;
        default:
            break;
    }
    return QObject::eventFilter(watched, event);
}

void WindowController::setClosable(bool closable) {
    if (closable_ == closable) return;
    closable_ = closable;
    applyFlags();
}

void WindowController::setLevel(WindowLevel level) {
    if (level_ == level) return;
    level_ = level;
    applyFlags();
}

void WindowController::applyFlags() {
    if (window_ == nullptr) return;
    if (!baseFlags_) {
        // While nothing differs from the defaults, the flags stay untouched. The first change
        // records them, and later results are built from that record, so returning to closable and
        // normal undoes the earlier changes.
        if (closable_ && level_ == WindowLevel::Normal) return;
        baseFlags_ = window_->windowFlags();
    }
    Qt::WindowFlags flags = *baseFlags_;
    if (!closable_) {
        flags |= Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowMinimizeButtonHint;
        flags &= ~Qt::WindowCloseButtonHint;
    }
    flags.setFlag(Qt::WindowStaysOnTopHint, level_ != WindowLevel::Normal);
    if (flags == window_->windowFlags()) return;
    // Changing the flags hides a shown window; show it again where it was.
    const bool visible = window_->isVisible();
    const QPoint position = window_->pos();
    window_->setWindowFlags(flags);
    if (visible) {
        window_->move(position);
        window_->show();
    }
}

void WindowController::setWindowFrameAutosaveName(std::string name) {
    autosaveName_ = std::move(name);
    if (window_ != nullptr) restoreFrame();
}

platform::Defaults& WindowController::defaults() const {
    return frameDefaults_ != nullptr ? *frameDefaults_ : platform::Defaults::standard();
}

std::string WindowController::autosaveKey() const { return "windowFrame." + autosaveName_; }

// Picks the screen whose available area overlaps the frame most, the first one winning a tie. A
// 1000x800 frame at (1500, 100) covers 420x800 of a 1920x1080 area at the origin and 580x800 of a
// 1280x1024 area to its right, so the second is chosen; the frame is no larger than that area and
// is returned unmoved, still spanning both.
std::optional<QRect> WindowController::fittedFrame(const QRect& stored) {
    if (stored.width() <= 0 || stored.height() <= 0) return std::nullopt;
    std::optional<QRect> best;
    qint64 bestArea = 0;
    for (QScreen* screen : QGuiApplication::screens()) {
        const QRect area = screen->availableGeometry();
        const QRect common = area.intersected(stored);
        const qint64 overlap = static_cast<qint64>(common.width()) * common.height();
        if (!common.isEmpty() && overlap > bestArea) {
            bestArea = overlap;
            best = area;
        }
    }
    if (!best) return std::nullopt;
    QRect frame = stored;
    // Width and height are handled apart: 2000x700 at (-100, 50) on a 1920x1080 area at the origin
    // becomes 1920x700 at (0, 50).
    if (frame.width() > best->width()) {
        frame.setWidth(best->width());
        frame.moveLeft(best->left());
    }
    if (frame.height() > best->height()) {
        frame.setHeight(best->height());
        frame.moveTop(best->top());
    }
    return frame;
}

void WindowController::restoreFrame() {
    if (autosaveName_.empty() || window_ == nullptr) return;
    const std::optional<platform::Value> frame = defaults().dictionaryForKey(autosaveKey());
    if (!frame) return;
    const auto x = frameNumber(*frame, "x");
    const auto y = frameNumber(*frame, "y");
    const auto w = frameNumber(*frame, "w");
    const auto h = frameNumber(*frame, "h");
    // One missing, non-numeric or out-of-range entry is enough to leave the window's geometry as
    // it is.
    if (!x || !y || !w || !h) return;
    if (const std::optional<QRect> fitted = fittedFrame(QRect(*x, *y, *w, *h))) window_->setGeometry(*fitted);
}

void WindowController::storeFrame() {
    if (autosaveName_.empty() || window_ == nullptr) return;
    const QRect g = window_->geometry();
    platform::Value frame = {{"x", g.x()}, {"y", g.y()}, {"w", g.width()}, {"h", g.height()}};
    platform::Defaults& d = defaults();
    const std::string key = autosaveKey();
    // Restoring a frame can itself raise move and resize events; comparing first avoids writing
    // back an equal value.
    if (d.objectForKey(key) != frame) d.setObject(key, std::move(frame));
}

}  // namespace ui
