#pragma once

// Draws a path progressively: only its first buildDistance units, inside a fixed 256 × 256 frame at
// the bottom left.
#include <QtGui/QColor>
#include <QtWidgets/QWidget>

#include <memory>

class QVPath;

class QVPTPathView : public QWidget {
    Q_OBJECT
public:
    explicit QVPTPathView(QWidget* parent = nullptr);

    const std::shared_ptr<QVPath>& path() const { return path_; }
    void setPath(std::shared_ptr<QVPath> path);
    double buildDistance() const { return buildDistance_; }
    // An equal value does nothing; a NaN on either side counts as different.
    void setBuildDistance(double distance);
    double lineWidth() const { return lineWidth_; }
    void setLineWidth(double width);
    const QColor& strokeColor() const { return strokeColor_; }
    void setStrokeColor(const QColor& color);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::shared_ptr<QVPath> path_;
    double buildDistance_ = 0;
    double lineWidth_ = 1.0;
    QColor strokeColor_;
};

// The "Path Test" page: the view over a sample star path and a slider for the distance.
QWidget* QVPTMakePathTestPage();
