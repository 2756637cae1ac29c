/*
 * Turns a platform error into an alert, passing on only its localized description.
 */
#include "app/support/TWKPresentError.hpp"

#include "QVAlert.hpp"
#include "platform/error.hpp"

void TWKPresentError(const platform::Error& error) { QVAlert(error.localizedDescription(), ""); }
