#pragma once
// The owned descriptor lives with the platform seam, which knows how to close one.
#include "platform/fd.h"
