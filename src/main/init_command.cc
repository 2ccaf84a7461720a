#include "main/commands.h"

namespace ostrelan {

ProxyResult<void> run_init() { return ProxyError{"OL-5003", "init is not available in this build"}; }

}  // namespace ostrelan
