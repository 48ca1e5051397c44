/*
 * Answers the platform's question with a constant, so nothing is probed at run time.
 */
#include "formats/entry_name.h"

NameRules platformNameRules() {
    return NameRules::POSIX;
}
