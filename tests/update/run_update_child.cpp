// Runs one update in a given folder against a given server: the process the kill and starvation
// tests end or limit.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/build_settings.h"
#include "update/update_run.h"

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: run_update_child FOLDER BASE_URL [PIECE_INDEX_MIN_BYTES]\n");
        return 2;
    }
    if (::chdir(argv[1]) != 0) {
        std::perror("run_update_child: chdir");
        return 2;
    }
    buildSettings().baseUrl = argv[2];
    if (argc == 4) {
        buildSettings().pieceIndexMinBytes = std::atoll(argv[3]);
    }
    runUpdate(nullptr);  // no window: the dialog operations have no effect
    return 0;
}
