#pragma once
// Crib and box coordinates arrive on three scales: fractions of the frame (at most 1), the 0..1000
// scale that vision models answer in, and pixels (above 1000). Every component that receives one
// (the tracker's crib zone, the settings form, the AI checks) brings it back to a fraction the same
// way, so a zone drawn in one place lands on the same pixels everywhere.
#include "common/record.hpp"

#include <optional>
#include <string_view>

namespace somnara {

// A coordinate stored as a JSON number or as text holding a decimal number ("0.3", " 150 ").
// Booleans, null, other texts, arrays and objects give nothing.
std::optional<double> coord_number(const Record& value);
std::optional<double> coord_number_from_text(std::string_view text);

// A crib polygon as it can be read: four corners, each a list whose first two values are
// coordinates (coord_number). Anything else names no crib.
bool is_four_corner_polygon(const Record& polygon);

// The scale rule and the clamp: a value above 1 is divided by 1000 when it is at most 1000,
// otherwise by `frame_size` (pixels of that axis); the result is kept within 0.01..0.99 (a value that
// is not a number ends at 0.99). Not rounded. Throws std::domain_error when a pixel value meets a
// frame size of 0 or less.
double normalize_coord(double value, double frame_size);

// The whole cleaning of one stored coordinate: null takes `default_fraction`; a value that cannot be
// read as a number gives `default_fraction` unchanged; otherwise the scale rule and clamp apply and
// the fraction is rounded to three decimals (half-even on the binary value).
double clean_coord(const Record& value, double default_fraction, double frame_size);

}  // namespace somnara
