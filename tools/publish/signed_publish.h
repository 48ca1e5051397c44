// Turns a publish into a signed one: SHA-256 fields on every manifest line and update.dat.sig.
#pragma once

#include <cstdint>
#include <optional>

#include "publish/publisher.h"
#include "publish/signing.h"

// Sets the hooks of options so that every manifest line carries its file's
// SHA-256 as field 4 (",<64 hex>") and OUT_DIR/update.dat.sig is written for
// the final manifest just before update.dat replaces the old one. The sequence
// is sequence when given, else the next one (see nextSequence); usedSequence
// receives it. The signature expires at expiresAt when given, else never. key
// and usedSequence must outlive the publish.
void makePublishSigned(PublishOptions& options, const SecretKey& key,
                       std::optional<std::uint64_t> sequence, std::uint64_t& usedSequence,
                       std::optional<std::int64_t> expiresAt = std::nullopt);
