// The program's entry point; it lives apart from the driver so that the tests
// can link the driver without it.
#include "driver.h"

int main(int argc, char** argv) { return RunDriver(argc, argv); }
