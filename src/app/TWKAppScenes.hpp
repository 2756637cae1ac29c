#pragma once

// Every storyboard scene of the application, registered once at start: the program and the probes share it.
void registerAppScenes();
