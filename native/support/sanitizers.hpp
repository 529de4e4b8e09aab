// Whether this build runs under a sanitizer that watches memory. Caches of
// released memory keep nothing then, so that a use after release is still
// caught.
#pragma once

namespace tarnwick {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kMemorySanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kMemorySanitized = true;
#else
inline constexpr bool kMemorySanitized = false;
#endif
#else
inline constexpr bool kMemorySanitized = false;
#endif

}  // namespace tarnwick
