// Failures of Windows calls in the port's terms.
#pragma once

#include <windows.h>

#include <cstdint>

#include "job/filesystem_port.h"

// The port's form of a code from GetLastError(), taken by the caller right after
// the call that failed; 0 stays success.
inline OperationError SystemError(DWORD code) {
  return OperationError::System(static_cast<std::int32_t>(code));
}
