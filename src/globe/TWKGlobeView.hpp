#pragma once

// The globe's OpenGL widget. It takes a press or a wheel only where the globe shows something (the
// delegate's pick value is not 0) and lets every other one through to its parent, the console behind it;
// scrolling and right clicks go to the delegate. Points handed to the delegate are the view's y-up logical
// coordinates (x, height - y).

#include <QtCore/QPointF>
#include <QtCore/QPointer>
#include <QtOpenGLWidgets/QOpenGLWidget>

#include <cstdint>

#include "quarvel/QVSimd.hpp"

class QKeyEvent;
class QMouseEvent;
class QWheelEvent;
class TWKGlobeView;

// Every operation does nothing (or answers 0) by default.
class TWKGlobeViewDelegate {
public:
    virtual ~TWKGlobeViewDelegate() = default;

    virtual void panGlobeIn(TWKGlobeView* view, float2 by);
    virtual void rightMouseIn(TWKGlobeView* view, const QMouseEvent& event);
    virtual void keyDownIn(TWKGlobeView* view, const QKeyEvent& event);
    virtual void zoomGlobeIn(TWKGlobeView* view, double deltaY);

    // What the globe shows at a y-up point of the view: 0 nothing, otherwise the pick value there.
    virtual uint8_t pickForLocInView(QPointF locInView);
    // An accepted right click was released at the y-up point.
    virtual void rightMouseOrLongPressAtLIV(QPointF locInView);

    // The widget's frame callbacks, with its context current. globeViewInitializeGL runs once per context
    // (and once for a delegate set later) before the first globeViewPaintGL.
    virtual void globeViewInitializeGL(TWKGlobeView* view);
    virtual void globeViewPaintGL(TWKGlobeView* view);
    virtual void globeViewResizeGL(TWKGlobeView* view, int width, int height);
};

class TWKGlobeView : public QOpenGLWidget {
    Q_OBJECT

public:
    explicit TWKGlobeView(QWidget* parent = nullptr);
    ~TWKGlobeView() override;

    // The delegate, or null once its lifetime object is gone.
    TWKGlobeViewDelegate* globeViewDelegate() const;
    // Not owned. The delegate counts only while lifetime exists (a null lifetime: no delegate).
    void setGlobeViewDelegate(TWKGlobeViewDelegate* delegate, QObject* lifetime);

    // A point in Qt's logical coordinates of this view, y-up.
    QPointF locInView(QPointF qtPoint) const;

protected:
    void initializeGL() override;
    void paintGL() override;
    void resizeGL(int width, int height) override;

    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

private:
    // Pick value at a Qt point; 0 without a delegate.
    uint8_t pickAt(QPointF qtPoint) const;
    void initializeDelegateIfNeeded();

    TWKGlobeViewDelegate* delegate_ = nullptr;
    QPointer<QObject> lifetime_;
    uint64_t delegateGeneration_ = 0;
    uint64_t initializedGeneration_ = 0;  // the delegate generation globeViewInitializeGL ran for
    Qt::MouseButtons acceptedButtons_;  // presses taken by the view, whose moves and releases it keeps
};
