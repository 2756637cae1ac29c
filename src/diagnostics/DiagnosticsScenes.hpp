#pragma once

// Registers the diagnostics panes' scenes: "Console"/"speed-vc" and "ConsoleMini"/"mini-speed-vc".
// Also the ping page: "Console"/"ping-vc" and "ConsoleMini"/"mini-ping-vc".
// Main thread, once per registry.
void registerDiagnosticsScenes();
