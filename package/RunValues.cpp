#include "package/RunValues.h"

#include "package/Kavex.h"

CKavex& ProcessPackage() {
    static CKavex package;
    return package;
}
