#pragma once

// The Account pane: one button that opens the user's account page.
#include "ui/ViewController.hpp"

class TWKPrefsAccountVC : public ui::ViewController {
    Q_OBJECT
public:
    using ui::ViewController::ViewController;

    void btn_accountInfo();

protected:
    void loadView() override;
};
