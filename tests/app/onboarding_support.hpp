/*
 * Builds the onboarding window lazily: vc(), window() and part() all go through wc(), so the first
 * of them to be called creates the controller and later calls reach the same one until TearDown
 * drops it. SetUp must have registered the scenes before that first call.
 */
#pragma once

// The onboarding tests' fixture: the storyboard "Onboarding" registered, a recording delegate shared,
// the window controller made from the storyboard, and its parts by name.
#include <QtWidgets/QWidget>

#include <memory>
#include <vector>

#include "app/onboarding/TWKOnboardingVC.hpp"
#include "app/onboarding/TWKOnboardingWC.hpp"
#include "app/onboarding/TWKOnboardingWindow.hpp"
#include "app_support.hpp"
#include "platform/dispatch.hpp"
#include "ui/Storyboard.hpp"

namespace twk::test {

class OnboardingTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        registerOnboardingScenes();
    }

    void TearDown() override {
        // The controller goes while the shared delegate is still set; settle() then runs what its
        // end has queued before the base fixture is taken down.
        wc_.reset();
        TWKMAppDelegate::setSharedAppDelegate(nullptr);
        settle();
        AppTest::TearDown();
    }

    static void settle() {
        // An event may queue a main block and a block may post an event, so both are emptied in
        // turn, four times over.
        for (int i = 0; i < 4; ++i) {
            QCoreApplication::processEvents();
            platform::dispatch::drainMain();
        }
    }

    RecordingDelegate& sharedDelegate() {
        RecordingDelegate& d = makeDelegate();
        TWKMAppDelegate::setSharedAppDelegate(&d);
        return d;
    }

    // The storyboard's window controller, made on first use.
    ui::WindowController& wc() {
        if (wc_ == nullptr) {
            std::unique_ptr<QObject> object = ui::Storyboard::open("Onboarding")->instantiateInitialController();
            wc_.reset(dynamic_cast<ui::WindowController*>(object.release()));
        }
        return *wc_;
    }
    TWKOnboardingVC& vc() { return *dynamic_cast<TWKOnboardingVC*>(wc().contentViewController()); }
    TWKOnboardingWindow& window() { return *qobject_cast<TWKOnboardingWindow*>(wc().window()); }

    template <class T = QWidget>
    T* part(const char* name) {
        T* found = ui::outlet<T>(vc().view(), name);
        EXPECT_NE(found, nullptr) << name;
        return found;
    }

    std::unique_ptr<ui::WindowController> wc_;
};

}  // namespace twk::test
