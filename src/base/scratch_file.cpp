// What both platforms' scratch files share: the words for what was planted at a name.
#include "base/scratch_file.h"

const char* plantedText(Planted planted) {
    switch (planted) {
        case Planted::LINK:
            return "link";
        case Planted::HARD_LINK:
            return "hard link";
        case Planted::SPECIAL:
            return "special file";
        case Planted::NOTHING:
            break;
    }
    return "file";
}
