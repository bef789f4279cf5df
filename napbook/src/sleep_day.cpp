#include "napbook/sleep_day.hpp"

#include "common/clock.hpp"

namespace somnara {

std::string sleep_cycle_date(std::optional<double> ts) {
  return cycle_date(ts ? *ts : system_clock()->now());
}

}  // namespace somnara
