#include "diagnostics/DiagnosticsScenes.hpp"

#include <memory>

#include "diagnostics/TWKSpeedVC.hpp"
#include "diagnostics/TWKTestMatrixVC.hpp"
#include "ui/Storyboard.hpp"

void registerDiagnosticsScenes() {
    ui::Storyboard::registerController("Console", "speed-vc",
                                       [] { return std::make_unique<TWKSpeedVC>(TWKSpeedVC::Scene::Full); });
    ui::Storyboard::registerController("ConsoleMini", "mini-speed-vc",
                                       [] { return std::make_unique<TWKSpeedVC>(TWKSpeedVC::Scene::Mini); });
    ui::Storyboard::registerController("Console", "testMatrix-vc", [] { return std::make_unique<TWKTestMatrixVC>(); });
}
