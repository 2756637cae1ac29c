#include "app/tour/TWKTour.hpp"

TWKTour& TWKTour::sharedTour() {
    static TWKTour tour;
    return tour;
}

void TWKTour::show() { ++showCount_; }
