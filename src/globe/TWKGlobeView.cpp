/*
 * An OpenGL widget that leaves drawing and the meaning of input to a delegate. Its GL callbacks
 * first make sure the current delegate has set itself up in the present context, then forward to
 * it. Mouse and wheel events are converted to the delegate's coordinates and tested against its
 * pick value, so input where nothing is drawn goes on to the parent widget. A press decides
 * whether its button belongs to the globe, and the later moves and release follow that decision.
 */
#include "globe/TWKGlobeView.hpp"

#include <QtGui/QKeyEvent>
#include <QtGui/QMouseEvent>
#include <QtGui/QOpenGLContext>
#include <QtGui/QOpenGLFunctions>
#include <QtGui/QWheelEvent>

#include "ui/GLFormat.hpp"
#include "ui/YUp.hpp"

// ---- TWKGlobeViewDelegate -----------------------------------------------------------------------------

void TWKGlobeViewDelegate::panGlobeIn(TWKGlobeView*, float2) {}
void TWKGlobeViewDelegate::rightMouseIn(TWKGlobeView*, const QMouseEvent&) {}
void TWKGlobeViewDelegate::keyDownIn(TWKGlobeView*, const QKeyEvent&) {}
void TWKGlobeViewDelegate::zoomGlobeIn(TWKGlobeView*, double) {}
// 0 means nothing is there, so with this default, presses and wheel events are ignored by the view
// and passed on.
uint8_t TWKGlobeViewDelegate::pickForLocInView(QPointF) { return 0; }
void TWKGlobeViewDelegate::rightMouseOrLongPressAtLIV(QPointF) {}
void TWKGlobeViewDelegate::globeViewInitializeGL(TWKGlobeView*) {}
void TWKGlobeViewDelegate::globeViewPaintGL(TWKGlobeView*) {}
void TWKGlobeViewDelegate::globeViewResizeGL(TWKGlobeView*, int, int) {}

// ---- TWKGlobeView -------------------------------------------------------------------------------------

TWKGlobeView::TWKGlobeView(QWidget* parent) : QOpenGLWidget(parent) {
    // Has to happen before the widget creates its context; a later format would not apply to it.
    setFormat(ui::defaultSurfaceFormat());
}

TWKGlobeView::~TWKGlobeView() = default;

// The delegate is usable only as long as lifetime_ is set; a null lifetime therefore counts as
// having no delegate.
TWKGlobeViewDelegate* TWKGlobeView::globeViewDelegate() const { return lifetime_ ? delegate_ : nullptr; }

void TWKGlobeView::setGlobeViewDelegate(TWKGlobeViewDelegate* delegate, QObject* lifetime) {
    delegate_ = delegate;
    lifetime_ = lifetime;
    // Makes the generations differ, so the new delegate is initialised at the next GL callback,
    // when the context is current, and not here.
    ++delegateGeneration_;
}

QPointF TWKGlobeView::locInView(QPointF qtPoint) const { return ui::toYDown(qtPoint, height()); }

uint8_t TWKGlobeView::pickAt(QPointF qtPoint) const {
    TWKGlobeViewDelegate* delegate = globeViewDelegate();
    return delegate ? delegate->pickForLocInView(locInView(qtPoint)) : 0;
}

void TWKGlobeView::initializeDelegateIfNeeded() {
    TWKGlobeViewDelegate* delegate = globeViewDelegate();
    if (delegate == nullptr || initializedGeneration_ == delegateGeneration_) return;
    // Recorded before the call, so a nested GL callback during setup does not start it a second
    // time.
    initializedGeneration_ = delegateGeneration_;
    delegate->globeViewInitializeGL(this);
}

void TWKGlobeView::initializeGL() {
    // A new context: whoever draws sets up again.
    initializedGeneration_ = 0;
    initializeDelegateIfNeeded();
}

void TWKGlobeView::paintGL() {
    initializeDelegateIfNeeded();
    if (TWKGlobeViewDelegate* delegate = globeViewDelegate()) {
        delegate->globeViewPaintGL(this);
        return;
    }
    // With no delegate the view is cleared to opaque black.
    QOpenGLFunctions* f = context()->functions();
    f->glClearColor(0, 0, 0, 1);
    f->glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
}

void TWKGlobeView::resizeGL(int width, int height) {
    initializeDelegateIfNeeded();
    if (TWKGlobeViewDelegate* delegate = globeViewDelegate()) delegate->globeViewResizeGL(this, width, height);
}

void TWKGlobeView::mousePressEvent(QMouseEvent* event) {
    // Only where the globe shows something; anywhere else the press goes on to the parent.
    if (pickAt(event->position()) == 0) {
        // Only this button's bit is dropped: a left drag begun on the globe goes on while a right
        // press beside it is ignored.
        acceptedButtons_ &= ~Qt::MouseButtons(event->button());
        event->ignore();
        return;
    }
    acceptedButtons_ |= event->button();
    event->accept();
}

// Follows the press, not the pointer: a button accepted on the globe is still handled when
// released elsewhere. Only the right button is reported to the delegate, with the release
// position.
void TWKGlobeView::mouseReleaseEvent(QMouseEvent* event) {
    const Qt::MouseButton button = event->button();
    if (!(acceptedButtons_ & button)) {
        event->ignore();
        return;
    }
    acceptedButtons_ &= ~Qt::MouseButtons(button);
    event->accept();
    if (button == Qt::RightButton) {
        if (TWKGlobeViewDelegate* delegate = globeViewDelegate()) {
            delegate->rightMouseOrLongPressAtLIV(locInView(event->position()));
        }
    }
}

void TWKGlobeView::mouseMoveEvent(QMouseEvent* event) {
    // Compares the buttons held now with the accepted ones, so plain hovering and drags begun off
    // the globe are passed on.
    if ((event->buttons() & acceptedButtons_) == Qt::NoButton) {
        event->ignore();
        return;
    }
    event->accept();
}

void TWKGlobeView::wheelEvent(QWheelEvent* event) {
    TWKGlobeViewDelegate* delegate = globeViewDelegate();
    if (delegate == nullptr) {
        event->accept();
        return;
    }
    if (delegate->pickForLocInView(locInView(event->position())) == 0) {
        event->ignore();
        return;
    }
    // One notch away from the user gives 2.0 * 120 / 120 = 2, half a notch 1, and a notch towards
    // the user -2.
    event->accept();
    // A notch of 120 is one line; positive away from the user.
    delegate->zoomGlobeIn(this, 2.0 * event->angleDelta().y() / 120.0);
}
