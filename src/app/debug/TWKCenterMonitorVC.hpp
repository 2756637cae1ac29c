#pragma once

// The developer's view of the connection engine's active and standby states, read on request.
#include "ui/ViewController.hpp"

class QPlainTextEdit;

class TWKCenterMonitorVC : public ui::ViewController {
    Q_OBJECT
public:
    explicit TWKCenterMonitorVC(QObject* parent = nullptr);

    QPlainTextEdit* textViewActive() const { return textViewActive_; }
    QPlainTextEdit* textViewStandby() const { return textViewStandby_; }

    void reload();

protected:
    void loadView() override;

private:
    QPlainTextEdit* textViewActive_ = nullptr;
    QPlainTextEdit* textViewStandby_ = nullptr;
};
