#pragma once
// Gemini's care reports for the parents: the WHO growth consultation after a new measurement.
//
//   Record r = gemini.consult_growth_progress({.baby_name = "Bé Na", .age_display = "2 tháng",
//                                              .gender = "Bé Gái", .current_rec = latest,
//                                              .prev_rec = &previous, .who_standard = &who_row});
//   if (get_bool(r, "success", false)) sizechart.save_ai_analysis(r["analysis"]);
#include "secondlook/gemini_hybrid_verifier.hpp"

#include <string>

namespace somnara {

struct GrowthConsultArgs {
  std::string baby_name;
  std::string age_display;
  std::string gender;                    // the label shown to the parents, e.g. "Bé Trai"
  Record current_rec = Record::object(); // the new GrowthRecord
  const Record* prev_rec = nullptr;      // the measurement before it; null or {} for a first one
  const Record* who_standard = nullptr;  // the evaluation's WHO row; null or {} for none
};

}  // namespace somnara
