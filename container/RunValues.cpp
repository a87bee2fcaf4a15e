/*
 * Builds the package on the first call; later calls share it.
 */
#include "container/RunValues.h"

#include "container/Kavex.h"

CKavex& ProcessPackage() {
    static CKavex package;
    return package;
}
