// Raising an event: snapshot, log entry, the per-type gate, the alert sound, first-aid guidance.
#include "alarmdesk/alarm_desk.hpp"

#include "common/ascii.hpp"
#include "common/json_file.hpp"
#include "common/setting_ranges.hpp"
#include "common/utf8.hpp"
#include "desk_internal.hpp"

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <map>

namespace somnara {

namespace fs = std::filesystem;
using desk::log;

namespace {

const std::map<std::string, std::string>& alert_headers() {
  static const std::map<std::string, std::string> h = {
      {"cry", "🚨 <b>[CẢNH BÁO BÉ KHÓC]</b>"},
      {"cough", "💨 <b>[CẢNH BÁO: BÉ HO]</b>"},
      {"choke", "🥛 <b>[CẢNH BÁO KHẨN: NGUY CƠ SẶC SỮA / ỌC TRỚ]</b>"},
      {"spit_up", "🍼 <b>[GHI NHẬN: BÉ TRỚ SỮA / NÔN TRỚ]</b>"},
      {"apnea", "🆘 <b>[CẢNH BÁO KHẨN CẤP: NGUY CƠ NGƯNG THỞ]</b>"},
      {"motion", "⚠️ <b>[BÉ CỬ ĐỘNG / THỨC GIẤC]</b>"},
      {"prone", "⛔ <b>[NGUY HIỂM: BÉ NẰM SẤP / ÚP MẶT]</b>"},
      {"covered_face", "🚨 <b>[NGUY CƠ NGẠT: MẶT BÉ BỊ CHE KHUẤT]</b>"},
      {"danger_zone", "⛔ <b>[CẢNH BÁO: BÉ LĂN SÁT MÉP GIƯỜNG]</b>"},
  };
  return h;
}
const char* const kGenericHeader = "🔔 <b>[THÔNG BÁO]</b>";

std::string without_bold(std::string s) {
  for (const std::string tag : {"<b>", "</b>"})
    for (size_t p; (p = s.find(tag)) != std::string::npos;) s.erase(p, tag.size());
  return s;
}

}  // namespace

bool AlarmDesk::trigger_event(const std::string& event_type, const std::string& message, const cv::Mat& frame,
                              const Record& extra_info, Alerting alerting, WithoutPicture without_picture) {
  const double now = clock_->now();
  const std::string date_folder = format_local(now, "%Y-%m-%d");
  const std::string ts_str = format_local(now, "%Y%m%d_%H%M%S");
  const std::string shown_time = display_time(now);

  // A folder that cannot be made (a full disk at midnight) costs the picture, never the event.
  std::error_code dir_ec;
  fs::create_directories(snapshots_dir_ / date_folder, dir_ec);
  const std::string snapshot_rel = date_folder + "/" + ts_str + "_" + event_type + ".jpg";
  const fs::path snapshot_path = snapshots_dir_ / snapshot_rel;

  // Only an image this call wrote may be linked or sent: an older file of the same second, or a
  // failed write, must not stand in for it.
  bool wrote_snapshot = false;
  if (!frame.empty()) {
    try {
      wrote_snapshot = cv::imwrite(snapshot_path.string(), frame);
    } catch (const cv::Exception& e) {
      log(std::string("Lỗi lưu ảnh sự kiện: ") + e.what());
    }
    if (!wrote_snapshot) log("⚠️ Không lưu được ảnh sự kiện " + snapshot_rel);
  }

  auto h = alert_headers().find(event_type);
  const std::string title = h == alert_headers().end() ? kGenericHeader : h->second;
  std::string caption = title + "\n\n";
  caption += "⏰ <b>Thời gian:</b> " + shown_time + "\n";
  caption += "📝 <b>Chi tiết:</b> " + html_escape(message) + "\n";
  const bool has_extra = extra_info.is_object() && !extra_info.empty();
  if (has_extra) {
    for (auto it = extra_info.begin(); it != extra_info.end(); ++it)
      caption += "• " + html_escape(it.key()) + ": " + html_escape(desk::text_of(it.value())) + "\n";
  }
  caption += get_first_aid_guidance(event_type);
  caption += compact_view_link();

  Record record{
      {"id", 0},
      {"type", event_type},
      {"title", without_bold(title)},
      {"message", message},
      {"timestamp", shown_time},
      {"epoch", clock_->now()},
      {"snapshot_url", wrote_snapshot ? Record("/api/snapshots/" + snapshot_rel) : Record(nullptr)},
      {"extra", has_extra ? extra_info : Record::object()},
  };
  insert_event(std::move(record));

  bool open = alerting == Alerting::alert;  // admit_repeat already stamped it
  if (alerting == Alerting::by_cooldown && event_type != "whimper") {
    // Check and stamp together, so that of two events of one type raised at once only one alerts.
    std::lock_guard<std::mutex> l(gate_m_);
    const double mono = clock_->monotonic();
    open = can_alert_locked(event_type, mono);
    if (open) stamp_alert_locked(event_type, mono);
  }
  if (open) {
    play_alert_sound(event_type);
    // The line says whether the alert went to Telegram's queue; each chat's outcome follows in a
    // line of its own once the Bot API has answered.
    const char* not_sent = nullptr;
    std::error_code ec;
    if (!should_notify_telegram(event_type)) {
      not_sent = "Telegram is off for it";
    } else if (wrote_snapshot && fs::exists(snapshot_path, ec)) {
      if (!send_telegram_alert(snapshot_path.string(), caption, event_type)) not_sent = "Telegram is not set up";
    } else if (!frame.empty() || without_picture == WithoutPicture::as_text) {
      // No picture to send: one that could not be stored (a full or failing disk), or none at all
      // (no camera, or none yet). The alarm still goes out, as text that says why.
      const char* why = !frame.empty()
                            ? "\n⚠️ Không lưu được ảnh của sự kiện này trên máy."
                            : "\n📷 Không có ảnh từ camera cho cảnh báo này (camera chưa có hình hoặc mất kết nối).";
      if (!send_telegram_alert("", caption + why, event_type)) not_sent = "Telegram is not set up";
    } else {
      not_sent = "a notice without a picture";
    }
    if (not_sent)
      log("Event triggered, not sent to Telegram (" + std::string(not_sent) + "): [" + ascii_upper(event_type) + "] " +
          message);
    else
      log("Event triggered & alerted: [" + ascii_upper(event_type) + "] " + message);
  } else {
    log("Event logged: [" + ascii_upper(event_type) + "] (Telegram/Sound cooldown active) " + message);
  }
  return true;
}

bool AlarmDesk::can_alert(const std::string& event_type) const {
  std::lock_guard<std::mutex> l(gate_m_);
  return can_alert_locked(event_type, clock_->monotonic());
}

std::optional<AlarmDesk::Alerting> AlarmDesk::admit_repeat(const std::string& event_type) {
  const std::optional<double> cooldown = alert_cooldown(event_type);
  if (!cooldown) return Alerting::quiet;
  std::lock_guard<std::mutex> l(gate_m_);
  const double mono = clock_->monotonic();
  auto it = last_admitted_mono_.find(event_type);
  if (it != last_admitted_mono_.end() && mono - it->second < *cooldown) return std::nullopt;
  last_admitted_mono_[event_type] = mono;
  if (!can_alert_locked(event_type, mono)) return Alerting::quiet;
  stamp_alert_locked(event_type, mono);
  return Alerting::alert;
}

std::optional<double> AlarmDesk::alert_cooldown(const std::string& event_type) const {
  if (event_type == "whimper") return std::nullopt;
  const double base = setting_number(*cfg(), "alert_cooldown_seconds");
  if (event_type == "motion") return std::max(base, 180.0);
  if (event_type == "covered_face" || event_type == "prone" || event_type == "apnea" || event_type == "danger_zone")
    return 30.0;
  return base;
}

bool AlarmDesk::can_alert_locked(const std::string& event_type, double mono) const {
  const std::optional<double> cooldown = alert_cooldown(event_type);
  if (!cooldown) return false;
  auto it = last_alert_mono_.find(event_type);
  return it == last_alert_mono_.end() || mono - it->second >= *cooldown;
}

void AlarmDesk::stamp_alert_locked(const std::string& event_type, double mono) {
  last_alert_mono_[event_type] = mono;
  last_alert_time_[event_type] = clock_->now();
}

double AlarmDesk::last_alert_time(const std::string& event_type) const {
  std::lock_guard<std::mutex> l(gate_m_);
  auto it = last_alert_time_.find(event_type);
  return it == last_alert_time_.end() ? 0.0 : it->second;
}

bool AlarmDesk::should_notify_telegram(const std::string& event_type) const {
  ConfigPtr c = cfg();
  if (!desk::telegram_switch_of(*c)) return false;
  if (event_type == "motion") return desk::setting_on(*c, "telegram_notify_motion", false);
  return true;
}

void AlarmDesk::play_alert_sound(const std::string& event_type) {
  if (!desk::setting_on(*cfg(), "sound_alert_on_mac", true)) return;
  AlertSound sound = alert_sound_for(event_type);
  if (sound == AlertSound::none) return;
  auto player = player_;
  spawn([player, sound] {
    try {
      player->play(sound);
    } catch (...) {
      // a sound that cannot be played is not worth a word: the alert itself stands
    }
  });
}

// ---------------------------------------------------------------------------------------------
// first aid

Record AlarmDesk::load_first_aid_protocols() const {
  fs::path path = home_ / "medical_knowledge" / "infant_first_aid_protocols.json";
  JsonRead r = read_json_file(path);
  if (r.status == ReadStatus::missing) return Record::object();
  if (!r.ok()) {
    log("Lỗi tải tài liệu sơ cứu y khoa: " + r.error);
    return Record::object();
  }
  if (r.value.is_object()) return r.value;
  if (r.value.is_null()) return Record::object();
  log("Lỗi tải tài liệu sơ cứu y khoa: the top level is not a JSON object");
  return Record::object();
}

std::string AlarmDesk::get_first_aid_guidance(const std::string& event_type, const std::string& lang) const {
  static const std::map<std::string, std::string> protocol_for = {
      {"cough", "choking_aspiration"},  {"choke", "choking_aspiration"},         {"prone", "suffocation_prone"},
      {"covered_face", "suffocation_prone"}, {"apnea", "respiratory_distress"},
  };
  const Record& protocols = get_value(first_aid_data_, "protocols");
  if (!protocols.is_object()) return {};
  auto key = protocol_for.find(event_type);
  if (key == protocol_for.end()) return {};
  const Record& entry = get_value(protocols, key->second);
  if (!entry.is_object() || entry.empty()) return {};

  std::string chosen;
  if (!lang.empty()) {
    chosen = utf8_strip(utf8_lower(lang));
  } else {
    ConfigPtr c = cfg();
    const Record& v = c->contains("language") ? c->at("language") : Record("vi");
    if (v.is_boolean()) chosen = v.get<bool>() ? "en" : "vi";
    else if (v.is_string()) chosen = utf8_strip(utf8_lower(v.get<std::string>()));
    else chosen = "vi";
  }
  if (chosen != "vi" && chosen != "en") chosen = "vi";

  const Record* rec = &entry;
  if (entry.contains(chosen)) rec = &entry.at(chosen);
  else if (entry.contains("vi")) rec = &entry.at("vi");
  if (!rec->is_object()) return {};

  const Record& title_v = get_value(*rec, "title");
  std::string heading = title_v.is_null() ? (chosen == "en" ? "FIRST AID GUIDANCE" : "HƯỚNG DẪN SƠ CỨU")
                                          : desk::text_of(title_v);
  std::string out = "\n\n🏥 <b>" + html_escape(heading) + "</b>\n";
  const Record& steps = get_value(*rec, "steps");
  if (steps.is_array())
    for (size_t i = 0; i < steps.size() && i < 2; ++i) out += "• " + html_escape(desk::text_of(steps[i])) + "\n";
  const Record& donts = get_value(*rec, "do_not");
  if (donts.is_array() && !donts.empty()) out += "⛔ <i>" + html_escape(desk::text_of(donts[0])) + "</i>\n";
  return out;
}

}  // namespace somnara
