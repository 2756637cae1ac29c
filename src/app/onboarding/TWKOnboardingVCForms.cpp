// The sign-up and look-up forms of the onboarding window, their exchanges with the maker's service,
// and the status screen's try-again.
#include <QtCore/QUrl>
#include <QtGui/QDesktopServices>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>

#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "app/onboarding/TWKOnboardingVC.hpp"
#include "app/support/TWKBeep.hpp"
#include "app/support/TWKWebPages.hpp"
#include "console/TWKConsoleCells.hpp"
#include "console/TWKMultiStatusView.hpp"
#include "core/TWKClient.hpp"
#include "core/TWKCountry.hpp"
#include "core/TWKReg.hpp"
#include "platform/dispatch.hpp"
#include "platform/value.hpp"
#include "quarvel/NSString_KDAdditions.hpp"
#include "quarvel/QVLog.hpp"
#include "ui/Text.hpp"
#include "ui/Time.hpp"

namespace {

// Levels handed to QVLog: notice for success, warning for an error returned by the service, error
// for an unusable form or an unknown look-up answer.
constexpr int32_t kNotice = 2;
constexpr int32_t kWarning = 4;
constexpr int32_t kError = 8;

// Sign-up error codes that get a message of their own and the warning glyph. Any other code takes
// the default branch of createAccountAnswered.
constexpr int64_t kAlreadyExists = 20085;
constexpr int64_t kAlreadyExistsResent = 20086;
constexpr int64_t kRateLimited = 20088;

// Never offered.
constexpr std::array<std::string_view, 5> kLeftOutCountries{"ir", "kp", "sy", "sd", "cu"};
// Listed first. The United Kingdom is "gb" in the country table (written "uk" where this list began).
constexpr std::array<std::string_view, 8> kFirstCountries{"us", "gb", "de", "jp", "fr", "ca", "it", "ru"};

// Lower-cased, then trimmed of white space and line breaks at both ends.
std::string normalizedEmail(const QLineEdit* field) { return ui::ss(field->text().toLower().trimmed()); }

// The address is put in after translation, so a translated text can place {} wherever its grammar
// wants it, but must keep it.
QString sentEmailMessage(const std::string& email) {
    return ui::localized("We sent an email to {}. Open it and follow the link inside to finish setting up Tarnwick.")
        .replace(QStringLiteral("{}"), ui::qs(email));
}

}  // namespace

// Country pop-up

void TWKOnboardingVC::fillCountryPopUp() {
    // Splits the countries into two groups, sorts each by name and joins them with a separator.
    // Each item shows the name and carries the code as its data, which is what sign-up sends.
    const TWKCountryCollection& countries = TWKCountryCollection::sharedCountryCollection();
    std::vector<TWKCountryPtr> first;
    std::vector<TWKCountryPtr> rest;
    for (const std::string& code : countries.countryCodes()) {
        // Codes are compared exactly as the table writes them, so both lists above must use the
        // table's spelling and case.
        if (std::find(kLeftOutCountries.begin(), kLeftOutCountries.end(), code) != kLeftOutCountries.end()) continue;
        TWKCountryPtr country = countries.countryWithICC(code);
        if (country == nullptr) continue;
        const bool isFirst = std::find(kFirstCountries.begin(), kFirstCountries.end(), code) != kFirstCountries.end();
        (isFirst ? first : rest).push_back(std::move(country));
    }
    // Code-point order of the UTF-8 names, case-sensitive.
    const auto byName = [](const TWKCountryPtr& a, const TWKCountryPtr& b) { return a->name() < b->name(); };
    // Sorting drops the order of kFirstCountries: the list decides only who belongs to the top
    // group, so "de" is placed by its name, not by being third.
    std::sort(first.begin(), first.end(), byName);
    std::sort(rest.begin(), rest.end(), byName);
    popupCountry_->clear();
    for (const TWKCountryPtr& country : first) popupCountry_->addItem(ui::qs(country->name()), ui::qs(country->icc()));
    // The count at this moment is the size of the first group, so with all eight present the
    // separator gets index 8. It carries no country code.
    popupCountry_->insertSeparator(popupCountry_->count());
    for (const TWKCountryPtr& country : rest) popupCountry_->addItem(ui::qs(country->name()), ui::qs(country->icc()));
    // Nothing is preselected. Without a current item currentData() is empty, which keeps the
    // create button disabled until a country is picked.
    popupCountry_->setCurrentIndex(-1);
}

// Validation

void TWKOnboardingVC::updateCreateAccountButtonEnabled() {
    // The address is judged in the same normalized form that is sent, so stray spaces or capitals
    // don't count against it. Names of white space alone count as empty, and so does a pop-up with
    // no country selected.
    const bool valid = NSString_KDAdditions::isValidEmail(normalizedEmail(fieldCreateEmail_)) &&
                       !fieldCreateFirst_->text().trimmed().isEmpty() && !fieldCreateLast_->text().trimmed().isEmpty() &&
                       btnAccept_->isChecked() && !popupCountry_->currentData().toString().isEmpty();
    btnCreate_->setEnabled(valid);
    // An earlier answer no longer fits the changed input, so its message and the look-up offer go
    // away together.
    fieldCreateError_->hide();
    btnCreateLookUp_->hide();
}

