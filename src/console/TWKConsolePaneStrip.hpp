#pragma once

// The console's pane area: five holders side by side, holder i at x = width·i + offset, clipped to the
// strip. The offset -width·k shows holder k.
#include <QtWidgets/QWidget>

#include <array>

class TWKConsolePaneStrip : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHolders = 5;

    explicit TWKConsolePaneStrip(QWidget* parent = nullptr);

    // Holder i, named "holder<i>".
    QWidget* holder(int i) const { return holders_.at(static_cast<size_t>(i)); }
    double offset() const { return offset_; }
    void setOffset(double offset);
    // Puts the holders that are children of the strip back in their places.
    void layoutHolders();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    std::array<QWidget*, kHolders> holders_{};
    double offset_ = 0;
};
