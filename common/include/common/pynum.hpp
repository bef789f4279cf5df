#pragma once
// Number rules that stored files and texts were written with: Python's round(), str(float),
// int() truncation and floor division / modulo.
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

}  // namespace somnara
