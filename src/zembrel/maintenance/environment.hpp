// The doctor's environment checks that are built so far: the warning about several copies of
// the tool on the search path. Logs on "zembrel.environment".
#pragma once

namespace zembrel::maintenance::environment {

// With two or more copies on PATH, one warning naming the copy in use (the first) and the
// shadowed ones; nothing otherwise. Only logs.
void _warn_competing_installs();

}  // namespace zembrel::maintenance::environment
