// Prints one line through each colour helper, so that a test can see whether colour is on for
// the environment and standard output it started this program with.
#include <iostream>

#include "console/console.h"

int main() {
  using namespace orvel::console;
  std::cout << kIndent << Check() << " " << Green("green") << " " << Cyan("cyan") << " "
            << Yellow("yellow") << " " << Bold("bold") << " " << Faint("faint") << " " << Warn()
            << " " << Dot() << "\n";
  return 0;
}
