// The framework's version, so the shared library always has a symbol of its own.
extern "C" const char* QuarvelVersionString() { return "0.1.0"; }
