#pragma once

// Registers the console library's storyboard scenes; the program's main and the tests call each once.
#include <set>
#include <string>

// The consoles' own scenes: "Console" and "ConsoleMini" with their accessories.
void registerConsoleScenes();

// Stand-ins for the accessory panes ("Console" "info-vc", "speed-vc", "ping-vc", "testMatrix-vc",
// "kill-switch-wc"; "ConsoleMini" "mini-info-vc", "mini-speed-vc", "mini-ping-vc"), skipping every
// "Storyboard/identifier" in except.
void registerConsolePlaceholderPanes(const std::set<std::string>& except = {});

// A stand-in for "Console" "globe-vc".
void registerConsolePlaceholderGlobe();
