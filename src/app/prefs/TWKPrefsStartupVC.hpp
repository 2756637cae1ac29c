#pragma once

// The Startup pane: bound check boxes only.
#include "ui/ViewController.hpp"

class TWKPrefsStartupVC : public ui::ViewController {
    Q_OBJECT
public:
    using ui::ViewController::ViewController;

protected:
    void loadView() override;
};
