// The paediatric scheduler: sleep-day rollover, the morning report with the story pin, and
// health-cluster alerts.
#include "hubgate/care_scheduler.hpp"

#include "alarmdesk/alarm_desk.hpp"
#include "care_values.hpp"
#include "common/clock.hpp"
#include "common/guard.hpp"
#include "hubgate/care_api.hpp"
#include "napbook/nap_book.hpp"
#include "secondlook/gemini_hybrid_verifier.hpp"
#include "talebook/talebook.hpp"

#include <chrono>
#include <stdexcept>
#include <system_error>

namespace somnara {

using namespace care_detail;

namespace {

const char kTag[] = "HubGate";

int local_hour(double epoch) { return std::stoi(format_local(epoch, "%H")); }

}  // namespace

void PaediatricScheduler::night_fallback(Record& snap, const Record& history) {
  const Record& total = get_value(snap, "total_sleep_today_hours");
  const double hours = total.is_null() ? 0.0 : real_value(total, "total_sleep_today_hours");
  if (hours >= 2.0 || !history.is_array() || history.empty()) return;
  const Record& prev_day = history[0];
  // A day nobody watched has no figures to stand in for today's.
  if (!prev_day.is_object() || !day_was_watched(prev_day)) return;
  const struct {
    const char* key;
    const char* from;
    int def;
  } fields[] = {{"total_sleep_today_hours", "total_sleep_hours", 0},
                {"total_awake_today_hours", "total_awake_hours", 0},
                {"longest_nap_minutes", "longest_nap_minutes", 0},
                {"sleep_score", "sleep_score", 85}};
  for (const auto& f : fields) {
    if (prev_day.is_object() && prev_day.contains(f.from))
      snap[f.key] = prev_day.at(f.from);
    else if (!snap.contains(f.key))
      snap[f.key] = f.def;
  }
}

namespace {

// True when some count of `now` is above the one remembered (or nothing is remembered).
bool counts_grew(const Record& remembered, const Record& now) {
  if (!remembered.is_object()) return true;
  if (!now.is_object()) return false;
  for (auto it = now.begin(); it != now.end(); ++it) {
    if (!it.value().is_number()) continue;
    const Record& before = get_value(remembered, it.key());
    if (!before.is_number() || it.value().get<double>() > before.get<double>()) return true;
  }
  return false;
}

Record merged_max(const Record& remembered, const Record& now) {
  Record out = remembered.is_object() ? remembered : Record::object();
  if (!now.is_object()) return out;
  for (auto it = now.begin(); it != now.end(); ++it) {
    const Record& before = get_value(out, it.key());
    if (!before.is_number() || (it.value().is_number() && it.value().get<double>() > before.get<double>()))
      out[it.key()] = it.value();
  }
  return out;
}

}  // namespace

PaediatricScheduler::PaediatricScheduler(AppContext& ctx, double interval_s, double story_delay_s)
    : ctx_(ctx), interval_s_(interval_s), story_delay_s_(story_delay_s) {}

PaediatricScheduler::~PaediatricScheduler() { stop(); }

void PaediatricScheduler::start() {
  std::lock_guard<std::mutex> l(m_);
  if (thread_.joinable() || stopping_) return;
  thread_ = std::thread([this] { loop(); });
}

void PaediatricScheduler::stop() {
  {
    std::lock_guard<std::mutex> l(m_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  std::thread report;
  {
    std::lock_guard<std::mutex> l(m_);
    report.swap(report_thread_);
  }
  if (report.joinable()) report.join();
}

bool PaediatricScheduler::pause(double seconds) {
  std::unique_lock<std::mutex> l(m_);
  return !cv_.wait_for(l, std::chrono::duration<double>(seconds), [this] { return stopping_; });
}

bool PaediatricScheduler::wait_report_idle(double timeout_s) const {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  while (state_.generating.load()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void PaediatricScheduler::loop() {
  while (pause(interval_s_)) run_pass();
}

void PaediatricScheduler::run_pass() {
  try {
    const double now_t = ctx_.clock->now();
    NapBook* book = ctx_.napbook.get();
    if (book) book->check_cycle_rollover();

    if (local_hour(now_t) >= kMorningHour) {
      const std::string cur_cycle = book ? book->today_date() : std::string();
      const Record rep = book ? book->daily_ai_report() : Record();
      bool already_sent;
      if (rep.is_object() && get_value(rep, "date") == cur_cycle && get_value(rep, "telegram_sent") == true)
        already_sent = true;
      else
        already_sent = state_.last_auto_date() == cur_cycle;

      if (!already_sent && !state_.generating.load() && gemini_ready(ctx_)) {
        // From here on, whatever happens, no second morning report is started this sleep day.
        state_.set_last_auto_date(cur_cycle);
        const Record cfg = ctx_.load_config().config;
        const std::optional<int64_t> age_m = baby_age_months(cfg);
        if (!book) throw std::runtime_error("Chưa khởi tạo NapBook");
        Record snap = book->get_summary(summary_request(ctx_, age_m));
        night_fallback(snap, book->daily_history());
        log_line(kTag, "⏰ ĐÃ QUA 07:00 SÁNG (Hiện tại " + format_local(now_t, "%H:%M") +
                           "): Tự động tổng hợp giấc ngủ 24h theo chuẩn AAP & gửi ghim Telegram...");
        _trigger_morning_ai_sleep_report(std::move(snap));
      }
    }

    if (now_t - last_anomaly_check_time_ >= kClusterCheckEvery) {
      last_anomaly_check_time_ = now_t;
      check_clusters(now_t);
    }
  } catch (const std::exception& e) {
    log_line(kTag, std::string("Lỗi background pediatric scheduler: ") + e.what());
  }
}

void PaediatricScheduler::check_clusters(double) {
  if (!ctx_.napbook) return;
  const Record anomaly = ctx_.napbook->check_health_cluster_anomaly(kClusterWindowMinutes);
  if (!anomaly.is_object()) throw std::runtime_error("kết quả kiểm tra cụm không phải là bản ghi");
  const std::string severity = text_or(get_value(anomaly, "severity"), "");
  if (!(truthy(get_value(anomaly, "has_anomaly")) && (severity == "CRITICAL" || severity == "HIGH"))) {
    alerted_counts_ = nullptr;  // the episode is over; a new one is alerted afresh
    return;
  }
  const Record& counts = get_value(anomaly, "counts");
  // One episode raises one alert; it is raised again only when it gets worse.
  if (!counts_grew(alerted_counts_, counts)) return;
  alerted_counts_ = merged_max(alerted_counts_, counts);
  const std::string reason = text_or(get_value(anomaly, "reason"), "");
  log_line(kTag, "🚨 PHÁT HIỆN CỤM BẤT THƯỜNG: " + reason);
  if (ctx_.alarmdesk) {
    Record extra = counts.is_object() ? counts : Record::object();
    extra["source"] = "cluster_alert";  // not one more cough in the day's counts
    // The coughs it sums up went to the family one by one; the summary itself stays off Telegram.
    ctx_.alarmdesk->trigger_event("cough", reason, cv::Mat(), extra, AlarmDesk::Alerting::by_cooldown,
                                  AlarmDesk::WithoutPicture::stay_off);
  }
}

void PaediatricScheduler::_trigger_morning_ai_sleep_report(Record summary_snapshot) {
  if (state_.generating.load() || !gemini_ready(ctx_)) return;
  std::lock_guard<std::mutex> l(m_);
  if (stopping_) return;
  state_.generating.store(true);
  // The previous job cleared `generating` as its last step: it has ended or is about to.
  if (report_thread_.joinable()) report_thread_.join();
  try {
    report_thread_ = std::thread([this, snap = std::move(summary_snapshot)] {
      guarded(kTag, "Lỗi báo cáo sức khỏe buổi sáng: ", [&] { report_job(snap); });
      state_.generating.store(false);
    });
  } catch (const std::system_error& e) {
    // Left set, `generating` would hold back every later morning report until a restart.
    state_.generating.store(false);
    log_line(kTag, std::string("Không khởi động được luồng báo cáo buổi sáng: ") + e.what());
  }
}

void PaediatricScheduler::report_job(const Record& snapshot) {
  const Record cfg = ctx_.load_config().config;
  const std::string b_name = name_text(cfg, care_defaults::kPinBabyName);
  Record enriched = snapshot;  // the scheduler's record stays as it was
  enrich_summary_with_health_metrics(ctx_, enriched, cfg);
  // Nothing measured (no camera yet, say): no report about nobody, and no Gemini call for one.
  if (!something_to_report(enriched)) {
    log_line(kTag, "Bỏ qua báo cáo buổi sáng: chưa có số liệu giấc ngủ hay nhịp thở nào để báo cáo.");
    return;
  }
  const Record res = ctx_.secondlook->generate_daily_sleep_report(enriched);
  const Record& report = get_value(res, "report");
  if (!(truthy(get_value(res, "success")) && truthy(report))) return;

  Record rep = report;
  const std::string tele_text = text_or(get_value(rep, "telegram_text"), "");
  const Record story = get_value(enriched, "daily_story");
  AlarmDesk* desk = ctx_.alarmdesk.get();
  // Stored as not sent until Telegram accepts it (the Bot API's "ok": true): a report that never
  // leaves is made and pinned again after the next start.
  rep["telegram_sent"] = false;
  std::shared_ptr<NapBook> book = ctx_.napbook;
  if (!book) throw std::runtime_error("Chưa khởi tạo NapBook");
  book->save_daily_ai_report(rep);
  const Record& day = get_value(snapshot, "today_date");
  state_.set_last_auto_date(day.is_string() ? day.get<std::string>() : std::string());
  if (desk && !tele_text.empty()) {
    desk->send_telegram_text(tele_text, true, true, true, [book, rep](const TextDelivery& d) {
      if (d.delivered == 0) {
        log_line(kTag, "⚠️ Báo cáo Sức khỏe Buổi sáng không gửi được lên Telegram; sẽ gửi lại sau lần khởi động tới.");
        return;
      }
      book->mark_daily_ai_report_sent(rep);
      if (d.pinned == d.chats)
        log_line(kTag, "📌 Đã gửi và ghim Báo cáo Sức khỏe Buổi sáng lên Telegram!");
      else
        log_line(kTag, "📌 Đã gửi Báo cáo Sức khỏe Buổi sáng lên Telegram (" + std::to_string(d.delivered) + "/" +
                           std::to_string(d.chats) + " cuộc trò chuyện, ghim được ở " + std::to_string(d.pinned) + ")");
    });
  }

  if (!desk || !truthy(story) || !ctx_.talebook) return;
  if (!pause(story_delay_s_)) return;
  std::shared_ptr<TaleBook> tales = ctx_.talebook;
  const std::string story_tele = tales->format_telegram_story(story, b_name);
  const bool queued = desk->send_telegram_text(story_tele, true, true, false, [tales, story](const TextDelivery& d) {
    if (d.pinned > 0) log_line(kTag, "📌 Đã gửi và ghim Câu Chuyện Ý Nghĩa Hôm Nay lên Telegram!");
    tales->log_story_history(story, "Morning Pin 07:00", d.pinned > 0);
  });
  if (!queued) tales->log_story_history(story, "Morning Pin 07:00", false);
}

}  // namespace somnara
