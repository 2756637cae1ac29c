#pragma once

// The framework's exception: raised for misuse of an object (a call its state does not allow), never from
// drawing or from an event handler.
#include <stdexcept>
#include <string>
#include <string_view>

// The framework's domain: the exception's name and the domain of its errors.
inline constexpr std::string_view kQVFrameworkDomain{"com.dovrekzo.Quarvel"};

class QVException : public std::runtime_error {
public:
    explicit QVException(const std::string& reason) : std::runtime_error(reason) {}

    std::string name() const { return std::string(kQVFrameworkDomain); }
    std::string reason() const { return what(); }
};
