#include "nibbet/desktop/lib.hpp"

int main() {
  nibbet::desktop::run();
}
