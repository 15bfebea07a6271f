#include <iostream>

#include "wrapper/driver.h"
#include "wrapper/usage.h"

int main(int argc, char** argv) {
  // Answered before anything opens a file in the current directory.
  int status = answer_information_request(argc, argv, std::cout);
  if (status >= 0) return status;
  return wrapper_main(argc, argv);
}
