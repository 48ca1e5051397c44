#include "engine/inflater.h"

// zlib keeps its state in the stream record itself.
void inflaterBegin(z_stream& stream, Inflater*& inflater) {
    inflater = nullptr;
    // The result is not looked at: after a failed initialisation inflate fails too.
    inflateInit_(&stream, ZLIB_VERSION, static_cast<int>(sizeof(z_stream)));
}

int inflaterStep(Inflater*, z_stream& stream, int flush) {
    return inflate(&stream, flush);
}

void inflaterEnd(z_stream& stream, Inflater*& inflater) {
    inflateEnd(&stream);
    inflater = nullptr;
}
