#pragma once
// Gemini's care reports for the parents: the WHO growth consultation after a new measurement and
// the Telegram text of the morning sleep and health report.
//
//   Record r = gemini.consult_growth_progress({.baby_name = "Bé Na", .age_display = "2 tháng",
//                                              .gender = "Bé Gái", .current_rec = latest,
//                                              .prev_rec = &previous, .who_standard = &who_row});
//   if (get_bool(r, "success", false)) sizechart.save_ai_analysis(r["analysis"]);
#include "secondlook/gemini_hybrid_verifier.hpp"

#include <optional>
#include <string>
#include <vector>

namespace somnara {

struct GrowthConsultArgs {
  std::string baby_name;
  std::string age_display;
  std::string gender;                    // the label shown to the parents, e.g. "Bé Trai"
  Record current_rec = Record::object(); // the new GrowthRecord
  const Record* prev_rec = nullptr;      // the measurement before it; null or {} for a first one
  const Record* who_standard = nullptr;  // the evaluation's WHO row; null or {} for none
};

// The values of one morning report, as the report operation works them out.
struct MorningReportFacts {
  std::string baby_name;
  std::string age_display;
  double total_sleep = 0.0;     // hours
  double total_awake = 0.0;     // hours
  double camera_offline = 0.0;  // hours of the 24 the tracker did not see, one decimal
  // Figures the monitor did not measure are absent (null) and written as such, never as a number.
  std::optional<double> longest_nap = 0.0;  // minutes; none: no sleep in the day
  std::optional<int64_t> sleep_score = 0;
  Record deep_ratio_pct = 0;  // numbers as the summary holds them; null: no sleep under way
  Record rem_ratio_pct = 0;
  double avg_bpm = 0.0;         // below 20.0 the rate was not measured
  int64_t whimper_count = 0, cough_count = 0, choke_count = 0, crying_count = 0;
  Record rp_eval = Record::object();  // ClinicalVerdicts: "badge_symbol", "status_vi"
  Record wh_eval = Record::object();
  Record cg_eval = Record::object();
  std::vector<std::string> notable_clusters;  // hour order
  Record growth = Record::object();           // "weight_kg", "height_cm"
  Record summary_vi = "", reflux_vi = "", growth_vi = "", schedule_vi = "";  // Gemini's comments, as answered
  Record tips_vi = Record::array();           // at most three are passed
  Record citations = Record::array();         // the first three are written
  Record daily_story = nullptr;               // StoryRecord or null
  std::string vaccine_alert_text;             // ready-made Telegram HTML, or empty
};

// Below this a breathing rate was not measured (the tracker reports 0).
inline constexpr double kMeasuredBpmFloor = 20.0;

// The pinned Telegram message of the morning report. Every inserted value is HTML-escaped (the
// vaccine reminder excepted: it is already Telegram HTML). Throws std::invalid_argument when fewer
// than three citations are given or the tips are not a list.
std::string compose_morning_telegram_text(const MorningReportFacts& f);

}  // namespace somnara
