// The numbers of a text: the grammar checked byte by byte, then strtod on
// each token (text_numbers.h).
#include "ext/text_numbers.h"

#include <stddef.h>
#include <stdlib.h>

namespace gravity_forward_ext {
namespace {

inline bool space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }
inline bool digit(char c) { return c >= '0' && c <= '9'; }
inline char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The end of the plain token starting at p (before end), or null where it is not one.
const char *token_end(const char *p, const char *end) {
  if (p < end && (*p == '+' || *p == '-')) ++p;
  if (end - p >= 3 && lower(p[0]) == 'n' && lower(p[1]) == 'a' && lower(p[2]) == 'n')
    return p + 3 == end || space(p[3]) ? p + 3 : nullptr;
  const char *q = p;
  while (q < end && digit(*q)) ++q;
  bool digits = q > p;
  if (q < end && *q == '.') {
    const char *f = ++q;
    while (q < end && digit(*q)) ++q;
    digits = digits || q > f;
  }
  if (!digits) return nullptr;
  if (q < end && (*q == 'e' || *q == 'E')) {
    ++q;
    if (q < end && (*q == '+' || *q == '-')) ++q;
    const char *e = q;
    while (q < end && digit(*q)) ++q;
    if (q == e) return nullptr;
  }
  return q == end || space(*q) ? q : nullptr;
}

}  // namespace

int64_t text_numbers(const char *text, int64_t length, double *out, int64_t capacity) {
  const char *p = text, *end = text + length;
  int64_t n = 0;
  // strtod reads past the token only into a byte that ends it (a space or
  // the end of the caller's text, which stops it as it stops any
  // non-number byte); it never reads beyond the token's own bytes plus one.
  while (true) {
    while (p < end && space(*p)) ++p;
    if (p == end) return n;
    const char *stop = token_end(p, end);
    if (stop == nullptr) return -1;
    if (out != nullptr) {
      if (n >= capacity) return -2;
      if (stop == end) {  // the last token: copied, so that strtod finds its end in our bytes
        char last[512];
        if (stop - p >= static_cast<ptrdiff_t>(sizeof last)) return -1;
        for (ptrdiff_t k = 0; k < stop - p; ++k) last[k] = p[k];
        last[stop - p] = '\0';
        char *parsed = nullptr;
        out[n] = strtod(last, &parsed);
        if (parsed != last + (stop - p)) return -2;
      } else {
        char *parsed = nullptr;
        out[n] = strtod(p, &parsed);
        if (parsed != stop) return -2;
      }
    }
    ++n;
    p = stop;
  }
}

}  // namespace gravity_forward_ext
