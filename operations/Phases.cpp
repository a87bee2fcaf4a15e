// Phase routines whose device work is not part of this build yet. Each one
// fails the operation at once with a plain reason, so no caller ever takes an
// unfinished operation for a finished one.
#include "link/TKZchan.h"

#include <cstdio>

static int Unavailable(CTKZchan& ch, const char* phase) {
    std::snprintf(ch.LinkMessage, sizeof ch.LinkMessage, "<%s: unavailable in this build>", phase);
    return 2;
}

int CTKZchan::ReadHead() { return Unavailable(*this, "ReadHead"); }
int CTKZchan::LockBootSign() { return Unavailable(*this, "LockBootSign"); }
int CTKZchan::UploadFirmware() { return Unavailable(*this, "UploadFirmware"); }
int CTKZchan::VerifyBasic() { return Unavailable(*this, "VerifyBasic"); }
int CTKZchan::VerifyAdvanced() { return Unavailable(*this, "VerifyAdvanced"); }
int CTKZchan::LockFuses() { return Unavailable(*this, "LockFuses"); }
int CTKZchan::FinishBoot() { return Unavailable(*this, "FinishBoot"); }
int CTKZchan::DownloadFirmware() { return Unavailable(*this, "DownloadFirmware"); }
int CTKZchan::ReadEeprom() { return Unavailable(*this, "ReadEeprom"); }
int CTKZchan::WriteEeprom() { return Unavailable(*this, "WriteEeprom"); }
