#pragma once

// The system beep, with a seam for tests.

// Counts beeps instead of sounding them while it lives (main thread). Scopes nest; the innermost counts.
class TWKBeep {
public:
    class ScopedCounter {
    public:
        ScopedCounter();
        ~ScopedCounter();
        ScopedCounter(const ScopedCounter&) = delete;
        ScopedCounter& operator=(const ScopedCounter&) = delete;

        int count() const { return count_; }

    private:
        friend void TWKBeep();
        int count_ = 0;
        ScopedCounter* previous_;
    };
};

// QApplication::beep(), or one more on the innermost live counter. Main thread.
void TWKBeep();
