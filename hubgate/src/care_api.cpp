// The care pages: sleep summary and reports, health events, growth, vaccines and stories.
#include "hubgate/care_api.hpp"
#include "replies.hpp"

#include "answer_wait.hpp"
#include "care_values.hpp"

#include "alarmdesk/alarm_desk.hpp"
#include "common/guard.hpp"
#include "common/pynum.hpp"
#include "common/setting_ranges.hpp"
#include "common/utf8.hpp"
#include "cribeye/vision_tracker.hpp"
#include "cryear/audio_cry_detector.hpp"
#include "napbook/nap_book.hpp"
#include "pedscore/pedscore.hpp"
#include "secondlook/gemini_hybrid_verifier.hpp"
#include "secondlook/reports.hpp"
#include "shotcard/shot_card.hpp"
#include "sizechart/age.hpp"
#include "sizechart/size_chart.hpp"
#include "talebook/talebook.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>

namespace somnara {

// ---------------------------------------------------------------------------------------------
// Settings and values

namespace care_detail {

std::string text_or(const Record& v, const std::string& def) { return truthy(v) ? py_text(v) : def; }

std::string text_setting(const Record& cfg, const char* key, const char* def) {
  const Record& v = get_value(cfg, key);
  return v.is_string() ? v.get<std::string>() : std::string(def);
}

std::string name_text(const Record& cfg, const char* def) {
  const std::string name = text_setting(cfg, "baby_name", def);
  return name.empty() ? std::string(def) : name;
}

std::optional<int64_t> baby_age_months(const Record& cfg) {
  if (!cfg.is_object() || !cfg.contains("baby_age_months"))
    return static_cast<int64_t>(setting_number(Record::object(), "baby_age_months"));
  return setting_whole_number(cfg, "baby_age_months");
}

SummaryRequest summary_request(const AppContext& ctx, std::optional<int64_t> age_months) {
  const Record vis = ctx.vision_tracker ? ctx.vision_tracker->get_status() : Record::object();
  const Record aud = ctx.cryear ? ctx.cryear->get_status() : Record::object();
  SummaryRequest r{.adult_holding = truthy(get_value(vis, "adult_holding")),
                   .is_crying = truthy(get_value(aud, "is_crying")),
                   .heard = microphone_hears(ctx, aud)};
  if (age_months) r.age_months = *age_months;
  return r;
}

bool microphone_hears(const AppContext& ctx, const Record& audio_status) {
  return ctx.cryear && ctx.cryear->is_running() && audio_status.is_object() && audio_status.contains("mic_error") &&
         audio_status["mic_error"].is_null() && get_value(audio_status, "classifier_error").is_null();
}

double real_value(const Record& v, const char* what) {
  if (v.is_number()) return v.get<double>();
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  throw std::invalid_argument(std::string(what) + " không phải là số");
}

bool gemini_ready(const AppContext& ctx) { return ctx.secondlook && ctx.secondlook->is_ready(); }

std::string birth_date_setting(const Record& cfg) {
  const Record& v = get_value(cfg, "baby_birth_date");
  // A hand-edited value that is not text (a number, a list, true) is no date the parents entered:
  // like a text that does not read as one, it leaves the birth date not known (the start log names it).
  return v.is_string() ? v.get<std::string>() : std::string();
}

bool day_was_watched(const Record& summary) {
  // A history row of an older version has no key for it at all: those days were always scored.
  return !(summary.is_object() && summary.contains("sleep_score") && summary["sleep_score"].is_null());
}

bool something_to_report(const Record& enriched) {
  const Record& yesterday = get_value(enriched, "yesterday_sleep");
  return day_was_watched(enriched) || !get_value(enriched, "avg_bpm").is_null() ||
         (yesterday.is_object() && day_was_watched(yesterday));
}

}  // namespace care_detail

namespace {

using namespace care_detail;

const char* const kCountKeys[] = {"whimper_count", "crying_count", "cough_count", "choke_risk_count", "apnea_count"};

const char kNothingToReport[] =
    "Chưa có gì để báo cáo: camera chưa ghi nhận được giấc ngủ hay nhịp thở nào của bé.";

// The age the pages show, or none while the birth date is not known.
std::optional<AgeInfo> known_age(const AppContext& ctx, const std::string& b_date) {
  if (!known_birth_date(b_date, today(*ctx.clock))) return std::nullopt;
  return calculate_exact_age(b_date, *ctx.clock);
}

// The name as stored (the default when absent or not text): what the pages show under "baby_name".
Record name_value(const Record& cfg, const char* def) {
  const Record& v = get_value(cfg, "baby_name");
  return v.is_string() ? v : Record(def);
}

int64_t count_of(const Record& counts, const char* key) {
  if (!counts.is_object() || !counts.contains(key)) return 0;
  return py_int_value(counts.at(key));
}

// The `daily_totals` of a delta summary, or {} when it has none.
Record totals_of(const Record& delta) {
  if (!truthy(delta)) return Record::object();
  const Record& t = get_value(delta, "daily_totals");
  return t.is_null() ? Record::object() : t;
}

Record larger_counts(const Record& a, const Record& b) {
  Record out = Record::object();
  for (const char* k : kCountKeys) out[k] = std::max(count_of(a, k), count_of(b, k));
  return out;
}

NapBook& napbook_of(const AppContext& ctx) {
  if (!ctx.napbook) throw std::runtime_error("Chưa khởi tạo NapBook");
  return *ctx.napbook;
}

template <class T>
T& tracker_of(const std::shared_ptr<T>& p, const char* name) {
  if (!p) throw std::runtime_error(std::string("Chưa khởi tạo ") + name);
  return *p;
}

// What a story's prompt says of an age the parents have not given.
const char kAgeUnknown[] = "chưa rõ tuổi";

const char kTelegramRefused[] = "Không gửi được qua Telegram. Vui lòng kiểm tra lại Bot Token và Chat ID trong Cài đặt.";

}  // namespace

// ---------------------------------------------------------------------------------------------
// Enrichment

Record& enrich_summary_with_health_metrics(const AppContext& ctx, Record& summary) {
  return enrich_summary_with_health_metrics(ctx, summary, ctx.load_config().config);
}

Record& enrich_summary_with_health_metrics(const AppContext& ctx, Record& summary, const Record& cfg) {
  if (!summary.is_object()) throw std::invalid_argument("Bản tóm tắt giấc ngủ phải là một bản ghi");

  const std::string b_date = birth_date_setting(cfg);
  const std::string gender = text_setting(cfg, "baby_gender", care_defaults::kGender);
  const std::optional<AgeInfo> age = known_age(ctx, b_date);
  const std::string name = name_text(cfg, care_defaults::kBabyName);

  summary["baby_name"] = name_value(cfg, care_defaults::kBabyName);
  summary["age_display"] = age ? Record(age->age_display) : Record();
  summary["age_stage"] = age ? Record(age->age_stage) : Record();

  // Growth: the newest measurement, with its WHO bands once the baby's age is known.
  const Record growth = tracker_of(ctx.sizechart, "SizeChart").evaluate_growth(b_date, gender);
  const Record& latest = get_value(growth, "latest_record");
  if (truthy(get_value(growth, "has_data")) && truthy(latest)) {
    Record g{{"weight_kg", get_value(latest, "weight_kg")}, {"height_cm", get_value(latest, "height_cm")}};
    if (age) {
      g["weight_status"] = get_value(growth, "weight_status");
      g["length_status"] = get_value(growth, "length_status");
    }
    g["growth_velocity"] = get_value(growth, "growth_velocity");
    summary["growth_data"] = std::move(g);
  }

  // Today's counts: the alert desk's log and the delta log may each have missed events the other
  // saw (a restart, a trim), so the larger count wins.
  const Record daily_counts = ctx.alarmdesk ? ctx.alarmdesk->get_daily_event_counts() : Record::object();
  Record delta = Record::object();
  if (ctx.napbook) {
    delta = ctx.napbook->get_health_cluster_summary();
    summary["delta_summary"] = delta;
  }
  const Record today = larger_counts(daily_counts, totals_of(delta));
  for (const char* k : kCountKeys) summary[k] = today[k];

  // Breathing: the tracker's rate for reports (the median of the rates it measured lately, so one
  // restless moment does not stand for the whole night). Nothing else stands in for it, not an
  // earlier day's row nor a typical value: without a recent measurement the rate is null and is
  // judged as not measured.
  const std::optional<double> bpm =
      ctx.vision_tracker ? ctx.vision_tracker->get_sleep_breathing_bpm() : std::optional<double>();
  summary["avg_bpm"] = bpm ? Record(py_round(*bpm, 1)) : Record(nullptr);

  // Clinical verdicts of the day; a failure leaves them empty and the page still loads.
  try {
    Record args{{"whimper_count", summary["whimper_count"]},
                {"cough_count", summary["cough_count"]},
                {"choke_count", summary["choke_risk_count"]},
                {"avg_bpm", summary["avg_bpm"]}};
    if (age) args["age_days"] = age->total_days;
    const DailyHealthInput in = daily_health_input(args);
    summary["clinical_benchmarks"] = evaluate_full_daily_health(in);
  } catch (const std::exception& e) {
    log_line("HubGate", std::string("Lỗi tính clinical_benchmarks: ") + e.what());
    summary["clinical_benchmarks"] = Record::object();
  }

  // Yesterday: the newest archived day with its own counts.
  const Record hist = get_value(summary, "daily_history");
  if (hist.is_array() && !hist.empty()) {
    const Record row = hist[0];
    summary["yesterday_sleep"] = row;
    const Record& d = get_value(row, "date");
    const std::string y_date = d.is_string() ? d.get<std::string>() : std::string();
    const Record y_counts =
        !y_date.empty() && ctx.alarmdesk ? ctx.alarmdesk->get_daily_event_counts(y_date) : Record::object();
    Record y_delta = Record::object();
    if (!y_date.empty() && ctx.napbook) {
      y_delta = ctx.napbook->get_health_cluster_summary(y_date);
      summary["delta_summary_yesterday"] = y_delta;
    }
    summary["yesterday_counts"] = larger_counts(y_counts, totals_of(y_delta));
  }

  if (ctx.shotcard) {
    std::string v_alert = ctx.shotcard->format_telegram_alert(b_date, name);
    if (!v_alert.empty()) summary["vaccine_alert_text"] = std::move(v_alert);
  }

  // The story of the day may need a Gemini request; a failure only leaves it out.
  if (ctx.talebook) {
    try {
      Record story = ctx.talebook->get_today_story(ctx.secondlook.get(), name, age ? age->age_display : kAgeUnknown);
      if (truthy(story)) summary["daily_story"] = std::move(story);
    } catch (const std::exception& e) {
      log_line("HubGate", std::string("Lỗi lấy câu chuyện ngày: ") + e.what());
    }
  }
  return summary;
}

// ---------------------------------------------------------------------------------------------
// Routes

namespace {

using namespace care_detail;

// What Telegram made of a text handed to the desk: the desk tells it on its own thread.
using TextWait = AnswerWait<TextDelivery>;

// How many pin presses may wait for Telegram's answer at once, each holding one of the server's
// request workers. Every press queues its text at once; past these few a press is answered
// "queued" straight away, so that presses by the dozen, a group chat's slow pace or a Bot API that
// never answers leave the workers to the pages and the status the family is watching.
constexpr size_t kPinWaitsAtOnce = 4;

// When a pin route stops waiting for Telegram: after the configured wait, and never later than the
// desk's own request for the text waits for its answer (so a late answer is "queued", not refused).
std::chrono::steady_clock::time_point answer_deadline(const AppContext& ctx) {
  double wait = std::max(0.0, ctx.telegram_answer_wait_s);
  if (ctx.alarmdesk) wait = std::min(wait, ctx.alarmdesk->text_answer_timeout_s());
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(wait));
}

Record delivery_record(const TextDelivery& d) {
  return Record{{"chats", d.chats}, {"delivered", d.delivered}, {"pinned", d.pinned}};
}

// A pin route's answer from what Telegram did with its text: pinned only when the Bot API accepted
// the message and the pin; refused when no chat took the message; queued while Telegram has not
// answered within the wait. `what` names the text; `pinned_text` is the answer when every chat
// pinned it.
WebResponse pin_reply(const std::optional<TextDelivery>& d, const std::string& what, const std::string& pinned_text) {
  if (!d)
    return WebResponse::json(Record{{"success", true},
                                    {"status", "queued"},
                                    {"message", "Đã xếp hàng gửi " + what + " lên Telegram; Telegram chưa xác nhận."}});
  if (d->delivered == 0) {
    Record refused = error_reply(kTelegramRefused);
    refused["telegram"] = delivery_record(*d);
    return WebResponse::json(refused);
  }
  std::string message = pinned_text;
  if (d->pinned < d->chats)
    message = "Đã gửi " + what + " lên Telegram (" + std::to_string(d->delivered) + "/" + std::to_string(d->chats) +
              " cuộc trò chuyện) nhưng " +
              (d->pinned == 0 ? std::string("không ghim được.") : "chỉ ghim được ở " + std::to_string(d->pinned) + ".");
  return WebResponse::json(
      Record{{"success", true}, {"status", "sent"}, {"message", message}, {"telegram", delivery_record(*d)}});
}

// Sends the story pinned under a report a moment after it, so it arrives second in the chat. The
// story log records whether Telegram pinned it; `told`, when given, hears what became of it.
void pin_story_later(const AppContext& ctx, Record story, std::string name, std::shared_ptr<TextWait> told = nullptr) {
  auto desk = ctx.alarmdesk;
  auto tales = ctx.talebook;
  BackgroundJobs* jobs = ctx.jobs.get();
  const double delay = ctx.story_pin_delay_s;
  const bool started = jobs->start(
      [desk, tales, jobs, story = std::move(story), name = std::move(name), delay, told] {
        if (!jobs->wait(delay)) return;
        const std::string text = tales->format_telegram_story(story, name);
        auto done = [tales, story, told](const TextDelivery& d) {
          tales->log_story_history(story, "Manual Sleep Pin API", d.pinned > 0);
          if (told) told->tell(d);
        };
        const bool queued = desk->send_telegram_text(text, true, true, false, done);
        if (queued) return;
        tales->log_story_history(story, "Manual Sleep Pin API", false);
        if (told) told->tell(TextDelivery{});
      },
      "Lỗi ghim câu chuyện lên Telegram: ");
  if (!started && told) told->tell(TextDelivery{});
}

// The Gemini growth consultation of a new measurement; only the newest waiting one runs next.
void consult_growth_later(const AppContext& ctx, Record record, Record evaluation, std::string name,
                          std::string gender) {
  auto gemini = ctx.secondlook;
  auto chart = ctx.sizechart;
  ctx.jobs->start_latest(
      [gemini, chart, record = std::move(record), evaluation = std::move(evaluation), name = std::move(name),
       gender = std::move(gender)] {
        try {
          const Record& h = get_value(evaluation, "history");
          const Record history = h.is_array() ? h : Record::array();
          // The measurement just before this one in date order. One older than every other has
          // none (the next one is later, not "previous").
          std::optional<Record> prev;
          bool found = false;
          for (size_t i = 0; i < history.size(); ++i) {
            if (get_value(history[i], "date") == get_value(record, "date")) {
              if (i > 0) prev = history[i - 1];
              found = true;
              break;
            }
          }
          if (!found && history.size() > 1) prev = history[history.size() - 2];
          const Record& age_info = get_value(evaluation, "age_info");
          const Record& shown_age = get_value(age_info, "age_display");
          const Record& who = get_value(evaluation, "who_standards");
          GrowthConsultArgs args{
              .baby_name = name,
              .age_display = shown_age.is_null() ? std::string("1.5 tháng tuổi") : value_text(shown_age),
              .gender = gender == "boy" ? "Bé Trai" : "Bé Gái",
              .current_rec = record,
              .prev_rec = prev ? &*prev : nullptr,
              .who_standard = who.is_null() ? nullptr : &who,
          };
          const Record res = gemini->consult_growth_progress(args);
          if (truthy(res) && get_value(res, "success") == true) chart->save_ai_analysis(get_value(res, "analysis"));
        } catch (const std::exception& e) {
          log_line("Growth", std::string("Lỗi ngầm Gemini đánh giá tăng trưởng WHO: ") + e.what());
        }
      },
      "Lỗi ngầm Gemini đánh giá tăng trưởng WHO: ");
}

const char* event_label(const std::string& type) {
  static const std::pair<const char*, const char*> labels[] = {
      {"cough", "Bé ho"},         {"choke", "Bé sặc sữa / ngộp"}, {"spit_up", "Bé trớ sữa / ọc sữa"},
      {"feed", "Cữ bú sữa"},      {"burp", "Vỗ ợ hơi"},          {"diaper", "Thay tã / Vệ sinh"},
  };
  for (const auto& [t, label] : labels)
    if (type == t) return label;
  return "Sự kiện sức khỏe";
}

Route care_row(Methods m, std::string path, Handler h) {
  Route r{.methods = m, .paths = {std::move(path)}, .handler = std::move(h)};
  r.max_body_bytes = kCareBodyLimit;
  r.too_large_answer = error_reply("Nội dung quá lớn.");
  return r;
}

}  // namespace

