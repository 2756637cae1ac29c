#pragma once

// What a console controller needs of the engine and the globe: it follows the server store and the engine
// (on the GUI thread), rebuilds its server menu, closes the globe's popover when the active connection
// changes, and moves the globe's camera for the view mode.
#include <memory>

#include "ui/Bridge.hpp"
#include "ui/ViewController.hpp"

class TWKConsoleVC : public ui::ViewController {
    Q_OBJECT
public:
    explicit TWKConsoleVC(QObject* parent = nullptr);
    ~TWKConsoleVC() override;

    // The rebuild hook; nothing here.
    virtual void buildProxiesMenu() {}
    // Main thread only. Nothing without a globe shown and held.
    virtual void repositionGlobeForViewModeChangeAnimated(bool animated);

    bool observationsBuilt() const { return obsBuilt_; }

protected:
    void viewDidLoad() override;
    void viewWillAppear() override;

    // Each acts once, through obsBuilt.
    virtual void buildUpObservations();
    virtual void tearDownObservations();
    // "proxies" and the engine's keys.
    virtual void observeChange(const ui::Change& change);

    bool obsBuilt_ = false;

private:
    std::unique_ptr<ui::ObservationBridge> storeBridge_;
    std::unique_ptr<ui::ObservationBridge> engineBridge_;
};
