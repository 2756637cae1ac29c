#pragma once

// Replaces the globe's process-wide environment for one test and puts the previous one back.
#include <utility>

#include "globe/TWKGlobeEnvironment.hpp"

namespace twk::test {

class ScopedGlobeEnvironment {
public:
    explicit ScopedGlobeEnvironment(TWKGlobeEnvironment env) : saved_(std::move(TWKGlobeEnvironment::shared())) {
        TWKGlobeEnvironment::shared() = std::move(env);
    }
    ~ScopedGlobeEnvironment() { TWKGlobeEnvironment::shared() = std::move(saved_); }
    ScopedGlobeEnvironment(const ScopedGlobeEnvironment&) = delete;
    ScopedGlobeEnvironment& operator=(const ScopedGlobeEnvironment&) = delete;

private:
    TWKGlobeEnvironment saved_;
};

}  // namespace twk::test
