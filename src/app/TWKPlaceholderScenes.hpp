#pragma once

// Plain windows for the consoles and the log until their own windows are registered: the console shows
// the tray's status lines, the log the event log's text.

// "Console" and "ConsoleMini" initial controllers.
void registerPlaceholderConsoleScenes();
// "Log" initial controller.
void registerPlaceholderLogScenes();
