// toml++'s compiled part, built into this library from the package's header rather than loaded
// from its shared library, which every start of the executable would otherwise map and relocate.
#define TOML_IMPLEMENTATION
#include <toml++/toml.h>
