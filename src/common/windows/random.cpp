/*
 * Fills the buffer from Windows' preferred generator; the null algorithm handle requires that
 * flag.
 */
#include <windows.h>
#include <bcrypt.h>

#include "common/random.h"

namespace nuo {

bool randomBytes(void* buf, std::size_t len) noexcept {
    return BCryptGenRandom(nullptr, static_cast<PUCHAR>(buf), static_cast<ULONG>(len),
                           BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0;
}

}  // namespace nuo
