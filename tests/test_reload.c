/*
 * The exported library as a host sees it across its whole lifetime: loaded
 * with dlopen, used through all nine exports, unloaded with dlclose, cycle
 * after cycle in one process.
 *
 *   test_reload <path to the shared library> [cycles]
 *
 * Every cycle must give the same bits as the first. While the library is
 * loaded nothing may be written to stdout or stderr (both are redirected to
 * a file that must stay empty), and after every single export call the
 * floating-point control state (rounding mode, exception masks, flush-to-zero
 * and denormals-are-zero) must be as the host set it. Loading and unloading
 * must leave the environment, the locale, the working directory and the
 * signal dispositions alone, and dlclose must really unload the library.
 *
 * A second part runs the workload under each non-default rounding mode: the
 * library must leave that mode in place, give the same bits when called again
 * under it, give the same bits as under the default mode wherever its
 * arithmetic is exact, and give the default-mode bits again once the host
 * restores rounding to nearest. Environment variables and the locale have no
 * effect on any result.
 *
 * The program reports on stdout only after the library has been unloaded and
 * the streams restored; the exit status is 0 when every check holds.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fenv.h>
#include <locale.h>
#include <math.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

extern char **environ;

typedef float (*gbox1_fn)(float, float, float, float, float, float);
typedef float (*gbox2_fn)(float, float, float, float, float, float, float);
typedef float (*gbox3_fn)(float, float, float, float, float, float, float, float);
typedef float (*gbox4_fn)(float, float, float, float, float, float, float, float, float);
typedef float (*gbox5_fn)(int, int, int, int, int, int, float, float, float, float);
typedef void (*forward_va_fn)(float *, int, int, int, float, float, float, float);
typedef float (*getaij_fn)(int, int, const float *, int, int, int);
typedef void (*aplus_fn)(const float *, const float *, float *, int, int, int);
typedef int (*test_function_fn)(int);

struct exports {
  gbox1_fn gbox1;
  gbox2_fn gbox2;
  gbox3_fn gbox3;
  gbox4_fn gbox4;
  gbox5_fn gbox5_va;
  forward_va_fn forward_va;
  getaij_fn getAij;
  aplus_fn AplusS;
  test_function_fn test_function;
};

/* ---- failures, kept until the streams are back ---- */

static char failures[8192];
static int failure_count;

static void failure(const char *what, long where) {
  if (failure_count++ < 20) {
    size_t used = strlen(failures);
    snprintf(failures + used, sizeof failures - used, "  %s (%ld)\n", what, where);
  }
}

/* ---- floating-point control state ---- */

struct fp_control {
  uint16_t x87;    /* control word: masks, precision, rounding */
  uint32_t mxcsr;  /* without the six exception flags */
};

static struct fp_control fp_control_now(void) {
  struct fp_control c;
  __asm__ volatile("fnstcw %0" : "=m"(c.x87));
  __asm__ volatile("stmxcsr %0" : "=m"(c.mxcsr));
  c.mxcsr &= ~0x3fu;
  return c;
}

static struct fp_control expected_control;
static long export_calls;

/* Called after every export call. */
static void check_fp(void) {
  struct fp_control c = fp_control_now();
  ++export_calls;
  if (c.x87 != expected_control.x87) failure("x87 control word changed", c.x87);
  if (c.mxcsr != expected_control.mxcsr) failure("MXCSR control bits changed", (long)c.mxcsr);
}

/* ---- the workload ---- */

enum { kMaxResults = 8192, kNx = 6, kNy = 4, kNz = 3 };
enum { kTable = (2 * kNx - 1) * (2 * kNy - 1) * kNz, kRows = kNx * kNy, kCols = kNx * kNy * kNz };

struct results {
  uint32_t v[kMaxResults];
  int n;
};

static void put(struct results *r, float x) {
  uint32_t b;
  memcpy(&b, &x, sizeof b);
  if (r->n < kMaxResults) r->v[r->n++] = b;
}

static void put_int(struct results *r, int x) {
  if (r->n < kMaxResults) r->v[r->n++] = (uint32_t)x;
}

