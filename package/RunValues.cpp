#include "package/RunValues.h"

#include "package/Kavex.h"

int RunMode = modeNormal;
std::string PackageHexName;
std::string BuildMark;
bool SkipVerify = false;

CKavex& ProcessPackage() {
    static CKavex package;
    return package;
}
