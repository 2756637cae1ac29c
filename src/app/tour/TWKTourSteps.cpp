// The texts of the tour and the what's-new pages, and the storyboard "Tour".
#include "app/tour/TWKTourSteps.hpp"

#include <array>
#include <memory>

#include "app/tour/TWKTourVC_tourStep.hpp"
#include "app/tour/TWKTourWC.hpp"
#include "ui/Storyboard.hpp"

namespace {

// The usual set for a step between the first and the last, 1 | 2 | 32 = 35. The first and last
// rows of both sequences leave the pager out, in keeping with a strip that has no dots for those
// two pages.
constexpr uint32_t kMiddle = TWKTourStepBack | TWKTourStepContinue | TWKTourStepPager;

// Eleven tour rows and ten what's-new rows make up the declared 21. A row too many does not
// compile, but a row too few leaves a blank one at the end, which registerTourScenes would
// register under an empty identifier, so change the size together with the rows. The parts are
// bits: tour-4 has 35 | 64 = 99, whatsnew-0 has 2 | 16 = 18 and so no Back button. Titles and
// texts are the English strings that the step controller passes to ui::localized, so a change of
// wording also changes what is looked up there.
constexpr std::array<TWKTourStepRow, 21> kTWKTourSteps{{
    {"tour-0", "Welcome to Tarnwick",
     "This short tour walks you through the console: how to connect, where to pick a server and a connection "
     "type, and the tests that show how your connection is doing.",
     TWKTourStepContinue},
    {"tour-1", "Switch it on",
     "The on/off switch connects you to the server you picked and disconnects you again. While it is blue, "
     "your traffic goes through Tarnwick.",
     kMiddle},
    {"tour-2", "Always at hand",
     "Tarnwick also lives in the tray. Its icon shows whether you are connected, and its menu lets you "
     "connect, switch servers and open the console.",
     kMiddle},
    {"tour-3", "Pick a server",
     "The server pop-up lists the servers you can use, sorted by location. Choose one and Tarnwick connects "
     "to it.",
     kMiddle},
    {"tour-4", "Three ways to connect",
     "Tarnwick can send your traffic through a VPN tunnel, through an HTTP proxy or through a SOCKS proxy. "
     "Pick the connection type with these buttons.",
     kMiddle | TWKTourStepLearnMore},
    {"tour-5", "Your status",
     "The status page shows where you appear to be on the internet, your public address and how long you "
     "have been connected.",
     kMiddle},
    {"tour-6", "How fast is it?",
     "The speed page measures how fast you can download and upload through the current connection.", kMiddle},
    {"tour-7", "Ping the servers",
     "The ping page measures how quickly each server answers, so you can pick the closest one.", kMiddle},
    {"tour-8", "Test your sites",
     "The site-test page checks that the web sites you care about can be reached through the connection.",
     kMiddle},
    {"tour-9", "Make room",
     "The page strip's buttons collapse the pages to leave just the controls, and show or hide the globe.",
     kMiddle},
    {"tour-10", "You're all set",
     "That's the tour. Press Finish to start Tarnwick; you can open the console from the tray at any time.",
     TWKTourStepBack | TWKTourStepFinish},
    {"whatsnew-0", "What's new in Tarnwick",
     "This version brings a new console, more ways to connect and a few more things worth knowing. Here is a "
     "quick look.",
     TWKTourStepContinue | TWKTourStepStartTour0},
    {"whatsnew-1", "Connection types",
     "Besides the VPN tunnel, Tarnwick now connects through an HTTP proxy or a SOCKS proxy. Switch between "
     "them here.",
     kMiddle},
    {"whatsnew-2", "A new server pop-up",
     "The server pop-up groups the servers by location and shows which ones offer the connection type you "
     "chose.",
     kMiddle},
    {"whatsnew-3", "Pages for your connection",
     "The page strip now holds the status, speed, ping and site-test pages.", kMiddle},
    {"whatsnew-4", "The globe",
     "The globe button shows your server on a globe beside the console, or hides it.", kMiddle},
    {"whatsnew-5", "Your own servers",
     "Add your own OpenVPN, HTTP and SOCKS servers in the server manager, and choose with their check boxes "
     "which of them show in the menus.",
     kMiddle},
    {"whatsnew-6", "The log window",
     "The log window lists what Tarnwick did and what went wrong, with the details of each connection.",
     kMiddle},
    {"whatsnew-7", "Kez",
     "Tarnwick works with Kez, its sibling application. Your Kez account settings are in the preferences.",
     kMiddle | TWKTourStepKez},
    {"whatsnew-8", "Your location",
     "The preferences now let you set your location, so Tarnwick can suggest the closest servers.", kMiddle},
    {"whatsnew-9", "That's what's new",
     "Press Finish to start Tarnwick, or take the full tour of the console.",
     TWKTourStepBack | TWKTourStepFinish | TWKTourStepStartTour},
}};

}  // namespace

// The span and the string views in its rows point at static storage, so callers may keep them for
// the life of the program.
std::span<const TWKTourStepRow> TWKTourStepRows() { return kTWKTourSteps; }

// Both sequences share the one storyboard and are told apart by their identifiers alone, which
// therefore have to be unique in the table.
void registerTourScenes() {
    ui::Storyboard::registerInitialController("Tour", [] { return std::make_unique<TWKTourWC>(); });
    // Iterate by reference: the factories below keep a reference to the row after the loop has
    // ended. That works because it refers to an element of the static table; a loop variable held
    // by value would be gone by the time a factory runs.
    for (const TWKTourStepRow& row : kTWKTourSteps) {
        // The what's-new rows get the same controller class as the tour rows; what differs between
        // steps comes from the row. Each call of the factory builds a new controller.
        ui::Storyboard::registerController("Tour", row.identifier,
                                           [&row] { return std::make_unique<TWKTourVC_tourStep>(row); });
    }
}
