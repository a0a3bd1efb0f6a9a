// Which operating system this build is for. The target is macOS; the few places that behave
// differently elsewhere test this constant rather than the preprocessor.
#pragma once

namespace zembrel::platform {

#ifdef __APPLE__
inline constexpr bool ON_MACOS = true;
#else
inline constexpr bool ON_MACOS = false;
#endif

}  // namespace zembrel::platform
