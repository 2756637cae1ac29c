#pragma once

// The Proxy & SOCKS pane: the local ports, bound.
#include "ui/ViewController.hpp"

class TWKPrefsProxySocksVC : public ui::ViewController {
    Q_OBJECT
public:
    using ui::ViewController::ViewController;

protected:
    void loadView() override;
};
