#pragma once

// A view filled with a linear or radial gradient, or else a plain colour, clipped to a rectangle with
// selected rounded corners, with optional bezel lines along its top and bottom and an optional border.
// Its numbers are y-up (origin bottom-left); fractions are of the view's width and height.
#include <QtCore/QPointF>
#include <QtCore/QRectF>
#include <QtGui/QColor>
#include <QtGui/QGradient>
#include <QtWidgets/QWidget>

#include <optional>

#include "QVRoundedRectPath.hpp"

class QVGradientView : public QWidget {
public:
    explicit QVGradientView(QWidget* parent = nullptr);

    int roundedCorners() const { return roundedCorners_; }
    void setRoundedCorners(int corners) { roundedCorners_ = corners; }
    double cornerRadius() const { return cornerRadius_; }
    void setCornerRadius(double radius) { cornerRadius_ = radius; }
    double stroke() const { return stroke_; }
    void setStroke(double width) { stroke_ = width; }
    const std::optional<QColor>& color() const { return color_; }
    void setColor(const std::optional<QColor>& color);  // repaints when changed
    const std::optional<QColor>& strokeColor() const { return strokeColor_; }
    void setStrokeColor(const std::optional<QColor>& color) { strokeColor_ = color; }
    const std::optional<QGradientStops>& gradient() const { return gradient_; }
    void setGradient(const std::optional<QGradientStops>& gradient);  // repaints
    double noise() const { return noise_; }  // stored, not drawn
    void setNoise(double noise) { noise_ = noise; }
    bool bezel() const { return bezel_; }
    void setBezel(bool bezel) { bezel_ = bezel; }
    int type() const { return type_; }  // 0 linear, 1 radial, else no gradient
    void setType(int type) { type_ = type; }
    double startRadius() const { return startRadius_; }  // fractions of the shorter side
    void setStartRadius(double radius) { startRadius_ = radius; }
    double endRadius() const { return endRadius_; }
    void setEndRadius(double radius) { endRadius_ = radius; }
    QPointF startPoint() const { return startPoint_; }
    void setStartPoint(QPointF point) { startPoint_ = point; }
    QPointF endPoint() const { return endPoint_; }
    void setEndPoint(QPointF point) { endPoint_ = point; }
    QPointF startCenter() const { return startCenter_; }
    void setStartCenter(QPointF point) { startCenter_ = point; }
    QPointF endCenter() const { return endCenter_; }
    void setEndCenter(QPointF point) { endCenter_ = point; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int roundedCorners_ = 0;
    double cornerRadius_ = 0;
    double stroke_ = 0;
    std::optional<QColor> color_;
    std::optional<QColor> strokeColor_;
    std::optional<QGradientStops> gradient_;
    double noise_ = 0;
    bool bezel_ = false;
    int type_ = 0;
    double startRadius_ = 0;
    double endRadius_ = 0;
    QPointF startPoint_;
    QPointF endPoint_;
    QPointF startCenter_;
    QPointF endCenter_;
};
