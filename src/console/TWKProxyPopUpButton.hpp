#pragma once

// The console's server pop-up: a capsule with a gradient, a double chevron, the round flag of the selected
// server and its title; blue while connected.
#include "console/TWKPopUpButton.hpp"

class TWKProxyPopUpButton : public TWKPopUpButton {
    Q_OBJECT
public:
    explicit TWKProxyPopUpButton(QWidget* parent = nullptr);

    bool blue() const { return blue_; }
    // Repaints only on a change.
    void setBlue(bool blue);

    // The title's rectangle: x0 = height + 8 with a server selected, else 14.
    QRectF titleRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool blue_ = false;
};
