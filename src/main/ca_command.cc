#include "main/commands.h"

namespace ostrelan {

ProxyResult<void> run_ca() { return ProxyError{"OL-5007", "ca is not available in this build"}; }

}  // namespace ostrelan
