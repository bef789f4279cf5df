// Alarms through an outage: a danger alarm, a cough or a cry that no chat could be sent because
// Telegram did not answer (the home's internet down, no name lookup, a time-out, a 5xx) is kept in
// its chat's queue and sent again, marked late, once Telegram answers; and the desk knows whether
// Telegram can be reached, for the system check and the dashboard.
#include "alarmdesk/alarm_desk.hpp"

#include "common/ascii.hpp"
#include "common/http_client.hpp"
#include "common/pynum.hpp"
#include "common/redact.hpp"
#include "desk_internal.hpp"

#include <algorithm>
#include <chrono>

namespace somnara {

using desk::log;

namespace {

std::chrono::steady_clock::duration seconds_of(double s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

std::string raised_time(double raised_at) { return format_local(raised_at, "%H:%M:%S"); }

}  // namespace

bool AlarmDesk::is_kept_through_outage(const std::string& event_type) {
  return is_danger_type(event_type) || event_type == "cough" || event_type == "cry";
}

std::string AlarmDesk::late_caption(const std::string& caption, double raised_at, double now) {
  std::string when = raised_time(raised_at);
  if (format_local(raised_at, "%Y-%m-%d") != format_local(now, "%Y-%m-%d"))
    when += " ngày " + format_local(raised_at, "%d/%m");
  // Under the title, so that the alarm is still read first and the family sees at once that it is
  // not from this moment.
  const std::string line = "⏳ <b>Gửi muộn</b> vì mất kết nối: cảnh báo lúc " + when;
  const size_t nl = caption.find('\n');
  if (nl == std::string::npos) return caption + "\n" + line;
  return caption.substr(0, nl) + "\n" + line + caption.substr(nl);
}

void AlarmDesk::hold_alarm(const TelegramTarget& r, HeldAlarm alarm) {
  std::vector<HeldAlarm> gave_way;
  size_t waiting = 0;
  const std::string type = alarm.event_type;
  {
    std::lock_guard<std::mutex> l(chat_m_);
    ChatQueue& q = chats_[r.chat_id];
    q.target = r;
    const bool first = q.held.empty() && !q.retry_queued;
    // In the order raised: a danger alarm may have been tried before an older cough.
    const auto at = std::upper_bound(q.held.begin(), q.held.end(), alarm.raised_at,
                                     [](double t, const HeldAlarm& h) { return t < h.raised_at; });
    q.held.insert(at, std::move(alarm));
    // Bounded: of one kind the newest few, and a few dozen in all; the oldest go first.
    auto of_kind = [&](const HeldAlarm& h) { return h.event_type == type; };
    if (static_cast<size_t>(std::count_if(q.held.begin(), q.held.end(), of_kind)) > retry_.per_kind) {
      auto oldest = std::find_if(q.held.begin(), q.held.end(), of_kind);
      gave_way.push_back(std::move(*oldest));
      q.held.erase(oldest);
    }
    while (q.held.size() > retry_.in_all) {
      gave_way.push_back(std::move(q.held.front()));
      q.held.pop_front();
    }
    if (first) {
      q.wait_s = q.wait_s > 0 ? std::min(q.wait_s * 2, retry_.longest_wait_s) : retry_.first_wait_s;
      q.retry_at = std::chrono::steady_clock::now() + seconds_of(q.wait_s);
      retry_cv_.notify_all();
    }
    waiting = q.held.size();
  }
  log("⏳ Chưa gửi được cảnh báo [" + ascii_upper(type) + "] tới " + r.name + " (" + r.chat_id +
      "): Telegram không trả lời, sẽ gửi lại khi kết nối được (" + std::to_string(waiting) + " cảnh báo đang chờ)");
  for (const HeldAlarm& h : gave_way)
    log("⚠️ Bỏ cảnh báo [" + ascii_upper(h.event_type) + "] lúc " + raised_time(h.raised_at) + " đang chờ gửi tới " +
        r.name + ": giữ các cảnh báo mới hơn");
}

void AlarmDesk::retry_loop() {
  std::unique_lock<std::mutex> l(chat_m_);
  while (!stopping_) {
    const auto now = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> next;
    std::vector<std::string> due;
    for (const auto& [chat_id, q] : chats_) {
      if (q.held.empty() || q.retry_queued) continue;
      if (q.retry_at <= now) due.push_back(chat_id);
      else next = next ? std::min(*next, q.retry_at) : q.retry_at;
    }
    Lanes dropped;
    for (const std::string& chat_id : due) {
      ChatQueue& q = chats_[chat_id];
      q.retry_queued = true;
      enqueue_locked(chat_id, [this, chat_id] { retry_held(chat_id); },
                     is_danger_type(q.held.front().event_type) ? kDanger : kAlert, dropped);
    }
    if (!due.empty()) {
      // Dropped jobs are destroyed without the lock (a text's outcome is told when its last goes).
      l.unlock();
      dropped = {};
      l.lock();
      continue;
    }
    if (next) retry_cv_.wait_until(l, *next);
    else retry_cv_.wait(l);
  }
}

void AlarmDesk::retry_held(const std::string& chat_id) {
  HeldAlarm h;
  TelegramTarget target;
  {
    std::lock_guard<std::mutex> l(chat_m_);
    auto it = chats_.find(chat_id);
    if (it == chats_.end()) return;
    if (it->second.held.empty()) {
      it->second.retry_queued = false;
      return;
    }
    h = it->second.held.front();
    target = it->second.target;
  }
  // Telegram switched off, or the chat taken off the list meanwhile: what waits for it goes.
  ConfigPtr c = cfg();
  const std::string token = desk::setting_text(*c, "telegram_bot_token");
  bool listed = false;
  for (const TelegramTarget& r : desk::recipients_of(*c))
    if (r.chat_id == chat_id) {
      listed = true;
      target = r;
    }
  if (!desk::telegram_switch_of(*c) || token.empty() || !listed) {
    size_t n = 0;
    {
      std::lock_guard<std::mutex> l(chat_m_);
      ChatQueue& q = chats_[chat_id];
      n = q.held.size();
      q.held.clear();
      q.retry_queued = false;
      q.wait_s = 0;
    }
    log("Bỏ " + std::to_string(n) + " cảnh báo đang chờ gửi tới " + target.name + " (" + chat_id +
        "): Telegram đã tắt hoặc chat không còn trong danh sách nhận");
    return;
  }

  const SendOutcome outcome = deliver_alert(h.photo_path, late_caption(h.caption, h.raised_at, clock_->now()), token, target);
  if (stopping_) return;
  Lanes dropped;
  std::lock_guard<std::mutex> l(chat_m_);
  ChatQueue& q = chats_[chat_id];
  if (outcome == SendOutcome::unreachable) {
    q.wait_s = q.wait_s > 0 ? std::min(q.wait_s * 2, retry_.longest_wait_s) : retry_.first_wait_s;
    q.retry_at = std::chrono::steady_clock::now() + seconds_of(q.wait_s);
    q.retry_queued = false;
    retry_cv_.notify_all();
    log("⏳ Telegram vẫn chưa trả lời: thử lại sau " + py_str(q.wait_s) + " s (" + std::to_string(q.held.size()) +
        " cảnh báo đang chờ gửi tới " + target.name + ")");
    return;
  }
  // Taken or refused, the alarm is done with: it is never sent again.
  const auto sent = std::find_if(q.held.begin(), q.held.end(), [&](const HeldAlarm& k) {
    return k.raised_at == h.raised_at && k.event_type == h.event_type && k.caption == h.caption;
  });
  if (sent != q.held.end()) q.held.erase(sent);
  if (outcome == SendOutcome::delivered)
    log("📨 Đã gửi muộn cảnh báo [" + ascii_upper(h.event_type) + "] lúc " + raised_time(h.raised_at) + " tới " +
        target.name + " (" + chat_id + ")");
  if (q.held.empty()) {
    q.retry_queued = false;
    q.wait_s = 0;
    return;
  }
  // One alarm per turn: a new alarm raised meanwhile goes between the late ones.
  enqueue_locked(chat_id, [this, chat_id] { retry_held(chat_id); },
                 is_danger_type(q.held.front().event_type) ? kDanger : kAlert, dropped);
}

void AlarmDesk::note_reach(const HttpResponse& r) {
  if (stopping_) return;  // a call cut short by the stop says nothing about Telegram
  const bool failed = !r.transport_ok || r.status >= 500;
  bool lost = false, back = false;
  std::string error;
  {
    std::lock_guard<std::mutex> l(reach_m_);
    if (failed) {
      error = r.transport_ok ? "HTTP " + std::to_string(r.status) : redact(r.error);
      lost = unreachable_since_ == 0;
      if (lost) unreachable_since_ = clock_->now();
      reach_error_ = error;
    } else if (unreachable_since_ != 0) {
      unreachable_since_ = 0;
      reach_error_.clear();
      back = true;
    }
  }
  if (lost) log("⚠️ Không kết nối được Telegram (" + error + "): cảnh báo chưa gửi được sẽ được gửi lại khi có kết nối");
  if (!back) return;
  log("✅ Telegram đã trả lời lại: gửi các cảnh báo đang chờ");
  std::lock_guard<std::mutex> l(chat_m_);
  const auto now = std::chrono::steady_clock::now();
  for (auto& [chat_id, q] : chats_) {
    if (q.held.empty() || q.retry_queued) continue;
    q.retry_at = now;
    q.wait_s = 0;
  }
  retry_cv_.notify_all();
}

TelegramState AlarmDesk::configured_state(const Record& config) {
  if (!desk::telegram_set_up(config)) return TelegramState::not_set_up;
  return desk::telegram_switch_of(config) ? TelegramState::ready : TelegramState::off;
}

TelegramHealth AlarmDesk::telegram_health() const {
  TelegramHealth h;
  double oldest_waiting = 0;
  {
    std::lock_guard<std::mutex> l(chat_m_);
    for (const auto& [chat_id, q] : chats_) {
      h.waiting += q.held.size();
      if (!q.held.empty() && (oldest_waiting == 0 || q.held.front().raised_at < oldest_waiting))
        oldest_waiting = q.held.front().raised_at;
    }
  }
  h.state = configured_state(*cfg());
  if (h.state == TelegramState::ready) {
    std::lock_guard<std::mutex> l(reach_m_);
    h.state = unreachable_since_ != 0 || h.waiting > 0 ? TelegramState::unreachable : TelegramState::ready;
    if (h.state == TelegramState::unreachable) {
      h.unreachable_since = unreachable_since_ != 0 ? unreachable_since_ : oldest_waiting;
      h.error = reach_error_;
    }
  }
  return h;
}

}  // namespace somnara
