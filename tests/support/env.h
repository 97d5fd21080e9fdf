#pragma once
// Setting and removing environment variables in a test, on both systems.
// On Windows both the C library's copy and the process's own are changed:
// the library reads one (getenv), the system the other (GetTempPathW).
#ifdef _WIN32
#include <windows.h>

#include <stdlib.h>
#else
#include <stdlib.h>
#endif

namespace lumaq::test {

inline void setEnv(const char* name, const char* value) {
#ifdef _WIN32
  _putenv_s(name, value);
  SetEnvironmentVariableA(name, value);
#else
  ::setenv(name, value, 1);
#endif
}

inline void unsetEnv(const char* name) {
#ifdef _WIN32
  _putenv_s(name, "");
  SetEnvironmentVariableA(name, nullptr);
#else
  ::unsetenv(name);
#endif
}

// The variable that names the temporary folder the system hands out.
#ifdef _WIN32
inline constexpr char kTempVariable[] = "TMP";
#else
inline constexpr char kTempVariable[] = "TMPDIR";
#endif

}  // namespace lumaq::test
