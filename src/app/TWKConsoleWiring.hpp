#pragma once

// Hooks the shell's windows up to the console library's drawing.

// The windows' icon draws the console's server images (TWKDockIcon::setProxyImageFunction).
void TWKInstallConsoleImages();
