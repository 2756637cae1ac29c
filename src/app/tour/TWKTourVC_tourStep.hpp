#pragma once

// One step of the tour or the what's-new pages: a title, a text, the buttons of its row of the step
// table and, for most steps, the page dots. Every action goes to the shared tour.
#include "app/tour/TWKTourSteps.hpp"
#include "ui/ViewController.hpp"

class QLabel;
class QPushButton;
class QTabWidget;
class TWKConsoleButton;
class TWKTourPager;

class TWKTourVC_tourStep : public ui::ViewController {
    Q_OBJECT
public:
    explicit TWKTourVC_tourStep(const TWKTourStepRow& row, QObject* parent = nullptr);
    ~TWKTourVC_tourStep() override;

    const TWKTourStepRow& row() const { return row_; }

    // Outlets, children of the view; null where the row has none. The learn-more button is the view's
    // child named "btnLearnMoreAboutConnectionTypes".
    TWKTourPager* pager() const { return pager_; }
    TWKConsoleButton* btnStartTour() const { return btnStartTour_; }
    TWKConsoleButton* btnStartTour0() const { return btnStartTour0_; }
    QTabWidget* tabViewLearnMoreAboutConnectionTypes() const { return tabViewLearnMore_; }
    QLabel* fieldLearnMoreTitle() const { return fieldLearnMoreTitle_; }
    QLabel* fieldLearnMoreLabel() const { return fieldLearnMoreLabel_; }

    // Actions.
    void btnContinue();
    void btnBack();
    // Hides the tour, marks onboarding finished and lets the application start.
    void btnFinish();
    // Restarts as the tour at its first step.
    void btnSwitchToTour();
    // Shows the connection types' tabs in place of their teaser; the bubble grows to fit.
    void btnLearnMoreAboutConnectionTypes();
    void learnAboutKez();
    void animateIn() {}

protected:
    void loadView() override;

private:
    TWKConsoleButton* makeButton(QWidget* parent, const char* name, const char* title);
    void addLearnMore(QWidget* view, class QVBoxLayout* layout);

    TWKTourStepRow row_;
    TWKTourPager* pager_ = nullptr;
    TWKConsoleButton* btnStartTour_ = nullptr;
    TWKConsoleButton* btnStartTour0_ = nullptr;
    QTabWidget* tabViewLearnMore_ = nullptr;
    QPushButton* btnLearnMore_ = nullptr;
    QLabel* fieldLearnMoreTitle_ = nullptr;
    QLabel* fieldLearnMoreLabel_ = nullptr;
};

// The what's-new steps' class in the storyboard; it adds nothing to a plain view controller.
class TWKTourVC_whatsNewStep : public ui::ViewController {
    Q_OBJECT
public:
    using ui::ViewController::ViewController;
};
