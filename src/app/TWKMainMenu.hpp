#pragma once

// The main menu of the program's windows ("Tarnwick", "View", "Window", "Help", and "Debug" in debug
// builds), filled into a menu bar or a menu.
class QMenu;
class QWidget;
class TWKMAppDelegate;

namespace TWKMainMenu {

// Fills a QMenuBar or a QMenu; other widgets are left alone.
void build(QWidget* menuBarOrMenu, TWKMAppDelegate& delegate);
// A new menu filled the same way (the caller owns it).
QMenu* gearMenu(TWKMAppDelegate& delegate);

}  // namespace TWKMainMenu
