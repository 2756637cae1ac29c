#pragma once

// A plain window for the mini console until its own window is registered: it shows the tray's status
// lines.

// The "ConsoleMini" initial controller.
void registerPlaceholderConsoleScenes();
