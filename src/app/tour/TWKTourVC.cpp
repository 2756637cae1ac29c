/*
 * Makes the bubble background the controller's view, which lets bgView() cast without a check.
 */
#include "app/tour/TWKTourVC.hpp"

#include "app/tour/TWKTourBGView.hpp"

TWKTourBGView* TWKTourVC::bgView() { return static_cast<TWKTourBGView*>(view()); }

void TWKTourVC::loadView() { setView(new TWKTourBGView); }
