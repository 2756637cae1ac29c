#pragma once

// The VPN pane: the bound connection settings, and opening or deleting the certificate folder.
#include "ui/ViewController.hpp"

class TWKPrefsVPNVC : public ui::ViewController {
    Q_OBJECT
public:
    using ui::ViewController::ViewController;

    // Tag 1 opens the certificate folder, tag 2 deletes it after confirmation; other tags do nothing.
    void PKIBtn(int tag);

protected:
    void loadView() override;
};
