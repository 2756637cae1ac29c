#pragma once

// The bubble: a rounded rectangle with arrows on the sides in bgArrows, filled with the onboarding
// gradient and stroked. Its layout holds one step view, 40 px in from each side with an arrow.
#include <QtWidgets/QWidget>

#include <cstdint>

class QVBoxLayout;

class TWKTourBGView : public QWidget {
    Q_OBJECT
public:
    explicit TWKTourBGView(QWidget* parent = nullptr);

    int32_t bgArrows() const { return bgArrows_; }
    // Redraws only when the value changes.
    void setBgArrows(int32_t arrows);

    // Puts the step view in, with the margins of the arrow sides; null takes the current one out.
    void setStepView(QWidget* view, int32_t arrows);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int32_t bgArrows_ = 0;
    QVBoxLayout* layout_;
};
