#pragma once

// Registers the diagnostics panes' scenes: "Console"/"speed-vc" and "ConsoleMini"/"mini-speed-vc".
// Also the ping page: "Console"/"ping-vc" and "ConsoleMini"/"mini-ping-vc".
// The public-IP pane: "Console"/"info-vc" and "ConsoleMini"/"mini-info-vc"; the kill-switch pane: "Console"/"kill-switch-wc".
// Also "Console"/"testMatrix-vc".
// Main thread, once per registry.
void registerDiagnosticsScenes();
