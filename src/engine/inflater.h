// The inflater InflateEngine drives: zlib's, or ISA-L's where the build has it (one file each).
#pragma once

#include <zlib.h>

// The backend's own state, if it keeps any beside the stream record.
struct Inflater;

// Starts inflating one zlib stream (window of up to 32 KiB) through `stream`,
// whose next_in, avail_in, next_out, avail_out, total_in and total_out it then
// keeps as zlib does. Sets `inflater` to the backend's state (null when it has
// none or could not get memory: the steps then fail as after a failed
// initialisation). Nothing is checked here; the steps report what is wrong.
void inflaterBegin(z_stream& stream, Inflater*& inflater);

// One step with zlib's flush values and return codes: Z_OK after progress,
// Z_STREAM_END once the stream and its Adler-32 are whole, Z_NEED_DICT,
// Z_DATA_ERROR for bad data (a wrong Adler-32 included), Z_BUF_ERROR when
// nothing could be done (a stream cut short, once the input is gone). An
// error or the end is given again by every later step, with no output.
int inflaterStep(Inflater* inflater, z_stream& stream, int flush);

// Releases what inflaterBegin took; `inflater` becomes null.
void inflaterEnd(z_stream& stream, Inflater*& inflater);
