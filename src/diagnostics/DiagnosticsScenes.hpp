#pragma once

// Registers the diagnostics panes' scenes: "Console"/"speed-vc" and "ConsoleMini"/"mini-speed-vc".
// Main thread, once per registry.
void registerDiagnosticsScenes();
