/*
 * Hands the storyboard a factory that makes a fresh TWKGlobeVC when called.
 */
#include "globe/GlobeScenes.hpp"

#include <memory>

#include "globe/TWKGlobeVC.hpp"
#include "ui/Storyboard.hpp"

void registerGlobeScenes() {
    ui::Storyboard::registerController("Console", "globe-vc", [] { return std::make_unique<TWKGlobeVC>(); });
}
