#pragma once

// The icon of the program's windows (the task bar's counterpart of a Dock icon): the active server's
// image, with a busy overlay while the engine works, else the application's own icon.
#include <QtGui/QImage>

#include <cstdint>
#include <functional>

#include "core/TWKProxyServer.hpp"

namespace TWKDockIcon {

using ProxyImageFunction = std::function<QImage(const TWKProxyServerPtr& server, int32_t variety, QSize size)>;

// The server-image seam; null restores the default (the server's flag for varieties 1 and 2, the
// application icon otherwise or without a flag).
void setProxyImageFunction(ProxyImageFunction function);
QImage imageForProxy(const TWKProxyServerPtr& server, int32_t variety, QSize size);

// The variety of kTWKPrefsDockIconMode 1 to 4 (5, 6, 1, 2); none for any other mode.
std::optional<int32_t> varietyForMode(int64_t mode);

// AppIcon.svg rendered at the size; null when the resource is missing.
QImage applicationIcon(QSize size = QSize(256, 256));

// A grey oval over the image and three dots with a shadow, at the image's pixel size.
void drawBusyOverlay(QImage& image);

}  // namespace TWKDockIcon