static const float kPrism[][9] = {
    {0, 0, -1.5f, 0.5f, -0.5f, 0.5f, -0.5f, 0.5f, -0.5f},
    {0, 0, 1.5f, 0.5f, -0.5f, 0.5f, -0.5f, 0.5f, -0.5f},
    {2, 0.3f, -1.5f, 0.5f, -0.5f, 0.5f, -0.5f, 0.5f, -0.5f},
    {2, 0.3f, 0.2f, 0.5f, -0.5f, 0.5f, -0.5f, 0.5f, -0.5f},
    {0, 0, -0.5f, 0.5f, -0.5f, 0.5f, -0.5f, 0.5f, -0.5f},
    {0, 0, -1.5f, 10.5f, 9.5f, 0.5f, -0.5f, 0.5f, -0.5f},
    {0.1f, -0.7f, 0.3f, 1.25f, -0.75f, 0.4f, -0.6f, 2.0f, 0.125f},
    {0, 0, 0, 0, 0, 0, 0, 0, 0},
    {0, 0, 0, INFINITY, 1, 1, -1, 1, -1},
    {NAN, 0, 0, 1, -1, 1, -1, 1, -1},
};
static const int kProbe[] = {21, 0, -5, 1073741823, 1073741824, 2147483647,
                             -1073741824, -1073741825, (int)0x80000000u};

/* Every export, a fixed workload; the exact part uses only integer-valued
 * data whose sums and products are exact in single precision, so its bits
 * cannot depend on the rounding mode. */
static void workload(const struct exports *e, struct results *all, struct results *exact) {
  static float table[kTable], model[kCols], data[kRows];
  static float small_table[kTable], small_model[kCols];
  size_t n;
  int i, k, row, col;

  all->n = 0;
  exact->n = 0;
  for (n = 0; n < sizeof kProbe / sizeof kProbe[0]; ++n) {
    put_int(exact, e->test_function(kProbe[n]));
    check_fp();
  }
  for (n = 0; n < sizeof kPrism / sizeof kPrism[0]; ++n) {
    const float *p = kPrism[n];
    put(all, e->gbox1(p[0], p[1], p[2], p[3], p[5], p[7]));
    check_fp();
    put(all, e->gbox2(p[0], p[1], p[2], p[4], p[3], p[5], p[7]));
    check_fp();
    put(all, e->gbox3(p[0], p[1], p[2], p[4], p[3], p[6], p[5], p[7]));
    check_fp();
    put(all, e->gbox4(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8]));
    check_fp();
  }
  for (i = -2; i <= 2; ++i) {
    for (k = -1; k <= 2; ++k) {
      put(all, e->gbox5_va(i, 1 - i, k, kNx, kNy, kNz, 1, 1, 1, 1));
      check_fp();
      put(all, e->gbox5_va(i, i, k, 0, -1, 7, 0.1f, 0.2f, 0.05f, 0));
      check_fp();
    }
  }
  e->forward_va(table, kNx, kNy, kNz, 0.1f, 0.1f, 0.05f, 0.05f);
  check_fp();
  for (n = 0; n < kTable; ++n) put(all, table[n]);
  for (n = 0; n < kCols; ++n) model[n] = (float)((n * 7) % 13) * 25.0f - 100.0f;
  e->AplusS(table, model, data, kNx, kNy, kNz);
  check_fp();
  for (n = 0; n < kRows; ++n) put(all, data[n]);

  /* Exact part: integer-valued table and model, every partial sum exact.
   * The values are not negative: an exact sum to zero of opposite terms is
   * -0.0 when rounding downward, +0.0 otherwise. */
  for (n = 0; n < kTable; ++n) small_table[n] = (float)(n % 17) + 1.0f;
  for (n = 0; n < kCols; ++n) small_model[n] = (float)(n % 5);
  for (row = 0; row < kRows; row += 5) {
    for (col = 0; col < kCols; col += 3) {
      put(exact, e->getAij(row, col, small_table, kNx, kNy, kNz));
      check_fp();
    }
  }
  put(exact, e->getAij(0, 0, small_table, 0, kNy, kNz));
  check_fp();
  put(exact, e->getAij(kRows, 0, small_table, kNx, kNy, kNz));
  check_fp();
  e->AplusS(small_table, small_model, data, kNx, kNy, kNz);
  check_fp();
  for (n = 0; n < kRows; ++n) put(exact, data[n]);
  e->AplusS(small_table, small_model, data, kNx, kNy, 0);
  check_fp();
  for (n = 0; n < kRows; ++n) put(exact, data[n]);
  /* Outside the contract: nothing written. */
  for (n = 0; n < kRows; ++n) data[n] = 7.0f;
  e->AplusS(NULL, small_model, data, kNx, kNy, kNz);
  check_fp();
  e->forward_va(NULL, kNx, kNy, kNz, 1, 1, 1, 1);
  check_fp();
  e->forward_va(data, 0, kNy, kNz, 1, 1, 1, 1);
  check_fp();
  e->forward_va(data, 65536, 65536, 1, 1, 1, 1, 1);
  check_fp();
  for (n = 0; n < kRows; ++n) put(exact, data[n]);
}

