// The reasons for a failure that no system call gives, in the same words on every
// system: each system's ErrorText answers with these and asks the system for the rest.
#pragma once

#include "job/native_string.h"

inline constexpr const NativeChar* kNotRegularFileText = NATIVE("Not a regular file");
inline constexpr const NativeChar* kNameTakenText =
    NATIVE("Name taken at the destination by another entry of this run");
