/*
 * Defines the shared version constants from macros the build must supply.
 */
#include "common/version.h"

namespace kvmd {

const std::string_view kVersion = KVMD_VERSION;
const std::string_view kCommit = KVMD_COMMIT;

}  // namespace kvmd
