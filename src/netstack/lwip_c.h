#pragma once
// Debian's lwipopts.h declares the core-lock functions without C linkage, so a C++ file that reached it
// through any lwIP header would look for C++ symbols. Every file of ours includes this before lwIP's headers;
// the include guard keeps the declarations from being read again.
extern "C" {
#include "lwipopts.h"
}
