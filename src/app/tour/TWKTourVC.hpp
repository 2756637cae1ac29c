#pragma once

// The bubble's content controller; its view is the bubble background, which holds the step view.
#include "ui/ViewController.hpp"

class TWKTourBGView;

class TWKTourVC : public ui::ViewController {
    Q_OBJECT
public:
    using ui::ViewController::ViewController;

    TWKTourBGView* bgView();

protected:
    void loadView() override;
};
