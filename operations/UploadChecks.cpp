#include "operations/UploadChecks.h"

#include "link/TKZchan.h"
#include "operations/HeadRecord.h"
#include "operations/Naming.h"
#include "package/RunValues.h"

UploadCheckPlan PlanUploadChecks(CTKZchan& ch, const std::string& name, int runMode) {
    UploadCheckPlan plan;
    if (runMode == modeTester) {
        plan.neverWrite = true;
        return plan;
    }
    const bool avr = ch.Family == familyAvr;
    const uint16_t key = avr ? ch.AvrDescriptor.HwKey : ch.ExtDescriptor.HwKey;
    const uint8_t customer = avr ? ch.AvrDescriptor.CustomerVersion : ch.ExtDescriptor.CustomerVersion;
    const VERSION_MARK unitMark = MarkFromBytes(&ch.Info.bytes[info::FirmwareMark]);
    const int f = ch.IdentifyHw(key, customer, &unitMark, &name);
    plan.flags = f;
    auto question = [&](const char* t) { plan.steps.push_back({UploadCheckStep::Question, t}); };
    auto refusal = [&](const char* t) { plan.steps.push_back({UploadCheckStep::Refusal, t}); };

    if (runMode == modeUpdater) {
        if (f & 8) refusal("Name of HEX is bootloader !!!\nPrograming disabled !!!");
        else if (f & 4) refusal("Hardware doesn't correspond to this updater !!!\nPrograming disabled !!!");
        else if (f & 2)
            refusal("Hardware customer version doesn't correspond to this updater !!!\nPrograming disabled !!!");
        else if (f & 1) question("You tray to upload an older version of HEX !!!\nProgram anyway ???");
        return plan; // the updater programs unlocked units and units with fuse errors
    }
    if (f & 8) question("Name of HEX is bootloader !!!\nProgram anyway ???");
    else if (f & 4) question("Name of HEX doesn't correspond HW Key !!!\nProgram anyway ???");
    else if (f & 2)
        question("Customer subversion of HEX doesn't correspond HW customer subversion !!!\nProgram anyway ???");
    else if ((f & 1) && ch.Info.bytes[info::RunMark] == info::RunMarkStable)
        question("You tray to upload an older version of HEX !!!\nProgram anyway ???");
    if (ch.Locked == 0) refusal("Ignition NOT Locked, programming disabled !");
    else if (ch.FuseErrors != 0) refusal("Ignition FUSE error, programming disabled !");
    return plan;
}
