#pragma once
// Number rules that stored files and texts were written with: Python's round(), str(float),
// int() truncation and floor division / modulo.
#include "common/record.hpp"

#include <cstdint>
#include <string>

namespace somnara {

// round(x, n): the exact binary value rounded half-to-even at n decimals (n >= 0).
double py_round(double x, int ndigits);
// round(x) with no digits: half-to-even to an integer.
int64_t py_round_int(double x);
// str(x) / repr(x) of a float: shortest round-trip text, "14.0", "0.1", "1e-05", "1e+16", "inf", "nan".
std::string py_str(double x);
// Formats x the way Python's f"{x:.nf}" does (half-even on the binary value).
std::string py_fixed(double x, int ndigits);
// int(x): truncation toward zero.
int64_t py_int(double x);
// Floor division and modulo with the sign of the divisor, for reals and integers.
double py_floordiv(double a, double b);
double py_mod(double a, double b);
int64_t py_floordiv(int64_t a, int64_t b);
int64_t py_mod(int64_t a, int64_t b);

// Reading values out of answers from outside services, the way the stored texts were written:
// int(v) of a JSON value: an integer stays, a fraction is cut toward zero, true/false give 1/0, a text
// spelling a whole number (blanks around it allowed, "+"/"-" sign) is read. Anything else (null, a
// list, "87%", "87.5", a non-finite number) throws std::invalid_argument.
int64_t py_int_value(const Record& v);
// str(v): a text unchanged, null "None", booleans "True"/"False", integers in decimal digits, reals by
// py_str, lists as "[a, b]" of their elements' text forms; an object as its compact JSON.
std::string py_text(const Record& v);

}  // namespace somnara
