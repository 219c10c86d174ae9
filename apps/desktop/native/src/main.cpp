#include <sys/stat.h>

#include "nibbet/desktop/lib.hpp"

int main() {
  // The application's files and folders are its user's alone.
  ::umask(077);
  nibbet::desktop::run();
}
