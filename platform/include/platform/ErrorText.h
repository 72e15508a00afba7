#pragma once
#include <string>

namespace platform {

/// The calling thread's last error code (errno).
int LastErrorCode();

/// The system's text for an error code.
std::string ErrorText(int code);

}  // namespace platform
