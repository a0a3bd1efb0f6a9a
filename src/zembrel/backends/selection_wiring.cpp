// The configuration readers and backend constructors that get_backend uses in this build. Kept
// apart from the selection rules so that each backend joins the table in one place.
#include "zembrel/backends/selection.hpp"

namespace zembrel::backends {

const BackendFactory& default_backend_factory() {
    static const BackendFactory factory{};
    return factory;
}

}  // namespace zembrel::backends
