#include "main/commands.h"

namespace ostrelan {

ProxyResult<void> run_serve(Runtime&) {
  return ProxyError{"OL-5010", "serve is not available in this build"};
}

}  // namespace ostrelan
