// Telegram: recipients, captions and chunks, the camera-view link, alert, text and video delivery,
// and the family bot's auto-reply loop.
#include "alarmdesk/alarm_desk.hpp"

#include "common/guard.hpp"
#include "common/http_client.hpp"
#include "common/pynum.hpp"
#include "common/redact.hpp"
#include "common/utf8.hpp"
#include "desk_internal.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <regex>
#include <set>

namespace somnara {

namespace fs = std::filesystem;
using desk::log;

namespace {

// The Bot API's own verdict: only an answer that says "ok": true was carried out.
bool api_ok(const HttpResponse& r) {
  if (!r.transport_ok || r.status != 200) return false;
  Record j = r.json();
  return j.is_object() && j.contains("ok") && j["ok"].is_boolean() && j["ok"].get<bool>();
}

// What went wrong, for a log line: the status and the start of the answer.
std::string failure_text(const HttpResponse& r, size_t max_chars = 120) {
  if (!r.transport_ok) return redact(r.error);
  return std::to_string(r.status) + " - " + redact(utf8_cut(r.body, max_chars));
}

bool contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

const char* py_bool(bool b) { return b ? "True" : "False"; }

// How long a 429 answer asks the sender to wait: its "parameters"."retry_after", else its
// Retry-After header, else a few seconds; at least one second and at most an hour.
double retry_after_s(const HttpResponse& r) {
  double wait = 5;
  const Record j = r.json();
  const Record& given = get_value(get_value(j, "parameters"), "retry_after");
  if (given.is_number()) {
    wait = given.get<double>();
  } else if (auto h = r.headers.find("retry-after"); h != r.headers.end()) {
    try {
      wait = std::stod(h->second);
    } catch (...) {
    }
  }
  return std::isfinite(wait) ? std::clamp(wait, 1.0, 3600.0) : 5.0;
}

std::chrono::steady_clock::duration after_s(double s) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// the pace of each chat

bool AlarmDesk::is_danger_type(const std::string& event_type) {
  return event_type == "prone" || event_type == "covered_face" || event_type == "apnea" ||
         event_type == "danger_zone" || event_type == "choke";
}

HttpResponse AlarmDesk::chat_call(const std::string& chat_id, bool message, const std::function<HttpResponse()>& call) {
  using SteadyClock = std::chrono::steady_clock;
  constexpr int kAttempts = 6;
  const double gap = !chat_id.empty() && chat_id[0] == '-' ? pacing_.group_chat_s : pacing_.private_chat_s;
  HttpResponse r;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    if (message) {
      SteadyClock::time_point turn;
      {
        std::lock_guard<std::mutex> l(turns_m_);
        SteadyClock::time_point& next = next_turn_[chat_id];
        turn = std::max(SteadyClock::now(), next);
        next = turn + after_s(gap);
      }
      if (!wait_until(turn)) return HttpResponse{};
    }
    r = call();
    note_reach(r);
    if (r.status != 429 || attempt == kAttempts) return r;
    const double wait = retry_after_s(r);
    log("Telegram asks to wait " + py_str(wait) + " s before the next message to chat " + chat_id);
    const SteadyClock::time_point resume = SteadyClock::now() + after_s(wait);
    {
      std::lock_guard<std::mutex> l(turns_m_);
      SteadyClock::time_point& next = next_turn_[chat_id];
      next = std::max(next, resume);
    }
    if (!message && !wait_until(resume)) return r;
  }
  return r;
}

// ---------------------------------------------------------------------------------------------
// recipients and readiness

using desk::recipients_of;
using desk::telegram_switch_of;

std::vector<TelegramTarget> AlarmDesk::recipient_list() const { return recipients_of(*cfg()); }

bool AlarmDesk::telegram_switched_on() const { return telegram_switch_of(*cfg()); }

bool AlarmDesk::is_configured() const {
  ConfigPtr c = cfg();
  return telegram_switch_of(*c) && desk::telegram_set_up(*c);
}

// ---------------------------------------------------------------------------------------------
// caption, chunks, link

std::string AlarmDesk::safe_photo_caption(const std::string& raw_caption, size_t max_len) {
  if (utf8_length(raw_caption) <= max_len) return raw_caption;
  std::string truncated = utf8_cut(raw_caption, max_len);
  size_t nl = truncated.rfind('\n');
  if (nl != std::string::npos && utf8_length(std::string_view(truncated).substr(0, nl)) > 400)
    truncated.erase(nl);
  // A tag or character entity cut in half would make Telegram refuse the whole caption.
  size_t lt = truncated.rfind('<');
  if (lt != std::string::npos) {
    size_t gt = truncated.rfind('>');
    if (gt == std::string::npos || gt < lt) truncated.erase(lt);
  }
  size_t amp = truncated.rfind('&');
  if (amp != std::string::npos && truncated.find(';', amp) == std::string::npos) truncated.erase(amp);

  static const std::regex open_re(R"(<([a-zA-Z]+)(?:\s+[^>]*)?>)");
  static const std::regex close_re(R"(</([a-zA-Z]+)>)");
  std::vector<std::string> opened, closed;
  for (std::sregex_iterator it(truncated.begin(), truncated.end(), open_re), end; it != end; ++it)
    opened.push_back((*it)[1].str());
  for (std::sregex_iterator it(truncated.begin(), truncated.end(), close_re), end; it != end; ++it)
    closed.push_back((*it)[1].str());
  for (auto t = opened.rbegin(); t != opened.rend(); ++t) {
    if (std::count(opened.begin(), opened.end(), *t) > std::count(closed.begin(), closed.end(), *t)) {
      truncated += "</" + *t + ">";
      closed.push_back(*t);
    }
  }
  return truncated;
}

std::vector<std::string> AlarmDesk::chunk_telegram_text(const std::string& text, size_t max_chars) {
  if (utf8_length(text) <= max_chars) return {text};
  static const std::string delims[] = {"\n📖 <b>5. 1 NGÀY 1 CÂU CHUYỆN Ý NGHĨA CHO CON:</b>\n",
                                       "\n📖 <b>1 NGÀY 1 CÂU CHUYỆN Ý NGHĨA CHO CON:</b>\n"};
  static const std::string story_heading = "📖 <b>1 NGÀY 1 CÂU CHUYỆN Ý NGHĨA CHO CON:</b>\n";
  for (const auto& d : delims) {
    size_t at = text.find(d);
    if (at == std::string::npos) continue;
    std::vector<std::string> out;
    for (const std::string& part :
         {utf8_strip(text.substr(0, at)), story_heading + utf8_strip(text.substr(at + d.size()))}) {
      if (utf8_length(part) <= max_chars) {
        out.push_back(part);
      } else {
        auto sub = chunk_telegram_text(part, max_chars);
        out.insert(out.end(), sub.begin(), sub.end());
      }
    }
    return out;
  }
  std::vector<std::string> chunks;
  std::string current;
  size_t current_len = 0;
  size_t start = 0;
  for (;;) {
    size_t at = text.find("\n\n", start);
    std::string para = text.substr(start, at == std::string::npos ? std::string::npos : at - start);
    size_t para_len = utf8_length(para);
    if (current_len + para_len + 2 <= max_chars) {
      if (!current.empty()) {
        current += "\n\n";
        current_len += 2;
      }
      current += para;
      current_len += para_len;
    } else {
      if (!current.empty()) chunks.push_back(utf8_strip(current));
      current = para;
      current_len = para_len;
    }
    if (at == std::string::npos) break;
    start = at + 2;
  }
  if (!current.empty()) chunks.push_back(utf8_strip(current));
  if (chunks.empty()) return {utf8_cut(text, max_chars)};
  return chunks;
}

std::string AlarmDesk::compact_view_link() const {
  ConfigPtr c = cfg();
  std::string site = desk::setting_text(*c, "public_site_url", kDefaultSiteRoot);
  while (!site.empty() && site.back() == '/') site.pop_back();
  std::string host = desk::setting_text(*c, "public_camera_host", kDefaultCameraHost);
  std::string quick = desk::setting_text(*c, "quick_tunnel_domain", kDefaultQuickTunnelDomain);

  std::string url = desk::setting_text(*c, "remote_access_url");
  if (url.empty() || (!quick.empty() && contains(url, quick)) || (!host.empty() && contains(url, host)) ||
      url == site)
    url = site + "/cam";
  std::string key = desk::setting_text(*c, "access_key");
  if (!key.empty() && !contains(url, "?k=") && !contains(url, "&k="))
    url += std::string(contains(url, "?") ? "&" : "?") + "k=" + key;
  return "\n🔗 <b><a href=\"" + html_escape(url) + "\">👉 BẤM XEM CAMERA NGAY (1 GIÂY)</a></b>";
}

// ---------------------------------------------------------------------------------------------
// alert delivery

bool AlarmDesk::send_telegram_alert(const std::string& photo_path, const std::string& caption,
                                    const std::string& event_type) {
  ConfigPtr c = cfg();
  std::string token = desk::setting_text(*c, "telegram_bot_token");
  std::vector<TelegramTarget> recipients = recipients_of(*c);
  if (!telegram_switch_of(*c) || token.empty() || recipients.empty()) return false;
  const Urgency urgency = is_danger_type(event_type) ? kDanger : kAlert;
  const double raised_at = clock_->now();
  for (const auto& r : recipients)
    enqueue_for_chat(
        r.chat_id,
        [this, photo_path, caption, token, r, event_type, raised_at] {
          if (deliver_alert(photo_path, caption, token, r) != SendOutcome::unreachable) return;
          if (is_kept_through_outage(event_type))
            hold_alarm(r, HeldAlarm{photo_path, caption, event_type, raised_at});
          else
            log("❌ Telegram alert NOT delivered to " + r.name + " (" + r.chat_id + ")");
        },
        urgency);
  return true;
}

AlarmDesk::SendOutcome AlarmDesk::deliver_alert(const std::string& photo_path, const std::string& caption,
                                                const std::string& token, const TelegramTarget& r) {
  const std::string photo_url = bot_url(token, "sendPhoto");
  const std::string msg_url = bot_url(token, "sendMessage");
  const std::string clean_cap = safe_photo_caption(caption, kCaptionLimit);
  const std::string plain_cap = desk::strip_html(clean_cap);
  const bool long_caption = utf8_length(caption) > kCaptionLimit;
  const HttpOptions photo_opts{.timeout_s = 12, .cancel = &stopping_};
  const HttpOptions text_opts{.timeout_s = 10, .cancel = &stopping_};

  if (stopping_) return SendOutcome::refused;
  bool sent_photo = false;
  std::error_code ec;
  if (!photo_path.empty() && fs::is_regular_file(photo_path, ec)) {
    auto post_photo = [&](const std::string& cap, bool html) {
      std::vector<MultipartPart> parts{
          {.name = "photo", .file_path = photo_path, .content_type = "image/jpeg"},
          {.name = "chat_id", .value = r.chat_id},
          {.name = "caption", .value = cap},
      };
      if (html) parts.push_back({.name = "parse_mode", .value = "HTML"});
      return chat_call(r.chat_id, true, [&] { return http_post_multipart(photo_url, parts, photo_opts); });
    };
    HttpResponse first = post_photo(clean_cap, true);
    if (!first.transport_ok) {
      log("Lỗi gửi ảnh: " + redact(first.error));
    } else if (first.status >= 500) {
      // Telegram failing, not the caption: the plain one would fare no better.
      log("Lỗi gửi ảnh: " + failure_text(first));
    } else if (api_ok(first)) {
      sent_photo = true;
    } else {
      HttpResponse plain = post_photo(plain_cap, false);
      if (!plain.transport_ok) log("Lỗi gửi ảnh: " + redact(plain.error));
      sent_photo = api_ok(plain);
    }
  }
  bool sent_text = false;
  bool unanswered = false;  // the text got no answer from Telegram itself: no connection, a time-out, a 5xx
  if (long_caption || !sent_photo) {
    HttpResponse resp = chat_call(r.chat_id, true, [&] {
      return http_post_form(msg_url, {{"chat_id", r.chat_id}, {"text", caption}, {"parse_mode", "HTML"}}, text_opts);
    });
    if (!resp.transport_ok) {
      log("Failed to send Telegram to " + r.name + ": " + redact(resp.error));
      unanswered = true;
    } else {
      sent_text = api_ok(resp);
      if (!sent_text && resp.status == 400) {
        // Telegram could not read the HTML: the alarm still has to get through, as plain text.
        HttpResponse plain = chat_call(r.chat_id, true, [&] {
          return http_post_form(msg_url, {{"chat_id", r.chat_id}, {"text", desk::strip_html(caption)}}, text_opts);
        });
        sent_text = api_ok(plain);
        if (!sent_text) resp = plain;
      }
      if (!sent_text) {
        log("Telegram sendMessage error: " + failure_text(resp));
        unanswered = !resp.transport_ok || resp.status >= 500;
      }
    }
  }
  if (sent_photo || sent_text) {
    log("Telegram alert sent to " + r.name + " (" + r.chat_id + ") [photo=" + py_bool(sent_photo) + "]");
    return SendOutcome::delivered;
  }
  // The caller says what becomes of an alarm that got no answer (kept for a retry, or lost).
  if (unanswered && !stopping_) return SendOutcome::unreachable;
  log("❌ Telegram alert NOT delivered to " + r.name + " (" + r.chat_id + ")");
  return SendOutcome::refused;
}

// ---------------------------------------------------------------------------------------------
// texts

namespace {

// The outcome of one text across its chats. Every chat's job holds it; when the last job is gone
// (sent, or dropped by a stopping desk) the outcome is told, once.
class TextOutcome {
 public:
  TextOutcome(size_t chats, std::function<void(const TextDelivery&)> on_done)
      : chats_(chats), on_done_(std::move(on_done)) {}
  TextOutcome(const TextOutcome&) = delete;
  TextOutcome& operator=(const TextOutcome&) = delete;
  ~TextOutcome() {
    if (!on_done_) return;
    const TextDelivery d{.chats = chats_, .delivered = delivered_.load(), .pinned = pinned_.load()};
    guarded("AlarmDesk", "Lỗi báo kết quả gửi Telegram: ", [&] { on_done_(d); });
  }
  void add(bool delivered, bool pinned) {
    if (delivered) ++delivered_;
    if (pinned) ++pinned_;
  }

