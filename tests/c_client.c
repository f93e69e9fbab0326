/* A C program that links the library through its header and reaches every
 * export once with a known value. */
#include <gravity_forward.h>

#include <math.h>
#include <stdio.h>

/* Failed checks add up here instead of stopping the run, so one run reports each mismatch and main
   turns the total into the exit status. */
static int failures = 0;

static void check(int ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "c_client: %s\n", what);
    ++failures;
  }
}

int main(void) {
  /* For a 2 x 2 x 2 mesh: (2*2-1)*(2*2-1)*2 = 18 table entries, 8 cells, 2*2 = 4 data points. */
  float table[18], model[8], data[4];
  int n;
  check(test_function(21) == 42, "test_function(21) is not 42");
  check(fabsf(gbox1(0, 0, -1.5f, 0.5f, 0.5f, 0.5f) - 0.00400838f) < 1e-8f, "gbox1");
  check(fabsf(gbox2(0, 0, -1.5f, -0.5f, 0.5f, 0.5f, 0.5f) - 0.00319128f) < 1e-8f, "gbox2");
  check(fabsf(gbox3(0, 0, -1.5f, -0.5f, 0.5f, -0.5f, 0.5f, 0.5f) + 0.00326840f) < 1e-8f, "gbox3");
  check(fabsf(gbox4(0, 0, -1.5f, 0.5f, -0.5f, 0.5f, -0.5f, 0.5f, -0.5f) - 0.00292535f) < 1e-8f,
        "gbox4");
  check(fabsf(gbox5_va(0, 0, 1, 2, 2, 2, 1, 1, 1, 1) - 0.00106526f) < 1e-8f, "gbox5_va");
  forward_va(table, 2, 2, 2, 10, 10, 10, 1);
  /* Zero offset sits mid-table: (1*3 + 1)*2 = 8. */
  check(getAij(0, 0, table, 2, 2, 2) == table[8], "getAij");
  for (n = 0; n < 8; ++n) model[n] = 1.0f;
  AplusS(table, model, data, 2, 2, 2);
  /* Uniform density makes the four points equal by symmetry; the tolerance is half the expected
     value's last digit. */
  for (n = 0; n < 4; ++n) check(fabsf(data[n] - 0.26863f) < 5e-6f, "AplusS");
  return failures == 0 ? 0 : 1;
}
