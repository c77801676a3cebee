// The text of a caught exception, for the adapters that turn a library's or a driver's exception into an
// error at a module boundary.
#pragma once

#include <exception>
#include <string>

namespace base {

// what() of a std::exception; "unknown exception" for anything else.
inline std::string ExceptionText(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace base
