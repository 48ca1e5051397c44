// updateCrc32 with ISA-L: the same CRC-32 as zlib's, several times faster.
#include <isa-l.h>

#include "formats/file_digest.h"

std::uint32_t updateCrc32(std::uint32_t crc, const void* data, std::size_t lengthBytes) {
    return crc32_gzip_refl(crc, static_cast<const unsigned char*>(data), lengthBytes);
}
