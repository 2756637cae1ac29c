#pragma once

// Registers the globe's scene: "Console"/"globe-vc", the globe controller. Main thread, once per registry.
void registerGlobeScenes();
