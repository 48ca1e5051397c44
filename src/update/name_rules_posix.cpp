/*
 * Fixes the platform's entry-name rules to the POSIX set.
 */
#include "update/entry_name.h"

NameRules platformNameRules() {
    return NameRules::POSIX;
}
