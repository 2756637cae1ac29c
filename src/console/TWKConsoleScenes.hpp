#pragma once

// Registers the console library's storyboard scenes; the program's main and the tests call it once.
void registerConsoleScenes();
