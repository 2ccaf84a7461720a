// The commands that dispatch runs. Each yields success or a ProxyError, which
// dispatch prints as one escaped line.
#pragma once

#include "errors/result.h"

namespace ostrelan {

class Runtime;

ProxyResult<void> run_init();
ProxyResult<void> run_ca();
ProxyResult<void> run_serve(Runtime& runtime);

}  // namespace ostrelan
