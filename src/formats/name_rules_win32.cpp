#include <windows.h>

#include "formats/entry_name.h"

NameRules platformNameRules() {
    // UTF-8 where the manifest's activeCodePage is honoured (Windows 10 1903
    // and later, Wine); before that, the system's ANSI code page.
    return GetACP() == CP_UTF8 ? NameRules::WINDOWS : NameRules::WINDOWS_ANSI;
}