void TWKOnboardingVC::updateLookupAccountButtonEnabled() {
    btnLookupLookUp_->setEnabled(NSString_KDAdditions::isValidEmail(normalizedEmail(fieldLookupEmail_)));
    fieldLookupError_->hide();
}

void TWKOnboardingVC::changeCreateAccountOptions() { updateCreateAccountButtonEnabled(); }

void TWKOnboardingVC::showUserAgreement() { QDesktopServices::openUrl(TWKMakerWebURL("/tarnwick/user-agreement")); }

void TWKOnboardingVC::lookupAccount() {
    // The field pointers are null until the pages are built, so the view is asked for before any
    // field is touched.
    view();
    const std::string email = normalizedEmail(fieldCreateEmail_);
    // Carries a usable address over to the look-up form. An invalid or empty one leaves what that
    // form already holds.
    if (NSString_KDAdditions::isValidEmail(email)) fieldLookupEmail_->setText(ui::qs(email));
    gotoLookupAccount();
}

// Covers the inputs only. The create button is not among them: createAccountGo hides it and
// createAccountAnswered shows it again.
void TWKOnboardingVC::setCreateAccountInputsEnabled(bool enabled) {
    for (QWidget* input : std::initializer_list<QWidget*>{fieldCreateEmail_, fieldCreateFirst_, fieldCreateLast_,
                                                          popupCountry_, btnAccept_}) {
        input->setEnabled(enabled);
    }
}

void TWKOnboardingVC::setSentEmailMessage(const std::string& email) { labelSentEmailMsg_->setText(sentEmailMessage(email)); }

// Sign-up

void TWKOnboardingVC::createAccountGo() {
    view();
    // The create button is enabled only with the box ticked, so arriving here without it is
    // unexpected: beep, log, and send nothing.
    if (!btnAccept_->isChecked()) {
        TWKBeep();
        QVLog(kError, "Unexpectedly, accept was false");
        return;
    }
    fieldCreateError_->hide();
    btnCreate_->hide();
    setGlyph(spinnerCreate_, TWKMultiStatusStateSpinner);
    // The values are read once, up front. The same copy of the address travels with the request
    // and back, so the sent-e-mail message names the address that was actually submitted.
    const std::string email = normalizedEmail(fieldCreateEmail_);
    const std::string first = ui::ss(fieldCreateFirst_->text().trimmed());
    const std::string last = ui::ss(fieldCreateLast_->text().trimmed());
    const std::string icc = ui::ss(popupCountry_->currentData().toString());
    setCreateAccountInputsEnabled(false);
    // The answer comes on the REST queue: only the main queue touches the window.
    TWKReg::sharedReg().createAccountWithEmail(
        email, first, last, icc, true, [this, alive = std::weak_ptr<char>(alive_), email](platform::ErrorPtr error) {
            // The weak pointer is tested inside the main-queue job, not in the callback: the
            // controller may go away while the job waits, and "this" must not be used after that.
            platform::dispatch::mainQueue()->async([this, alive, email, error] {
                if (!alive.expired()) createAccountAnswered(error, email);
            });
        });
}

// Turns the answer into a glyph, an optional message and an optional look-up offer, then lets
// separate timers play them out. For example, 20085 gives the warning glyph, a message and the
// look-up button; 20088 gives the warning glyph and a message only; no error gives the check and
// no message.
void TWKOnboardingVC::createAccountAnswered(const platform::ErrorPtr& error, const std::string& email) {
    int glyph = TWKMultiStatusStateCheck;
    std::optional<QString> message;
    bool offerLookUp = false;
    if (error == nullptr) {
        QVLog(kNotice, "New account created");
    } else {
        QVLog(kWarning, "Create account returned error: {}", *error);
        glyph = TWKMultiStatusStateWarning;
        switch (error->code) {
            case kAlreadyExists:
                message = ui::localized("An account with this email already exists.");
                offerLookUp = true;
                break;
            case kAlreadyExistsResent:
                message = ui::localized("An account with this email already exists. We sent its confirmation email again.");
                break;
            case kRateLimited:
                message = ui::localized("Rate limited. Please wait a minute and try again.");
                break;
            default:
                // Codes without a text of their own get the cross and the raw domain, code and
                // description.
                glyph = TWKMultiStatusStateCross;
                message = ui::qs(fmt::format("Error: {} {} {}", error->domain, error->code, error->localizedDescription()));
                break;
        }
    }
    setGlyph(spinnerCreate_, glyph);
    if (message) {
        // The timers fire after this call has returned, when the references to the error and
        // address may be gone, so the lambdas hold copies.
        ui::singleShot(this, platform::dur::TWKOnboardingMessageDelay, [this, text = *message, offerLookUp] {
            fieldCreateError_->setText(text);
            fieldCreateError_->show();
            if (offerLookUp) btnCreateLookUp_->show();
        });
    }
    ui::singleShot(this, platform::dur::TWKOnboardingGlyphResetDelay,
                   [this] { setGlyph(spinnerCreate_, TWKMultiStatusStateNone); });
    // Runs for success and failure alike, so the form is usable again either way. Only success
    // moves on to the sent-e-mail screen, with its text set before the screen appears.
    ui::singleShot(this, platform::dur::TWKOnboardingFormReenableDelay, [this, success = error == nullptr, email] {
        btnCreate_->show();
        setCreateAccountInputsEnabled(true);
        if (success) {
            setSentEmailMessage(email);
            gotoSentEmailAnimate(true);
        }
    });
}

