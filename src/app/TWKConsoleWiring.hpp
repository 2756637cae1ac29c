#pragma once

// Hooks the shell's windows up to the console library's drawing, and the console library up to the shell.
class TWKMAppDelegate;

// Makes the windows' icon draw the console's server images.
void TWKInstallConsoleImages();

// Installs the consoles' engine (the delegate's connection engine) and their view of the shell (the
// delegate). They stay installed until the delegate is destroyed or this is called again.
void TWKInstallConsoleSeams(TWKMAppDelegate& delegate);
