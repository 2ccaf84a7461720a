// Errors are values: every fallible operation returns a result.
#pragma once

#include <boost/system/result.hpp>

#include "errors/catalogue.h"
#include "errors/cli_error.h"
#include "errors/proxy_error.h"

namespace ostrelan {

template <class T>
using ProxyResult = boost::system::result<T, ProxyError>;
template <class T>
using CliResult = boost::system::result<T, CliError>;
template <class T>
using CoreResult = boost::system::result<T, OstrelanError>;

// result::value() on an error is a programming fault here, never an exception.
[[noreturn]] void throw_exception_from_error(const ProxyError& e, const boost::source_location& loc);
[[noreturn]] void throw_exception_from_error(const CliError& e, const boost::source_location& loc);
[[noreturn]] void throw_exception_from_error(const OstrelanError& e, const boost::source_location& loc);

}  // namespace ostrelan
