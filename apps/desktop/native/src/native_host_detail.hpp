#pragma once
// What both halves of the browser integration use: the manifest writer and
// the readiness check.

#include <sys/stat.h>

#include <cstring>
#include <string>

namespace nibbet::desktop::native_host::detail {

inline std::string errno_text(int err) {
  return std::strerror(err);
}

inline bool any_execute_bit(const struct stat& st) {
  return (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

}  // namespace nibbet::desktop::native_host::detail
