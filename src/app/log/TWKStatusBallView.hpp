#pragma once

// The log table's status dot: an 8 × 8 dot centred in the bounds (shrunk to smaller bounds) in the colour
// of its kind: 1 debug, 2 notice, 3 warning, 4 error; 0 or any other value draws nothing.
#include <QtWidgets/QWidget>

#include <optional>

class QPainter;

class TWKStatusBallView : public QWidget {
    Q_OBJECT
public:
    explicit TWKStatusBallView(QWidget* parent = nullptr);

    int type() const { return type_; }
    // Repaints only when the kind changes.
    void setType(int type);

    // The named colour of a kind; none for 0 and unknown kinds.
    static std::optional<QColor> colorForType(int type);
    // Draws the dot of that kind in bounds (what paintEvent and the table's delegate draw).
    static void paintDot(QPainter& painter, const QRectF& bounds, int type);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int type_ = 0;
};

// Fills its bounds with the palette's blue.
class TWKLogDetailsBGView : public QWidget {
    Q_OBJECT
public:
    explicit TWKLogDetailsBGView(QWidget* parent = nullptr) : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent* event) override;
};
