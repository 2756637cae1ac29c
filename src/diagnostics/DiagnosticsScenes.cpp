/*
 * Ties storyboard and scene names to factories that each build a new controller, with the console
 * panes registered in a full and a mini form.
 */
#include "diagnostics/DiagnosticsScenes.hpp"

#include <memory>

#include "diagnostics/TWKPingVC.hpp"
#include "diagnostics/TWKInfoVC.hpp"
#include "diagnostics/TWKKillSwitchVC.hpp"
#include "diagnostics/TWKSpeedVC.hpp"
#include "diagnostics/TWKTestMatrixVC.hpp"
#include "ui/Storyboard.hpp"

void registerDiagnosticsScenes() {
    // One class serves both forms, and the Scene argument tells the controller which view to
    // build. It has to agree with the storyboard and scene names beside it, or the mini console
    // would get the full layout.
    ui::Storyboard::registerController("Console", "speed-vc",
                                       [] { return std::make_unique<TWKSpeedVC>(TWKSpeedVC::Scene::Full); });
    ui::Storyboard::registerController("ConsoleMini", "mini-speed-vc",
                                       [] { return std::make_unique<TWKSpeedVC>(TWKSpeedVC::Scene::Mini); });
    ui::Storyboard::registerController("Console", "ping-vc",
                                       [] { return std::make_unique<TWKPingVC>(TWKPingVC::Scene::Full); });
    ui::Storyboard::registerController("ConsoleMini", "mini-ping-vc",
                                       [] { return std::make_unique<TWKPingVC>(TWKPingVC::Scene::Mini); });
    ui::Storyboard::registerController("Console", "info-vc",
                                       [] { return std::make_unique<TWKInfoVC>(TWKInfoVC::Scene::Full); });
    ui::Storyboard::registerController("ConsoleMini", "mini-info-vc",
                                       [] { return std::make_unique<TWKInfoVC>(TWKInfoVC::Scene::Mini); });
    // These two panes take no Scene and have no entry under "ConsoleMini".
    ui::Storyboard::registerController("Console", "kill-switch-wc", [] { return std::make_unique<TWKKillSwitchVC>(); });
    ui::Storyboard::registerController("Console", "testMatrix-vc", [] { return std::make_unique<TWKTestMatrixVC>(); });
}
