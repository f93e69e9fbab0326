/*
 * Calls the library through its public header; the exit status reports the result.
 */
#include <gravity_forward.h>

int main() { return test_function(21) == 42 ? 0 : 1; }
