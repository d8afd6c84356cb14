// The answers the module itself gives, through the simplest host there is:
// prepares with the folder in argv[1], then answers each line of standard
// input with one line. The tests compare orvane's output with this. Exits 3
// when preparation fails (the lines are still answered).

#include <iostream>
#include <string>

#include "tests/support/built_module.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: module_oracle REFERENCE_FOLDER < requests\n";
    return 2;
  }
  orvane::testing::BuiltModule module;
  const bool prepared = module.CS_Prepare(argv[1]);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::cout << module.Process(line) << '\n';
  }
  return prepared ? 0 : 3;
}
