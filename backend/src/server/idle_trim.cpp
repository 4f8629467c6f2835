/*
 * Hands free heap pages back through malloc_trim; without glibc it does nothing.
 */
#include "server/idle_trim.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace zorvu {

void release_free_heap() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

} // namespace zorvu