// Look-up

void TWKOnboardingVC::lookupAccountGo() {
    view();
    const std::string email = normalizedEmail(fieldLookupEmail_);
    // Checked again here, so a call that bypasses the button's enabled state sends nothing.
    if (!NSString_KDAdditions::isValidEmail(email)) {
        TWKBeep();
        QVLog(kError, "Unexpectedly, code and email were nil in lookup");
        return;
    }
    lookupAccountEmail(email);
}

void TWKOnboardingVC::lookupAccountEmail(const std::string& email) {
    fieldLookupError_->setEnabled(false);
    btnLookupLookUp_->setEnabled(false);
    setGlyph(spinnerLookup_, TWKMultiStatusStateSpinner);
    fieldLookupError_->hide();
    TWKClient::sharedClient().lookupAccountWithEmail(
        email, [this, alive = std::weak_ptr<char>(alive_), email](platform::ErrorPtr, std::optional<platform::Value> reply) {
            // The error itself isn't used: without a reply the disposition stays empty, and that
            // is shown as a communication failure. Only the number crosses to the main queue.
            std::optional<int64_t> disposition;
            if (reply) disposition = platform::json::asInt(*reply, "disposition");
            platform::dispatch::mainQueue()->async([this, alive, email, disposition] {
                if (!alive.expired()) lookupAccountAnswered(disposition, email);
            });
        });
}

void TWKOnboardingVC::lookupAccountAnswered(std::optional<int64_t> disposition, const std::string& email) {
    QString message;
    bool found = false;
    // Starts from the glyph already showing. Only found and not found replace it; the other
    // outcomes keep it until the timer below clears it.
    int glyph = spinnerLookup_->state();
    if (!disposition) {
        message = ui::localized("Couldn’t communicate with server");
    } else {
        switch (*disposition) {
            case 0:
                QVLog(kError, "Unknown disposition {}", *disposition);
                message = ui::localized("Internal error 1");
                break;
            case 1:
                glyph = TWKMultiStatusStateCheck;
                found = true;
                break;
            case 2:
                glyph = TWKMultiStatusStateCross;
                message = ui::localized("Email not found");
                break;
            case 4: message = ui::localized("Rate limited"); break;
            case 5: message = ui::localized("Internal error 2"); break;
            default:
                // Numbers without a case land here: 3, for example, is logged and shown as
                // "Internal error 3".
                QVLog(kError, "Unhandled disposition {}", *disposition);
                message = ui::localized("Internal error 3");
                break;
        }
    }
    setGlyph(spinnerLookup_, glyph);
    ui::singleShot(this, platform::dur::TWKOnboardingLookupReenableDelay, [this, message] {
        fieldLookupError_->setEnabled(true);
        btnLookupLookUp_->setEnabled(true);
        setGlyph(spinnerLookup_, TWKMultiStatusStateNone);
        fieldLookupError_->setText(message);
        // An account that was found leaves the message empty, so the label stays hidden.
        fieldLookupError_->setVisible(!message.isEmpty());
    });
    if (found) {
        ui::singleShot(this, platform::dur::TWKOnboardingMessageDelay, [this, email] {
            setSentEmailMessage(email);
            gotoSentEmailAnimate(true);
        });
    }
}

// Try again

void TWKOnboardingVC::tryAgain() {
    TWKReg& reg = TWKReg::sharedReg();
    // Both dates are cleared before the reload, so a date present in the callback can only have
    // been set since. A leftover one would show "all set" after a failed reload.
    reg.resetDateFailedToUpdateFromServer();
    reg.resetDateUpdatedFromServer();
    gotoUpdatingAccount();
    reg.reloadFromServerWithCB([this, alive = std::weak_ptr<char>(alive_)](platform::ErrorPtr error) {
        if (error != nullptr) {
            QVLog(kWarning, "Registration load returned error: {}", *error);
        } else {
            QVLog(kNotice, "Loaded registration from server");
        }
        platform::dispatch::mainQueue()->async([this, alive] {
            if (alive.expired()) return;
            // The update date decides the screen; the error is only logged.
            if (TWKReg::sharedReg().dateUpdatedFromServer()) {
                gotoAllSet();
            } else {
                gotoCouldntContactServer();
            }
        });
    });
}
