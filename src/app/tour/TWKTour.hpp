#pragma once

// The guided tour and the what's-new pages: its kind (1 the tour, 2 what's new, 0 none) and step, and
// its showing. Main thread.
#include <cstdint>

class TWKTour {
public:
    static TWKTour& sharedTour();

    int32_t tourKind() const { return tourKind_; }
    void setTourKind(int32_t kind) { tourKind_ = kind; }
    int32_t step() const { return step_; }
    void setStep(int32_t step) { step_ = step; }

    void show();
    // How many times show() ran.
    int showCount() const { return showCount_; }

private:
    TWKTour() = default;

    int32_t tourKind_ = 0;
    int32_t step_ = 0;
    int showCount_ = 0;
};
