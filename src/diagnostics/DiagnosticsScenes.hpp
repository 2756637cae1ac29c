#pragma once

// Registers the diagnostics panes' scenes: "Console"/"speed-vc" and "ConsoleMini"/"mini-speed-vc".
// Also "Console"/"testMatrix-vc".
// Main thread, once per registry.
void registerDiagnosticsScenes();
