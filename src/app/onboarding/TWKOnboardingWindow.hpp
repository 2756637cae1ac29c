#pragma once

// The onboarding window: always frameless and see-through, 620 × 440, moved by dragging its background
// (presses that no button, field, check box or pop-up takes reach the window).
#include <QtCore/QPoint>
#include <QtWidgets/QWidget>

#include <optional>

class TWKOnboardingWindow : public QWidget {
    Q_OBJECT
public:
    // The flags given are replaced: the window is frameless whatever they say.
    explicit TWKOnboardingWindow(QWidget* parent = nullptr, Qt::WindowFlags flags = {});

    static constexpr QSize kSize{620, 440};

    // The shadow flag the animations toggle; the compositor decides what shows.
    bool hasShadow() const { return hasShadow_; }
    void setHasShadow(bool hasShadow) { hasShadow_ = hasShadow; }

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    // Hides the window while the application keeps running: the window is made once and kept.
    void closeEvent(QCloseEvent* event) override;

private:
    bool hasShadow_ = false;
    // The press's global point and the window's position then, while the window follows the mouse.
    std::optional<std::pair<QPointF, QPoint>> drag_;
};
