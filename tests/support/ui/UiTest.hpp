#pragma once

// The fixture and helpers of the headless UI tests.
#include <gtest/gtest.h>

#include <QtCore/QPointF>
#include <QtCore/QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "console_capture.hpp"
#include "ui/Storyboard.hpp"
#include "ui/Time.hpp"

class QWidget;

namespace twk::test {

// Qt's warnings and criticals since the last check, recorded by the test main's message handler.
void installQtMessageHandler();
std::vector<std::string> takeQtMessages();
// The messages that are not on tests/support/ui/qt-warning-allowlist.txt.
std::vector<std::string> unexpectedQtMessages(const std::vector<std::string>& messages);

// Manual time, a console capture and a light appearance for each test; afterwards the main queue is
// drained, leftover top-level widgets deleted and Qt's warnings checked.
class UiTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    ui::ManualTime& time() { return *time_; }
    // Ends manual time for this test (the real clock then drives tickers and single shots).
    void useRealTime() { time_.reset(); }
    ConsoleCapture& console() { return *console_; }
    // Fails the test for each recorded Qt warning that is not allow-listed, and forgets them all.
    void expectNoQtWarnings();

private:
    std::optional<ui::ManualTime> time_;
    std::optional<ConsoleCapture> console_;
};

// Processes Qt events (and so the main queue) until done() holds or the time-out passes; returns done().
bool waitUntil(const std::function<bool()>& done, double timeoutSeconds = 10);

// Waits (real time) for QApplication::activeModalWidget() and calls act on it once. When none comes in
// time the test fails and a later modal is closed. Call before starting the modal.
void answerModal(std::function<void(QWidget* modal)> act, double timeoutSeconds = 5);

// Left-button mouse events at a logical point of the widget, the button in both button and buttons.
void press(QWidget* widget, QPointF point);
void drag(QWidget* widget, QPointF point);
void release(QWidget* widget, QPointF point);

// Fails for each QLabel below root whose text format is not plain text, unless it carries the
// dynamic property twkRichTextOk.
void expectPlainTextLabels(const QWidget* root);

// Test factories for one test; the registry is put back afterwards.
class ScopedStoryboard {
public:
    ScopedStoryboard() : saved_(ui::Storyboard::saveRegistry()) {}
    ~ScopedStoryboard() { ui::Storyboard::restoreRegistry(saved_); }
    ScopedStoryboard(const ScopedStoryboard&) = delete;
    ScopedStoryboard& operator=(const ScopedStoryboard&) = delete;

private:
    std::shared_ptr<ui::Storyboard::Registry> saved_;
};

}  // namespace twk::test
