/*
 * Joins the web address setting and the given path by plain concatenation; strict parsing makes a
 * malformed result an invalid QUrl.
 */
#include "TWKWebPages.hpp"

#include <string>

#include "core/TWKSettings.hpp"

QUrl TWKMakerWebURL(std::string_view pathAndQuery) {
    const std::string address = TWKSettings::webURL() + std::string(pathAndQuery);
    return QUrl(QString::fromStdString(address), QUrl::StrictMode);
}
