#pragma once

// The base of the services that carry certificates; its certificate texts come later.
#include "core/TWKProxyService.hpp"

class TWKProxyServicePKI : public TWKProxyService {
protected:
    TWKProxyServicePKI() = default;
};

// Only named: stored, written and read back; nothing connects through it.
class TWKProxyServiceIKEv2 : public TWKProxyServicePKI {
public:
    TWKProxyServiceIKEv2() = default;
    uint32_t serviceType() const override { return TWKServiceTypeIKEv2; }

protected:
    const char* className() const override { return "TWKProxyServiceIKEv2"; }
};
