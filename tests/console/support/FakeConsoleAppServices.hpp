#pragma once

// The shell's services for console tests: records calls and answers from fields the test sets.
#include <QtCore/QObject>
#include <QtCore/QPointer>

#include <vector>

#include "console/TWKConsoleSeams.hpp"

namespace twk::test {

class FakeConsoleAppServices : public TWKConsoleAppServices {
public:
    TWKProxyServerPtr preferredProxy() override { return preferred; }
    void showProxyManager(QObject* sender) override { proxyManagerSenders.push_back(sender); }
    void tryChangingActiveServiceTypeTo(uint32_t mode) override { modes.push_back(mode); }
    void beep() override { ++beeps; }
    QWidget* consoleContentView() override { return contentView; }

    // Answers.
    TWKProxyServerPtr preferred;
    QPointer<QWidget> contentView;
    // Calls.
    std::vector<QObject*> proxyManagerSenders;
    std::vector<uint32_t> modes;
    int beeps = 0;
};

}  // namespace twk::test
