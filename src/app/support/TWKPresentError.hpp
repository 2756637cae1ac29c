#pragma once

// The standard error alert: the error's description as the title, no message. Main thread.
namespace platform {
struct Error;
}

void TWKPresentError(const platform::Error& error);
