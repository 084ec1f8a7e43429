#pragma once

namespace VYC {
namespace Test {

// How many times slower a program of this build runs than one of a plain
// build: the sanitizers check every memory access and every call. Limits a
// test puts on how long something may take are this many times longer.
#if defined(__SANITIZE_ADDRESS__)
constexpr int slowdown = 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr int slowdown = 4;
#else
constexpr int slowdown = 1;
#endif
#else
constexpr int slowdown = 1;
#endif

} // namespace Test
} // namespace VYC