void register_care_routes(RouteTable& routes, const std::shared_ptr<AppContext>& ctx) {
  // ---- sleep summary and reports ----
  routes.add(care_row(Methods::get, "/api/sleep_summary", [ctx](WebRequest&) {
    const Record cfg = ctx->load_config().config;
    Record summary = napbook_of(*ctx).get_summary(summary_request(*ctx, baby_age_months(cfg)));
    return WebResponse::json(enrich_summary_with_health_metrics(*ctx, summary, cfg));
  }));

  routes.add(care_row(Methods::post, "/api/sleep/analyze-ai", [ctx](WebRequest&) {
    NapBook& book = napbook_of(*ctx);
    const SummaryRequest sr = summary_request(*ctx, std::nullopt);
    Record summary = book.get_summary(sr);
    enrich_summary_with_health_metrics(*ctx, summary);
    // A report about nobody is not asked for: nothing measured, nothing to report, no Gemini call.
    if (!something_to_report(summary)) return WebResponse::json(error_reply(kNothingToReport));
    if (!gemini_ready(*ctx)) return WebResponse::json(error_reply("Chưa cấu hình hoặc chưa sẵn sàng Gemini API Key"));
    const Record res = ctx->secondlook->generate_daily_sleep_report(summary);
    const Record& report = get_value(res, "report");
    if (!(truthy(get_value(res, "success")) && truthy(report)))
      return WebResponse::json(error_reply(text_or(get_value(res, "error"), "Không thể tạo báo cáo AI")));
    // Success, and the Telegram copy, only for a report that is on disk: with a full or read-only
    // home it is refused and the previous report stays the one shown.
    if (const auto err = book.save_daily_ai_report(report))
      return WebResponse::json(error_reply("Không lưu được báo cáo AI: " + *err), 500);
    const std::string text = text_or(get_value(report, "telegram_text"), "");
    if (!text.empty() && ctx->alarmdesk) ctx->alarmdesk->send_telegram_text(text, true, true);
    return WebResponse::json(Record{{"success", true}, {"report", report}, {"summary", book.get_summary(sr)}});
  }));

  auto pin_waits = std::make_shared<Places>(kPinWaitsAtOnce);

  routes.add(care_row(Methods::post, "/api/sleep/pin-telegram", [ctx, pin_waits](WebRequest&) {
    if (!ctx->alarmdesk) return WebResponse::json(error_reply("Chưa khởi tạo Alarm Desk"));
    NapBook& book = napbook_of(*ctx);
    Record report = book.daily_ai_report();
    std::string text = truthy(report) ? text_or(get_value(report, "telegram_text"), "") : std::string();
    const Record cfg = ctx->load_config().config;
    const std::string name = name_text(cfg, care_defaults::kPinBabyName);
    bool made = false;
    if (text.empty()) {
      Record summary = book.get_summary(summary_request(*ctx, std::nullopt));
      enrich_summary_with_health_metrics(*ctx, summary, cfg);
      if (!something_to_report(summary)) return WebResponse::json(error_reply(kNothingToReport));
      if (!gemini_ready(*ctx))
        return WebResponse::json(error_reply("Chưa có báo cáo và chưa cấu hình Gemini API Key"));
      const Record res = ctx->secondlook->generate_daily_sleep_report(summary);
      if (!(truthy(get_value(res, "success")) && truthy(get_value(res, "report"))))
        return WebResponse::json(error_reply(text_or(get_value(res, "error"), "Không thể tạo báo cáo")));
      report = res["report"];
      text = text_or(get_value(report, "telegram_text"), "");
      made = true;
    }
    if (made) {
      // Stored as not sent until Telegram accepts it, so a report that never leaves is made and
      // pinned again by the morning run after the next start.
      report["telegram_sent"] = false;
      book.save_daily_ai_report(report);
    }
    // Only a report made to go to the family's chats (here, now or on an earlier press, or by the
    // morning run: it carries "telegram_sent") is marked sent. One the analysis route stored is not
    // the morning report: marking it would keep the morning report from being made after a restart.
    const bool marks = made || (report.is_object() && report.contains("telegram_sent"));
    // The wait is measured from the moment the text is queued, before the story is looked up (which
    // may ask Gemini for seconds): measured after it, it outlasted the desk's own request, and a text
    // Telegram had not answered yet was called refused.
    const auto deadline = answer_deadline(*ctx);
    auto told = std::make_shared<TextWait>();
    auto napbook = ctx->napbook;
    const bool queued = ctx->alarmdesk->send_telegram_text(
        text, true, true, true, [napbook, report, told, marks](const TextDelivery& d) {
          if (marks && d.delivered > 0) napbook->mark_daily_ai_report_sent(report);
          told->tell(d);
        });
    Record story = truthy(report) ? get_value(report, "daily_story") : Record();
    if (!truthy(story) && ctx->talebook) story = ctx->talebook->get_today_story(ctx->secondlook.get(), name);
    std::shared_ptr<TextWait> story_told;
    if (truthy(story) && ctx->talebook) {
      story_told = std::make_shared<TextWait>();
      pin_story_later(*ctx, story, name, story_told);
    }
    if (!queued) return WebResponse::json(error_reply(kTelegramRefused));
    const auto place = pin_waits->take();
    if (!place) return pin_reply(std::nullopt, "Báo cáo Giấc ngủ", "");
    const std::optional<TextDelivery> sent = told->wait_until(deadline);
    std::string pinned_text = "Đã gửi và ghim Báo cáo Giấc ngủ lên Telegram!";
    if (sent && sent->pinned == sent->chats && story_told) {
      // The story follows the report by a moment: the answer speaks of it once Telegram has.
      const std::optional<TextDelivery> s = story_told->wait_until(deadline);
      if (!s)
        pinned_text += " Câu chuyện hôm nay đang chờ gửi.";
      else if (s->pinned == s->chats)
        pinned_text = "Đã gửi và ghim Báo cáo Giấc ngủ & Câu chuyện Hôm nay lên Telegram!";
      else if (s->delivered == 0)
        pinned_text += " Câu chuyện hôm nay không gửi được.";
      else
        pinned_text += " Câu chuyện hôm nay đã gửi nhưng chưa ghim được.";
    }
    return pin_reply(sent, "Báo cáo Giấc ngủ", pinned_text);
  }));

  routes.add(care_row(Methods::post, "/api/daily-story/pin-telegram", [ctx, pin_waits](WebRequest&) {
    if (!ctx->alarmdesk) return WebResponse::json(error_reply("Chưa khởi tạo Alarm Desk"));
    if (!ctx->talebook) return WebResponse::json(error_reply("Chưa khởi tạo TaleBook"));
    const std::string name = name_text(ctx->load_config().config, care_defaults::kPinBabyName);
    const Record story = ctx->talebook->get_today_story(ctx->secondlook.get(), name);
    if (!truthy(story)) return WebResponse::json(error_reply("Không tìm thấy câu chuyện hôm nay"));
    const std::string text = ctx->talebook->format_telegram_story(story, name);
    const auto deadline = answer_deadline(*ctx);  // from the moment the text is queued
    auto told = std::make_shared<TextWait>();
    auto tales = ctx->talebook;
    const bool queued =
        ctx->alarmdesk->send_telegram_text(text, true, true, false, [tales, story, told](const TextDelivery& d) {
          tales->log_story_history(story, "Direct Daily Story Pin API", d.pinned > 0);
          told->tell(d);
        });
    if (!queued) {
      ctx->talebook->log_story_history(story, "Direct Daily Story Pin API", false);
      return WebResponse::json(error_reply(kTelegramRefused));
    }
    const std::string title = text_or(get_value(story, "title"), "1 Ngày 1 Câu Chuyện");
    const std::string what = "câu chuyện '" + title + "'";
    const auto place = pin_waits->take();
    if (!place) return pin_reply(std::nullopt, what, "");
    return pin_reply(told->wait_until(deadline), what, "Đã ghim câu chuyện '" + title + "' lên Telegram!");
  }));

  // ---- health events ----
  {
    Route log_event = care_row(Methods::post, "/api/health/log-event", [ctx](WebRequest& req) {
      // An empty body logs a cough, the most common entry (a body of another shape never gets here).
      const Record body = req.json_object_body();
      const std::string type = utf8_lower(utf8_strip(value_text(get_value(body, "event_type"), "cough")));
      const std::string note = utf8_strip(value_text(get_value(body, "note")));
      const Record& extra_in = get_value(body, "extra");
      const Record extra = truthy(extra_in) ? extra_in : Record::object();
      const std::string label = event_label(type);
      const std::string message = note.empty() ? "Ba mẹ ghi nhận: " + label : note;
      Record event = nullptr;
      if (ctx->alarmdesk) {
        // Success only for a note that is on disk: a full or read-only home refuses it, and the
        // sleep record does not count a note the family was told was not kept.
        try {
          event = ctx->alarmdesk->log_manual_health_event(type, message, extra);
        } catch (const std::exception& e) {
          return WebResponse::json(error_reply(std::string("Không lưu được ghi nhận sức khỏe: ") + e.what()), 500);
        }
      }
      if (ctx->napbook) ctx->napbook->record_health_event(type, message, extra, "INFO");
      return WebResponse::json(
          Record{{"success", true}, {"message", "Đã ghi nhận thành công: " + label}, {"event", event}});
    });
    log_event.reads_json = true;
    routes.add(std::move(log_event));
  }

  {
    Route r = care_row(Methods::get, "/api/health/events", [ctx](WebRequest& req) {
      Record events = Record::array();
      if (ctx->alarmdesk) {
        const Record& t = req.arg("event_type");
        for (auto& e : ctx->alarmdesk->get_events(req.arg("limit").get<int64_t>(), t.is_string() ? t.get<std::string>() : ""))
          events.push_back(std::move(e));
      }
      return WebResponse::json(Record{{"success", true}, {"events", events}});
    });
    r.query = {{"limit", QueryKind::integer, 50}, {"event_type", QueryKind::text, nullptr}};
    routes.add(std::move(r));
  }

  // ---- growth ----
  routes.add(care_row(Methods::get, "/api/growth", [ctx](WebRequest&) {
    SizeChart& chart = tracker_of(ctx->sizechart, "SizeChart");
    const Record cfg = ctx->load_config().config;
    const std::string b_date = birth_date_setting(cfg);
    const std::string gender = text_setting(cfg, "baby_gender", care_defaults::kGender);
    Record evaluation = chart.evaluate_growth(b_date, gender);
    const std::optional<AgeInfo> age = known_age(*ctx, b_date);
    Record out{{"success", true}, {"baby_name", name_value(cfg, care_defaults::kBabyName)},
               {"baby_birth_date", b_date.empty() ? Record() : Record(b_date)}, {"baby_gender", gender}};
    // No age for a birth date that is not known: the page asks the parents for it instead.
    out["age_info"] = age ? age->to_json() : Record();
    out["growth_evaluation"] = std::move(evaluation);
    out["ai_analysis"] = chart.get_latest_ai_analysis();
    out["monthly_reminder"] = chart.should_trigger_monthly_reminder();
    return WebResponse::json(out);
  }));

  {
    Route r = care_row(Methods::post, "/api/growth", [ctx](WebRequest& req) {
      SizeChart& chart = tracker_of(ctx->sizechart, "SizeChart");
      const ValidatedRecord& body = req.record();
      Measurement m{.weight_kg = body.number_or("weight_kg", 0), .height_cm = body.number_or("height_cm", 0)};
      if (!body["head_circ_cm"].is_null()) m.head_circ_cm = body.number_or("head_circ_cm", 0);
      if (!body["date"].is_null()) m.date = body.string_or("date");
      m.note = body.string_or("note");  // a null note is kept as ""
      Record record = chart.add_record(m);
      const Record cfg = ctx->load_config().config;
      const std::string b_date = birth_date_setting(cfg);
      const std::string gender = text_setting(cfg, "baby_gender", care_defaults::kGender);
      const std::string name = name_text(cfg, care_defaults::kBabyName);
      Record analysis = chart.generate_instant_ai_summary(b_date, gender, name);
      Record evaluation = chart.evaluate_growth(b_date, gender);
      // The consultation compares with the WHO row of the baby's age: none without a birth date.
      if (gemini_ready(*ctx) && known_age(*ctx, b_date)) consult_growth_later(*ctx, record, evaluation, name, gender);
      Record out{{"success", true}, {"record", std::move(record)}, {"growth_evaluation", std::move(evaluation)},
                 {"ai_analysis", std::move(analysis)}};
      out["monthly_reminder"] = chart.should_trigger_monthly_reminder();
      return WebResponse::json(out);
    });
    r.record = &records::growth_record_payload();
    routes.add(std::move(r));
  }

  routes.add(care_row(Methods::del, "/api/growth/{date_str}", [ctx](WebRequest& req) {
    SizeChart& chart = tracker_of(ctx->sizechart, "SizeChart");
    const bool ok = chart.delete_record(req.path_param("date_str"));
    const Record cfg = ctx->load_config().config;
    const std::string b_date = birth_date_setting(cfg);
    const std::string gender = text_setting(cfg, "baby_gender", care_defaults::kGender);
    Record out{{"success", ok}, {"growth_evaluation", chart.evaluate_growth(b_date, gender)}};
    out["ai_analysis"] = chart.get_latest_ai_analysis();
    out["monthly_reminder"] = chart.should_trigger_monthly_reminder();
    return WebResponse::json(out);
  }));

  // ---- vaccines ----
  auto schedule_of = [ctx](ShotCard& book) {
    const Record cfg = ctx->load_config().config;
    return book.get_schedule(birth_date_setting(cfg));
  };

  routes.add(care_row(Methods::get, "/api/vaccines", [ctx](WebRequest&) {
    ShotCard& book = tracker_of(ctx->shotcard, "ShotCard");
    const Record cfg = ctx->load_config().config;
    Record schedule = book.get_schedule(birth_date_setting(cfg));
    schedule["baby_name"] = name_value(cfg, care_defaults::kPinBabyName);
    return WebResponse::json(schedule);
  }));

  {
    Route r = care_row(Methods::post, "/api/vaccines/update", [ctx, schedule_of](WebRequest& req) {
      ShotCard& book = tracker_of(ctx->shotcard, "ShotCard");
      const ValidatedRecord& body = req.record();
      const bool ok = book.update_record(body.string_or("vaccine_id"), body.bool_or("completed", false),
                                         body.string_or("injected_date"), body.string_or("note"));
      return WebResponse::json(Record{{"success", ok}, {"schedule", schedule_of(book)}});
    });
    r.record = &records::vaccine_update_request();
    routes.add(std::move(r));
  }

  {
    Route r = care_row(Methods::post, "/api/vaccines/add", [ctx, schedule_of](WebRequest& req) {
      ShotCard& book = tracker_of(ctx->shotcard, "ShotCard");
      const ValidatedRecord& body = req.record();
      Record item = book.add_custom_vaccine(NewVaccine{.milestone_id = body.string_or("milestone_id", "milestone_2m"),
                                                       .name = body.string_or("name"),
                                                       .disease = body.string_or("disease"),
                                                       .injected_date = body.string_or("injected_date"),
                                                       .note = body.string_or("note"),
                                                       .completed = body.bool_or("completed", false)});
      return WebResponse::json(Record{{"success", true}, {"item", std::move(item)}, {"schedule", schedule_of(book)}});
    });
    r.record = &records::vaccine_add_request();
    routes.add(std::move(r));
  }

  routes.add(care_row(Methods::del, "/api/vaccines/{vaccine_id}", [ctx, schedule_of](WebRequest& req) {
    ShotCard& book = tracker_of(ctx->shotcard, "ShotCard");
    const bool ok = book.delete_custom_vaccine(req.path_param("vaccine_id"));
    return WebResponse::json(Record{{"success", ok}, {"schedule", schedule_of(book)}});
  }));

  // ---- story of the day ----
  auto story_row = [ctx](bool refresh) {
    return [ctx, refresh](WebRequest&) {
      TaleBook& tales = tracker_of(ctx->talebook, "TaleBook");
      const Record cfg = ctx->load_config().config;
      const std::optional<AgeInfo> age = known_age(*ctx, birth_date_setting(cfg));
      // A refresh the family asked for answers success only once the new story is on disk; when it
      // cannot be saved the story of the day stays the one they already have.
      std::string save_error;
      Record story = tales.get_today_story(ctx->secondlook.get(), name_text(cfg, care_defaults::kBabyName),
                                           age ? age->age_display : kAgeUnknown, refresh,
                                           refresh ? &save_error : nullptr);
      if (!save_error.empty())
        return WebResponse::json(error_reply("Không lưu được câu chuyện mới: " + save_error), 500);
      return WebResponse::json(Record{{"success", true}, {"story", std::move(story)}});
    };
  };
  routes.add(care_row(Methods::get, "/api/daily-story", story_row(false)));
  routes.add(care_row(Methods::post, "/api/daily-story/refresh", story_row(true)));
}

}  // namespace somnara
