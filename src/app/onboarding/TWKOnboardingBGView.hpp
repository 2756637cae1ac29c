#pragma once

// The onboarding window's background: a vertical gradient from "onboarding-bg-grad-0" at the bottom
// to "onboarding-bg-grad-1" at the top, rounded by 20. Its mask (the bounds scaled about their centre
// and rounded by a radius) clips it with everything on it; an empty mask hides the view.
#include <QtWidgets/QWidget>

class TWKOnboardingBGView : public QWidget {
    Q_OBJECT
public:
    explicit TWKOnboardingBGView(QWidget* parent = nullptr);

    static constexpr double kCornerRadius = 20;

    // While the mask exists: the region of the bounds scaled by `scale` about their centre, rounded by
    // `radius`.
    void setMaskShape(double scale, double radius);
    // Removes the mask for good; later shapes apply to nothing.
    void removeMask();
    bool isMaskRemoved() const { return maskRemoved_; }

    // The mask's region for a view of the size (empty when nothing of it remains).
    static QRegion maskRegion(QSize size, double scale, double radius);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool maskRemoved_ = false;
};