 private:
  const size_t chats_;
  std::function<void(const TextDelivery&)> on_done_;
  std::atomic<size_t> delivered_{0}, pinned_{0};
};

}  // namespace

bool AlarmDesk::send_telegram_text(const std::string& text, bool pin, bool tag_recipients, bool unpin_old,
                                   std::function<void(const TextDelivery&)> on_done) {
  ConfigPtr c = cfg();
  std::string token = desk::setting_text(*c, "telegram_bot_token");
  std::vector<TelegramTarget> recipients = recipients_of(*c);
  if (!telegram_switch_of(*c) || token.empty() || recipients.empty() || stopping_) return false;
  std::string full = contains(text, "👉 Mở Camera") ? text : text + compact_view_link();
  auto outcome = std::make_shared<TextOutcome>(recipients.size(), std::move(on_done));
  for (const auto& r : recipients) {
    enqueue_for_chat(r.chat_id, [this, full, r, pin, tag_recipients, unpin_old, token, outcome] {
      const ChatDelivery d = deliver_text(full, r, pin, tag_recipients, unpin_old, token);
      outcome->add(d.delivered, d.pinned);
    });
  }
  return true;
}

AlarmDesk::ChatDelivery AlarmDesk::deliver_text(const std::string& text, const TelegramTarget& r, bool pin, bool tag,
                                                bool unpin_old, const std::string& token) {
  const std::string url_send = bot_url(token, "sendMessage");
  std::string target = text;
  if (tag) target = "🔔 <b>[GỬI TỚI " + html_escape(utf8_upper(r.name)) + "]</b>\n" + text;
  std::vector<std::string> chunks = chunk_telegram_text(target, kChunkLimit);
  ChatDelivery out{.delivered = true};
  for (size_t idx = 0; idx < chunks.size(); ++idx) {
    if (stopping_) return {};
    Record body{{"chat_id", r.chat_id}, {"text", chunks[idx]}, {"parse_mode", "HTML"}, {"disable_web_page_preview", false}};
    HttpResponse resp = chat_call(r.chat_id, true, [&] {
      return http_post_json(url_send, body, {.timeout_s = text_answer_timeout_s_, .cancel = &stopping_});
    });
    if (!resp.transport_ok) {
      log("Failed to send Telegram text to " + r.name + ": " + redact(resp.error));
      return {};
    }
    Record answer = resp.json();
    if (resp.status == 200 && !answer.is_object()) {
      log("Failed to send Telegram text to " + r.name + ": the answer is not JSON");
      return {};
    }
    if (!api_ok(resp)) {
      log("Telegram sendMessage error: " + failure_text(resp));
      out.delivered = false;
      continue;
    }
    int64_t mid = get_int(get_value(answer, "result"), "message_id", 0);
    if (pin && idx == 0 && mid != 0) out.pinned = pin_first_piece(token, r, mid, unpin_old);
  }
  return out;
}

bool AlarmDesk::pin_first_piece(const std::string& token, const TelegramTarget& r, int64_t mid, bool unpin_old) {
  if (unpin_old) {
    // Failures here only leave an older message pinned beside the new one.
    chat_call(r.chat_id, false, [&] {
      return http_post_json(bot_url(token, "unpinAllChatMessages"), {{"chat_id", r.chat_id}},
                            {.timeout_s = 6, .cancel = &stopping_});
    });
    chat_call(r.chat_id, false, [&] {
      return http_post_json(bot_url(token, "unpinChatMessage"), {{"chat_id", r.chat_id}},
                            {.timeout_s = 6, .cancel = &stopping_});
    });
  }
  HttpResponse resp = chat_call(r.chat_id, false, [&] {
    return http_post_json(bot_url(token, "pinChatMessage"),
                          {{"chat_id", r.chat_id}, {"message_id", mid}, {"disable_notification", false}},
                          {.timeout_s = 8, .cancel = &stopping_});
  });
  if (!api_ok(resp)) {
    log("Không thể ghim tin nhắn: " + failure_text(resp));
    return false;
  }
  log("📌 Đã ghim tin #" + std::to_string(mid) + " trên Telegram của " + r.name + " (unpin_old=" +
      py_bool(unpin_old) + ")");
  return true;
}

// ---------------------------------------------------------------------------------------------
// videos

void AlarmDesk::send_telegram_video(const std::string& video_path, const std::string& caption,
                                    const std::string& event_type, bool force) {
  ConfigPtr c = cfg();
  std::string token = desk::setting_text(*c, "telegram_bot_token");
  bool enabled = telegram_switch_of(*c);
  std::vector<TelegramTarget> recipients = recipients_of(*c);
  bool send_video = desk::setting_on(*c, "telegram_send_video", false);
  if (!enabled || token.empty() || recipients.empty()) return;
  if (!force && !send_video) return;
  if (event_type == "motion" && !force) return;
  spawn([this, video_path, caption, token, recipients] { deliver_video(video_path, caption, token, recipients); });
}

void AlarmDesk::deliver_video(const std::string& video_path, const std::string& caption, const std::string& token,
                              const std::vector<TelegramTarget>& recipients) {
  const std::string url = bot_url(token, "sendVideo");
  const std::string file_name = fs::path(video_path).filename().string();
  for (const auto& r : recipients) {
    if (stopping_) return;
    // An upload keeps this thread (a chat's queue must not wait for it), but its turn is the chat's.
    HttpResponse resp = chat_call(r.chat_id, true, [&] {
      return http_post_multipart(url,
                                 {{.name = "video", .file_path = video_path, .content_type = "video/mp4"},
                                  {.name = "chat_id", .value = r.chat_id},
                                  {.name = "caption", .value = caption},
                                  {.name = "parse_mode", .value = "HTML"}},
                                 {.timeout_s = 30, .cancel = &stopping_});
    });
    if (!resp.transport_ok)
      log("Failed to send Telegram video to " + r.name + ": " + redact(resp.error));
    else if (api_ok(resp))
      log("Telegram video sent to " + r.name + ": " + file_name);
    else
      log("Telegram video error (" + std::to_string(resp.status) + "): " + redact(resp.body));
  }
}

// ---------------------------------------------------------------------------------------------
// the family bot

std::vector<BotContact> AlarmDesk::recent_bot_contacts() const {
  std::lock_guard<std::mutex> l(contacts_m_);
  return recent_bot_contacts_;
}

void AlarmDesk::bot_auto_reply_loop() {
  bool initialized = false;
  while (!stopping_) {
    std::string token = bot_token();
    if (token.empty()) {
      if (!pause(5.0)) return;
      continue;
    }
    try {
      FormFields params{{"timeout", "10"}};
      if (bot_update_offset_ > 0) params.push_back({"offset", std::to_string(bot_update_offset_.load())});
      HttpResponse resp = http_get(with_query(bot_url(token, "getUpdates"), params),
                                   {.timeout_s = 15, .cancel = &stopping_});
      note_reach(resp);
      if (resp.transport_ok && resp.status == 200) {
        const Record updates = bot_updates_of(resp.body);
        for (const auto& upd : updates) {
          if (stopping_) return;
          bot_update_offset_ = bot_offset_after(bot_update_offset_, upd);
          if (!initialized) {
            record_bot_contact(upd);
          } else if (auto contact = record_bot_contact(upd)) {
            reply_chat_id_to_user(token, *contact);
          }
        }
        // Messages waiting from before the start are only recorded; from now on each is answered.
        initialized = true;
      }
    } catch (...) {
      // a malformed or failed poll is simply tried again after the pause
    }
    if (!pause(3.0)) return;
  }
}

std::optional<BotContact> AlarmDesk::record_bot_contact(const Record& upd) {
  std::optional<BotContact> found = bot_contact_of(upd);
  if (!found) return std::nullopt;
  const BotContact& c = *found;
  const std::string& cid = c.chat_id;
  std::lock_guard<std::mutex> l(contacts_m_);
  std::vector<BotContact> next;
  next.reserve(recent_bot_contacts_.size() + 1);
  next.push_back(c);
  for (const auto& e : recent_bot_contacts_)
    if (e.chat_id != cid) next.push_back(e);
  recent_bot_contacts_.swap(next);
  return c;
}

void AlarmDesk::reply_chat_id_to_user(const std::string& token, const BotContact& contact) {
  // Anyone can write to the bot: only a chat that already receives the alerts hears the baby's
  // name; everyone else learns just its own chat id.
  bool known = false;
  for (const auto& r : recipient_list()) known = known || r.chat_id == contact.chat_id;
  std::string text;
  if (known) {
    std::string baby = desk::setting_text(*cfg(), "baby_name", "Bé", false);
    text = "🤖 <b>Somnara AI — Hệ Thống Trông Trẻ (" + html_escape(baby) + ")</b>\n\n👋 Xin chào <b>" +
           html_escape(contact.name) + "</b>!\n";
  } else {
    text = "🤖 <b>Somnara AI — Hệ Thống Trông Trẻ</b>\n\n👋 Xin chào!\n";
  }
  text += "🔑 Mã <b>Telegram Chat ID</b> của bạn là:\n<code>" + html_escape(contact.chat_id) +
          "</code>\n\n👉 <i>Hãy copy mã số trên và nhập vào ô <b>Chat ID</b> trong mục Cài đặt của Somnara AI để "
          "nhận cảnh báo cùng gia đình nhé!</i>";
  chat_call(contact.chat_id, true, [&] {
    return http_post_json(bot_url(token, "sendMessage"),
                          {{"chat_id", contact.chat_id}, {"text", text}, {"parse_mode", "HTML"}},
                          {.timeout_s = 8, .cancel = &stopping_});
  });
}

}  // namespace somnara
