#pragma once

// The console's 28-point alert strip: an optional image, a one-line message and a row of buttons chosen
// by a bit set, over a gradient chosen by a kind. The console decides when to show one (a connection
// error) and makes a new bar each time.
#include <QtCore/QString>
#include <QtGui/QIcon>
#include <QtWidgets/QWidget>

#include <optional>

#include "ui/ViewController.hpp"

class QHBoxLayout;
class QLabel;
class TWKConsoleButton;
class TWKMultiStatusView;

// Background kinds.
inline constexpr int TWKAlertBarBgNone = 0;
inline constexpr int TWKAlertBarBgError = 1;
inline constexpr int TWKAlertBarBgWarning = 2;
inline constexpr int TWKAlertBarBgConsole = 4;

// Button bits.
inline constexpr int TWKAlertBarButtonClose = 1;
inline constexpr int TWKAlertBarButtonAccount = 4;
inline constexpr int TWKAlertBarButtonLogs = 8;

class TWKAlertBarView : public QWidget {
    Q_OBJECT
public:
    explicit TWKAlertBarView(QWidget* parent = nullptr);

    int bg() const { return bg_; }
    // Repaints on a change. Kinds other than 1, 2 and 4 draw nothing.
    void setBg(int bg);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int bg_ = TWKAlertBarBgNone;
};

class TWKAlertBarVC : public ui::ViewController {
    Q_OBJECT
public:
    explicit TWKAlertBarVC(QObject* parent = nullptr);
    ~TWKAlertBarVC() override;

    // Each setter acts only on a change; the owner loads the view first.
    const std::optional<QIcon>& image() const { return image_; }
    void setImage(std::optional<QIcon> image);
    const std::optional<QString>& message() const { return message_; }
    // None shows a single space.
    void setMessage(std::optional<QString> message);
    int buttonKind() const { return buttonKind_; }
    // Rebuilds the button row: the spinner always, then Close, Account and Logs by bit.
    void setButtonKind(int kind);
    int bg() const;
    void setBg(int bg);

    TWKAlertBarView* barView();

    // The buttons' actions.
    void close(QObject* sender);
    void account(QObject* sender);
    void logs(QObject* sender);

protected:
    void loadView() override;

private:
    std::optional<QIcon> image_;
    std::optional<QString> message_;
    int buttonKind_ = 0;
    QLabel* imageView_ = nullptr;
    QLabel* messageView_ = nullptr;
    QHBoxLayout* buttonsStackView_ = nullptr;
    TWKMultiStatusView* spinner_ = nullptr;
    TWKConsoleButton* btnClose_ = nullptr;
    TWKConsoleButton* btnAccount_ = nullptr;
    TWKConsoleButton* btnLogs_ = nullptr;
};
