#pragma once

// The application icon of the onboarding window, 256 × 256, painted at an opacity and a scale about
// its centre (128, 128). A missing icon draws nothing.
#include <QtWidgets/QWidget>

class TWKOnboardingIconView : public QWidget {
    Q_OBJECT
public:
    explicit TWKOnboardingIconView(QWidget* parent = nullptr);

    static constexpr int kSide = 256;

    double iconOpacity() const { return opacity_; }
    double iconScale() const { return scale_; }
    // Repaint when either changed.
    void setPresentation(double opacity, double scale);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double opacity_ = 1;
    double scale_ = 1;
};
