#pragma once

// Hooks the shell's windows up to the console library's drawing.

// Makes the windows' icon draw the console's server images.
void TWKInstallConsoleImages();
