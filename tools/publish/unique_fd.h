// The publisher's descriptor owner and write/sync helpers: the ones the updater shares.
#pragma once

#include "update/unique_fd.h"
