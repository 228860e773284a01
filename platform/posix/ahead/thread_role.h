// The walk's thread role lives beside the facade (platform/posix/thread_role.h),
// since the facade's own pieces check it too; the two listing readers still
// name it here.
#pragma once

#include "platform/posix/thread_role.h"
