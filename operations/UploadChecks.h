#pragma once
// The checks before firmware is written into a unit, as one decision shared by
// the window and the command line: from the head record, the firmware name and
// the run mode, the questions to put to the operator and the refusal, in order.

#include "image/Hex.h"

#include <cstdint>
#include <string>
#include <vector>

struct HEAD_RECORD;
struct RunContext;

struct UploadCheckStep {
    enum Kind { Question, Refusal } kind;
    std::string text; // caption is always "Warning"
};

struct UploadCheckPlan {
    bool neverWrite = false; // the fuse tester never writes firmware
    int flags = 0;           // name-check result bits of the firmware against the unit
    // Walk in order: a refusal ends the upload; a question not answered Yes ends it.
    std::vector<UploadCheckStep> steps;
};

// Sets HwName/HwPatterns/HwCustomer of `head` (the front end's copy) as the
// lookup always does. `overlap`: what loading the firmware found of records
// over the same bytes (FirmwareOverlap).
UploadCheckPlan PlanUploadChecks(HEAD_RECORD& head, const std::string& firmwareName, int runMode,
                                 const HexOverlap& overlap = {});

// Loads the firmware as the upload will (the same source, an image of the
// unit's `imageSize`, the family's address limit) and tells where records
// first wrote other data over the same byte. Nothing when it does not load:
// the upload then fails on the file as always.
HexOverlap FirmwareOverlap(const HEAD_RECORD& head, uint32_t imageSize, const std::string& path,
                           const RunContext& context);

// Walks a plan with an answering function; true when the upload may go on.
template <class Ask, class Refuse>
bool WalkUploadChecks(const UploadCheckPlan& plan, Ask ask, Refuse refuse) {
    if (plan.neverWrite) return false;
    for (const auto& s : plan.steps) {
        if (s.kind == UploadCheckStep::Refusal) {
            refuse(s.text);
            return false;
        }
        if (!ask(s.text)) return false;
    }
    return true;
}

// An answer holds for the unit it was given for: true when the checks would
// see the same unit in both records (same hardware, same info block).
bool SameUnitForChecks(const HEAD_RECORD& checked, const HEAD_RECORD& now);
