/* The accurate kernel's table summed by the first library's forward product:
 * one cell of unit density straight below its observation point. */
#include <gravity_forward.h>
#include <gravity_forward_ext.h>
#include <stdio.h>

int main(void) {
  float table[1], model[1] = {1.0f}, data[1] = {0.0f};
  gf_accurate_table(table, 1, 1, 1, 10.0f, 10.0f, 10.0f, 1.0f);
  AplusS(table, model, data, 1, 1, 1);
  if (!(data[0] > 0.0f) || data[0] != table[0]) {
    fprintf(stderr, "accurate table and forward product disagree: %g, %g\n", table[0], data[0]);
    return 1;
  }
  return 0;
}
