#pragma once
// The dashboard's care pages: the sleep summary with the day's health metrics, the Gemini sleep
// report and its Telegram pin with the story of the day, parent-logged health events, growth
// measurements, the vaccination book and the story of the day.
//
//   Record summary = napbook.get_summary({.age_months = 2});
//   enrich_summary_with_health_metrics(*ctx, summary);   // age, growth, counts, verdicts, story
//
// Work that outlives a request (the story pin 2 s after a report, the Gemini growth consultation)
// runs on the application's BackgroundJobs, which App::stop() ends and joins.
#include "hubgate/context.hpp"
#include "hubgate/routes.hpp"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace somnara {

// Where the care pages read the baby's profile and find nothing. There is no default birth date:
// without the one the parents entered, nothing that depends on the baby's age is computed.
namespace care_defaults {
inline constexpr const char* kBabyName = "Bé";     // summary, growth and story pages
inline constexpr const char* kPinBabyName = "Bé";  // vaccine list, Telegram pins, morning report
inline constexpr const char* kGender = "boy";
}  // namespace care_defaults

struct CareOptions {
  // The paediatric scheduler's thread (route tests switch it off and drive passes by hand).
  bool start_scheduler = true;
  double scheduler_interval_s = 15.0;
  // Between a pinned report and the story pinned under it, so the story arrives second.
  double story_pin_delay_s = 2.0;
  // How long a pin route waits for Telegram's answer before it says the text is still queued (never
  // longer than the alert desk's own request for the text waits). Only a few presses wait at once;
  // the others are answered "queued" at once.
  double telegram_answer_wait_s = 20.0;
};

// Adds the day's health metrics to the sleep tracker's summary, in place, and returns it:
// baby_name, age_display and age_stage (null without a birth date), growth_data (when measured;
// its WHO statuses only with a birth date), delta_summary, the five event
// counts (the larger of the alert desk's and the delta log's), avg_bpm, clinical_benchmarks,
// yesterday_sleep / delta_summary_yesterday / yesterday_counts (when there is a history),
// vaccine_alert_text (when something is due) and daily_story. Only the verdicts and the story are
// guarded (a failure prints one line and leaves the key empty or out); any other error is thrown
// with the keys written so far left in the record.
Record& enrich_summary_with_health_metrics(const AppContext& ctx, Record& summary);
// The same with the configuration the caller has just read.
Record& enrich_summary_with_health_metrics(const AppContext& ctx, Record& summary, const Record& cfg);

// The care rows, in table order: sleep summary and reports, health events, growth, vaccines and
// stories. Every row needs family authorisation and takes at most kCareBodyLimit bytes of body.
inline constexpr size_t kCareBodyLimit = 16 * 1024;
void register_care_routes(RouteTable& routes, const std::shared_ptr<AppContext>& ctx);

}  // namespace somnara
