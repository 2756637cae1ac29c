#pragma once

// The scenes of the storyboard "Main": its initial controller and "contactingServerWC", the window
// shown while the application reaches its helper.
void registerMainScenes();
