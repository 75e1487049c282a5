#pragma once
// The errors of system calls as std::error_code values.

#include <cerrno>
#include <system_error>

namespace orvex {

inline std::error_code errorOf(int number) { return {number, std::generic_category()}; }

// The error of the system call that failed last on this thread.
inline std::error_code lastError() { return errorOf(errno); }

// Whether an error says that the file system or the user's quota has no room left.
inline bool outOfSpace(std::error_code error) { return error == errorOf(ENOSPC) || error == errorOf(EDQUOT); }

} // namespace orvex
