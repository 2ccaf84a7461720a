// The one operating-system specific lookup: where the running executable is.
#pragma once

#include <filesystem>

#include <boost/system/result.hpp>

namespace ostrelan {

// The absolute path of the running executable, or the errno of the failed query.
boost::system::result<std::filesystem::path, int> current_executable_path();

}  // namespace ostrelan
