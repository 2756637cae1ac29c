#pragma once

// The bubble's window controller: a TWKTourWindow showing a TWKTourVC.
#include "ui/WindowController.hpp"

class TWKTourVC;

class TWKTourWC : public ui::WindowController {
    Q_OBJECT
public:
    explicit TWKTourWC(QObject* parent = nullptr);
    ~TWKTourWC() override;

    TWKTourVC* tourVC() const;

protected:
    void loadWindow() override;
};
