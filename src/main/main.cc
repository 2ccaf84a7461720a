// Process entry: start-up hygiene, the runtime, and the one command.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "main/dispatch.h"
#include "platform/allocator.h"
#include "platform/stdio.h"
#include "platform/os_error.h"
#include "runtime/runtime.h"
#include "frontend/connection.h"
#include "platform/display_escape.h"
#include "platform/text.h"

namespace {

// Before anything else: the allocator's settings; a closed pipe is a failed write, not a signal, and a
// closed standard descriptor is never reused by a file we open.
void prepare_process() {
  ostrelan::tune_allocator();
  ::signal(SIGPIPE, SIG_IGN);
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (opened >= 0 && opened != fd) {
        ::dup2(opened, fd);
        ::close(opened);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  prepare_process();

  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(argc));
  for (int i = 0; i < argc; ++i) {
    args.emplace_back(argv[i]);
    if (!ostrelan::is_valid_utf8(args.back())) {
      ostrelan::write_stderr("ostrelan-proxy: argument " + std::to_string(i) + " is not valid UTF-8\n");
      return 1;
    }
  }

  auto workers = ostrelan::Runtime::worker_threads_from_env();
  if (!workers) {
    ostrelan::write_stderr("ostrelan-proxy: " + ostrelan::escape_for_display(workers.error()) + "\n");
    return 1;
  }

  int status = 1;
  {
    // Every task on the workers serves one agent connection.
    ostrelan::Runtime runtime(*workers, &ostrelan::report_connection_fault);
    status = runtime.block_on([&]() -> boost::asio::awaitable<int> {
      co_return ostrelan::async_main(runtime, args);
    }());
  }
  return status;
}
