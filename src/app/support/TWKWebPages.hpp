#pragma once

// The maker's web pages that the windows open.
#include <QtCore/QUrl>

#include <string_view>

// The web address setting (without a final "/") followed by the path and query, e.g. "/kez".
QUrl TWKMakerWebURL(std::string_view pathAndQuery);
