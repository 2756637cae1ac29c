#pragma once

#include <QtCore/QString>

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class QWidget;

// What a modal alert shows: titles already chosen and localised.
struct QVAlertRequest {
    QString title;
    QString message;
    std::optional<QString> defaultTitle;
    std::optional<QString> alternateTitle;
    std::optional<QString> otherTitle;
    QWidget* accessoryView = nullptr;
};

// Stands for the alert configuration dictionary and its one key "accessoryView".
struct QVAlertConf {
    QWidget* accessoryView = nullptr;
};

// The one seam all modal alerts pass through. Returns 1 default, 0 alternate, -1 other.
class QVAlertPresenter {
public:
    virtual ~QVAlertPresenter() = default;
    virtual int runModal(const QVAlertRequest& request) = 0;

    // The presenter in force: an override when one is installed, else the dialog.
    static QVAlertPresenter& current();

    // Tests: answers every alert with `response` and records the requests, while it lives.
    class ScopedOverride {
    public:
        explicit ScopedOverride(int response);
        ~ScopedOverride();
        ScopedOverride(const ScopedOverride&) = delete;
        ScopedOverride& operator=(const ScopedOverride&) = delete;

        void setResponse(int response);
        std::vector<QVAlertRequest> requests() const;

    private:
        class Scripted;
        std::unique_ptr<Scripted> scripted_;
        QVAlertPresenter* previous_;
    };
};

// Main thread only. The message is formatted once; outside text can only be an argument.
int QVRunAlertPanelText(std::string_view title, std::string_view message, std::optional<std::string_view> defaultTitle,
                        std::optional<std::string_view> alternateTitle, std::optional<std::string_view> otherTitle);

template <typename... Args>
int QVRunAlertPanel(std::string_view title, fmt::format_string<Args...> messageFormat,
                    std::optional<std::string_view> defaultTitle, std::optional<std::string_view> alternateTitle,
                    std::optional<std::string_view> otherTitle, Args&&... args) {
    const std::string message = fmt::format(messageFormat, std::forward<Args>(args)...);
    return QVRunAlertPanelText(title, message, defaultTitle, alternateTitle, otherTitle);
}

// Up to three button titles (none gives "OK"); the callback gets 0, 1 or 2 for the button pressed.
void QVAlertBlockWithConf(std::string_view title, std::string_view message, const std::vector<std::string>& buttonTitles,
                          std::function<void(int64_t)> cb, const QVAlertConf* conf);
void QVAlertBlock(std::string_view title, std::string_view message, const std::vector<std::string>& buttonTitles,
                  std::function<void(int64_t)> cb);
void QVAlert(std::string_view title, std::string_view message);
void QVAlertDelegate(std::string_view title, std::string_view message, const std::vector<std::string>& buttonTitles);
