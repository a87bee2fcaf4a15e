/*
 * Decides what must be asked or refused before a firmware file is written to a connected unit.
 * FirmwareOverlap loads the file into a throwaway image to find conflicting records, and
 * PlanUploadChecks combines that with the name check and the head record into ordered steps.
 * SameUnitForChecks compares two head records by the identity those checks depend on.
 */
#include "operations/UploadChecks.h"

#include "container/RunValues.h"
#include "operations/HeadRecord.h"
#include "operations/Naming.h"
#include "operations/TKZchan.h"

HexOverlap FirmwareOverlap(const HEAD_RECORD& head, uint32_t imageSize, const std::string& path,
                           const RunContext& context) {
    THexFile image(imageSize);
    // As the worker sets it before its load.
    image.addressLimit = head.Family == familySh2 ? 0xFFFFFFFFu : 0x100000u;
    // A file that does not load gives an empty overlap; the load failure itself is not reported
    // here.
    if (LoadFirmware(image, path, context) != 0) return {};
    return image.overlap;
}

UploadCheckPlan PlanUploadChecks(HEAD_RECORD& h, const std::string& name, int runMode, const HexOverlap& overlap) {
    UploadCheckPlan plan;
    // Tester mode leaves before IdentifyHw runs, so no name flags are set and no steps are
    // planned.
    if (runMode == modeTester) {
        plan.neverWrite = true;
        return plan;
    }
    const VERSION_MARK unitMark = h.FirmwareMark();
    // `h` is passed as modifiable because this call also fills in fields of the record, such as
    // HwName.
    const int f = IdentifyHw(h, h.HwKey(), h.CustomerVersion(), &unitMark, &name, runMode);
    plan.flags = f;
    auto question = [&](const std::string& t) { plan.steps.push_back({UploadCheckStep::Question, t}); };
    auto refusal = [&](const std::string& t) { plan.steps.push_back({UploadCheckStep::Refusal, t}); };

    if (runMode == modeUpdater) {
        // The chain adds at most one step, the gravest first, so the question about an older
        // version appears when nothing led to a refusal.
        if (f & nameIsBootloader) refusal("Name of HEX is bootloader !!!\nPrograming disabled !!!");
        else if (f & nameNotForHardware)
            refusal("Hardware doesn't correspond to this updater !!!\nPrograming disabled !!!");
        else if (f & nameCustomerDiffers)
            refusal("Hardware customer version doesn't correspond to this updater !!!\nPrograming disabled !!!");
        // The updater's firmware cannot be swapped for a sound one: a broken build is refused.
        else if (overlap.found)
            refusal("HEX of this updater has overlapping records with different data at " + DescribeOverlap(overlap) +
                    " !!!\nPrograming disabled !!!");
        else if (f & nameOlder) question("You tray to upload an older version of HEX !!!\nProgram anyway ???");
        return plan; // the updater programs unlocked units and units with fuse errors
    }
    // The name adds at most one question, the overlap another and the unit's state a refusal. A
    // bootloader name with overlapping records on an unlocked unit thus gives two questions, then
    // the refusal.
    if (f & nameIsBootloader) question("Name of HEX is bootloader !!!\nProgram anyway ???");
    else if (f & nameNotForHardware) question("Name of HEX doesn't correspond HW Key !!!\nProgram anyway ???");
    else if (f & nameCustomerDiffers)
        question("Customer subversion of HEX doesn't correspond HW customer subversion !!!\nProgram anyway ???");
    else if ((f & nameOlder) && h.Info.bytes[info::RunMark] == info::RunMarkStable)
        question("You tray to upload an older version of HEX !!!\nProgram anyway ???");
    if (overlap.found)
        question("HEX has overlapping records with different data at " + DescribeOverlap(overlap) +
                 " !!!\nProgram anyway ???");
    if (h.Locked == 0) refusal("Ignition NOT Locked, programming disabled !");
    else if (h.FuseErrors != 0) refusal("Ignition FUSE error, programming disabled !");
    return plan;
}

bool SameUnitForChecks(const HEAD_RECORD& a, const HEAD_RECORD& b) {
    // Locked and FuseErrors are not compared, so a change in either alone still counts as the same
    // unit.
    return a.Family == b.Family && a.TableStatus == b.TableStatus && a.InfoStatus == b.InfoStatus &&
           a.HwKey() == b.HwKey() && a.CustomerVersion() == b.CustomerVersion() && a.Info.bytes == b.Info.bytes;
}