static int load(const char *path, void **handle, struct exports *e) {
  *handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (*handle == NULL) return 0;
#define RESOLVE(name)                                      \
  do {                                                     \
    *(void **)(&e->name) = dlsym(*handle, #name);          \
    if (e->name == NULL) failure("missing export " #name, 0); \
  } while (0)
  RESOLVE(gbox1);
  RESOLVE(gbox2);
  RESOLVE(gbox3);
  RESOLVE(gbox4);
  RESOLVE(gbox5_va);
  RESOLVE(forward_va);
  RESOLVE(getAij);
  RESOLVE(AplusS);
  RESOLVE(test_function);
#undef RESOLVE
  return e->gbox1 && e->gbox2 && e->gbox3 && e->gbox4 && e->gbox5_va && e->forward_va &&
         e->getAij && e->AplusS && e->test_function;
}

static int same(const struct results *a, const struct results *b) {
  return a->n == b->n && memcmp(a->v, b->v, (size_t)a->n * sizeof a->v[0]) == 0;
}

/* ---- process state that loading must leave alone ---- */

struct process_state {
  char *environment;
  char locale[256];
  char cwd[4096];
  struct sigaction signals[8];
};

static const int kSignals[8] = {SIGFPE, SIGSEGV, SIGBUS, SIGILL, SIGABRT, SIGINT, SIGTERM, SIGPIPE};

static void capture_state(struct process_state *s) {
  size_t length = 1, used = 0;
  char **v;
  int n;
  for (v = environ; *v; ++v) length += strlen(*v) + 1;
  s->environment = calloc(length, 1);
  for (v = environ; *v; ++v) {
    memcpy(s->environment + used, *v, strlen(*v));
    used += strlen(*v) + 1;
  }
  snprintf(s->locale, sizeof s->locale, "%s", setlocale(LC_ALL, NULL));
  if (getcwd(s->cwd, sizeof s->cwd) == NULL) s->cwd[0] = 0;
  for (n = 0; n < 8; ++n) sigaction(kSignals[n], NULL, &s->signals[n]);
}

static int same_state(const struct process_state *a, const struct process_state *b) {
  int n, equal = 1;
  size_t length = 1;
  const char *p;
  for (p = a->environment; *p; p += strlen(p) + 1) length += strlen(p) + 1;
  equal = memcmp(a->environment, b->environment, length) == 0;
  equal = equal && strcmp(a->locale, b->locale) == 0 && strcmp(a->cwd, b->cwd) == 0;
  for (n = 0; n < 8; ++n) {
    equal = equal && a->signals[n].sa_handler == b->signals[n].sa_handler &&
            a->signals[n].sa_flags == b->signals[n].sa_flags;
  }
  return equal;
}

int main(int argc, char **argv) {
  static struct results reference_all, reference_exact, all, exact, again_all, again_exact;
  struct process_state before, after;
  const char *path;
  int cycles, cycle, m, saved_out, saved_err, differing_under_mode = 0;
  FILE *capture;
  long captured;
  void *handle;
  struct exports e;
  static const int kModes[3] = {FE_DOWNWARD, FE_UPWARD, FE_TOWARDZERO};

  if (argc < 2) {
    fprintf(stderr, "usage: %s <library> [cycles]\n", argv[0]);
    return 2;
  }
  path = argv[1];
  cycles = argc > 2 ? atoi(argv[2]) : 100;
  if (cycles < 1) cycles = 1;

  expected_control = fp_control_now();
  capture_state(&before);

  /* From here until the streams are restored, nobody writes to them. */
  fflush(stdout);
  fflush(stderr);
  capture = tmpfile();
  if (capture == NULL) return 2;
  saved_out = dup(1);
  saved_err = dup(2);
  dup2(fileno(capture), 1);
  dup2(fileno(capture), 2);

  for (cycle = 0; cycle < cycles; ++cycle) {
    if (!load(path, &handle, &e)) {
      failure("dlopen or dlsym failed", cycle);
      break;
    }
    workload(&e, cycle == 0 ? &reference_all : &all, cycle == 0 ? &reference_exact : &exact);
    if (cycle > 0 && (!same(&all, &reference_all) || !same(&exact, &reference_exact))) {
      failure("results differ from the first cycle", cycle);
    }
    if (dlclose(handle) != 0) failure("dlclose failed", cycle);
    if (dlopen(path, RTLD_NOW | RTLD_NOLOAD) != NULL) failure("still loaded after dlclose", cycle);
  }

  /* Non-default rounding modes around the calls. */
  if (load(path, &handle, &e)) {
    for (m = 0; m < 3; ++m) {
      if (fesetround(kModes[m]) != 0) {
        failure("fesetround refused a mode", m);
        continue;
      }
      expected_control = fp_control_now();
      workload(&e, &all, &exact);
      if (fegetround() != kModes[m]) failure("rounding mode changed by a call", m);
      workload(&e, &again_all, &again_exact);
      if (!same(&all, &again_all) || !same(&exact, &again_exact)) {
        failure("results not repeatable under a rounding mode", m);
      }
      if (!same(&exact, &reference_exact)) failure("exact results depend on the rounding mode", m);
      if (!same(&all, &reference_all)) ++differing_under_mode;
      fesetround(FE_TONEAREST);
      expected_control = fp_control_now();
      workload(&e, &all, &exact);
      if (!same(&all, &reference_all) || !same(&exact, &reference_exact)) {
        failure("results after restoring rounding to nearest differ", m);
      }
    }
    /* Settings a library might consult: none may change a bit. */
    setenv("LC_ALL", "C", 1);
    setenv("OMP_NUM_THREADS", "1", 1);
    setenv("GRAVITY_FORWARD_DEBUG", "1", 1);
    setlocale(LC_ALL, "C.UTF-8");
    workload(&e, &all, &exact);
    if (!same(&all, &reference_all) || !same(&exact, &reference_exact)) {
      failure("results depend on the environment or the locale", 0);
    }
    setlocale(LC_ALL, before.locale);
    unsetenv("GRAVITY_FORWARD_DEBUG");
    unsetenv("OMP_NUM_THREADS");
    unsetenv("LC_ALL");
    dlclose(handle);
  } else {
    failure("dlopen failed", -1);
  }

  fflush(stdout);
  fflush(stderr);
  dup2(saved_out, 1);
  dup2(saved_err, 2);
  close(saved_out);
  close(saved_err);
  fseek(capture, 0, SEEK_END);
  captured = ftell(capture);
  fclose(capture);
  if (captured != 0) failure("bytes written to stdout or stderr", captured);

  capture_state(&after);
  if (!same_state(&before, &after)) failure("environment, locale, cwd or signals changed", 0);
  free(before.environment);
  free(after.environment);
  if (fegetround() != FE_TONEAREST) failure("rounding mode not restored", 0);

  printf("%d load/unload cycles, %ld export calls, %d results per cycle, "
         "%d of 3 rounding modes change inexact results, %ld bytes printed\n",
         cycles, export_calls, reference_all.n + reference_exact.n, differing_under_mode,
         captured);
  if (failure_count > 0) {
    fprintf(stderr, "%d failures:\n%s", failure_count, failures);
    return 1;
  }
  return 0;
}
