#include "base/build_settings.h"

BuildSettings& buildSettings() {
    // Never destroyed: worker threads may read it while the process exits.
    static BuildSettings& settings =
        *new BuildSettings{RAVELKIN_UPDATE_BASE_URL,       RAVELKIN_UPDATE_PUBLIC_KEY,
                           RAVELKIN_UPDATE_CA_FILE,        60,
                           RAVELKIN_UPDATE_MANIFEST_LIMIT, RAVELKIN_READ_PIECE_INDEXES != 0};
    return settings;
}
