#pragma once

// Plain windows for the consoles until their own windows are registered: they show the tray's status
// lines.

// "Console" and "ConsoleMini" initial controllers.
void registerPlaceholderConsoleScenes();
