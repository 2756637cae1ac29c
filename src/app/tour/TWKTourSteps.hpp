#pragma once

// The content of the tour's and the what's-new steps, one row per storyboard identifier.
#include <cstdint>
#include <span>
#include <string_view>

// What a step view holds besides its title and text.
enum TWKTourStepPart : uint32_t {
    TWKTourStepBack = 1,
    TWKTourStepContinue = 2,
    TWKTourStepFinish = 4,
    TWKTourStepStartTour = 8,    // "Take the full tour" (btnStartTour)
    TWKTourStepStartTour0 = 16,  // "Take the full tour" on the first page (btnStartTour0)
    TWKTourStepPager = 32,
    TWKTourStepLearnMore = 64,  // the connection types' teaser and tabs
    TWKTourStepKez = 128,       // "Learn about Kez"
};

struct TWKTourStepRow {
    std::string_view identifier;
    std::string_view title;
    std::string_view text;
    uint32_t parts;
};

std::span<const TWKTourStepRow> TWKTourStepRows();

// Registers the storyboard "Tour": the bubble's window controller and a step controller per row.
void registerTourScenes();
