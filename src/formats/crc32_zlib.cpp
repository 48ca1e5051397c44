// updateCrc32 with zlib, where ISA-L is not there (Windows, or RAVELKIN_WITH_ISAL off).
#include <zlib.h>

#include "formats/file_digest.h"

std::uint32_t updateCrc32(std::uint32_t crc, const void* data, std::size_t lengthBytes) {
    return static_cast<std::uint32_t>(
        crc32_z(crc, static_cast<const unsigned char*>(data), lengthBytes));
}
