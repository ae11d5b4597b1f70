// The few POSIX calls that tests written for POSIX make, in their Windows form, so that
// the same tests run on Windows (forced into them by the Windows lane's CMake).
//   setenv, unsetenv: the C runtime's _putenv_s, which changes the process's environment
//     as well (what GetEnvironmentVariableW, and so the code under test, reads).
//   geteuid: 0, "root". Windows ignores a folder's read-only attribute for the files in
//     it, as POSIX permissions stop no root: the tests take the branch they take for root.
#pragma once

#include <cstdlib>
#include <string>

inline int setenv(const char* name, const char* value, int overwrite) {
  if (overwrite == 0 && std::getenv(name) != nullptr)
    return 0;
  return _putenv_s(name, value);
}

// A path's text as tests hand it over (path::c_str() is wide on Windows).
inline int setenv(const char* name, const wchar_t* value, int overwrite) {
  if (overwrite == 0 && std::getenv(name) != nullptr)
    return 0;
  std::wstring wide_name;
  for (const char* c = name; *c != '\0'; ++c)
    wide_name += static_cast<wchar_t>(*c); // variable names are ASCII
  return _wputenv_s(wide_name.c_str(), value);
}

inline int unsetenv(const char* name) {
  return _putenv_s(name, "");
}

inline unsigned geteuid() {
  return 0;
}
