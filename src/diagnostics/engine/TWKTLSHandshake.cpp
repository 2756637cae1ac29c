#include "diagnostics/engine/TWKTLSHandshake.hpp"

#include "platform/defaults.hpp"

TWKTLSHandshaker::TWKTLSHandshaker(TWKTLSHandshakeOptions options) : options_(std::move(options)) {}

TWKTLSHandshaker::~TWKTLSHandshaker() = default;

platform::Defaults& TWKTLSHandshaker::defaults() const {
    return options_.defaults ? *options_.defaults : platform::Defaults::standard();
}

TWKTLSHandshakeResult TWKTLSHandshaker::handshake(const std::string&, int, std::chrono::steady_clock::time_point,
                                                  std::string* detail) {
    if (detail) *detail = "not built";
    return TWKTLSHandshakeResult::Failed;
}

ssl_ctx_st* TWKTLSHandshaker::context(std::string*) { return nullptr; }
