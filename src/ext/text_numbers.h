// The numbers of a text of whitespace-separated tokens, for the readers of
// model files (python/gravity_forward/formats/ubc.py): a compiled pass in
// place of splitting the text into Python strings.
#ifndef GRAVITY_FORWARD_EXT_TEXT_NUMBERS_H
#define GRAVITY_FORWARD_EXT_TEXT_NUMBERS_H

#include <stdint.h>

namespace gravity_forward_ext {

// The tokens of text[0..length), separated by spaces, tabs, line feeds,
// carriage returns, vertical tabs or form feeds, each of the plain decimal
// form [+-]? (d+ (. d*)? | . d+) ([eE] [+-]? d+)? or [+-]? nan (any case).
// With out: each converted by strtod (correctly rounded, as Python's float)
// into out[0..capacity); without (null): only counted. Returns the count;
// -1 where a token takes another form (or a byte is none of these), -2
// where the tokens exceed capacity, and where the locale's decimal point is
// not '.' (strtod stops short of a token's end): the caller then reads the
// text another way.
int64_t text_numbers(const char *text, int64_t length, double *out, int64_t capacity);

}  // namespace gravity_forward_ext

#endif
