// Whether this test binary runs under AddressSanitizer (gcc defines
// __SANITIZE_ADDRESS__, clang answers __has_feature). The sanitizer runtime
// needs free descriptors of its own (to check memory, to start its
// symbolizer), so tests that leave none skip themselves under it.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define PX_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PX_UNDER_ASAN 1
#endif
#endif
