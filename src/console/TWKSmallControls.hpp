#pragma once

// Small controls of the console and the log window.
#include "QVCapsuleView.hpp"

// The level capsule: 0 nothing, 1 DEBUG, 2 NOTICE, 3 WARNING, 4 ERROR, 5 OpenVPN, each in its named colour.
class TWKCapsuleView : public QVCapsuleView {
public:
    // Starts as a NOTICE capsule, 9 points.
    explicit TWKCapsuleView(QWidget* parent = nullptr);

    int type() const { return type_; }
    // Another value logs "Unexpected value in setType:" (level 8) and changes no drawing.
    void setType(int type);

private:
    int type_ = -1;
};
