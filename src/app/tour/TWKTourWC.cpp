/*
 * Pairs the bubble's window with its content: the controller is set on construction, the window in
 * loadWindow(). tourVC() checks the type and gives null for any other content.
 */
#include "app/tour/TWKTourWC.hpp"

#include "app/tour/TWKTourVC.hpp"
#include "app/tour/TWKTourWindow.hpp"

TWKTourWC::TWKTourWC(QObject* parent) : ui::WindowController(parent) {
    setContentViewController(std::make_unique<TWKTourVC>());
}

TWKTourWC::~TWKTourWC() = default;

TWKTourVC* TWKTourWC::tourVC() const { return dynamic_cast<TWKTourVC*>(contentViewController()); }

void TWKTourWC::loadWindow() { setWindow(new TWKTourWindow); }
