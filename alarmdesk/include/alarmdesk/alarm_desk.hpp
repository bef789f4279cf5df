#pragma once
// The alert desk: every detection becomes a health event in health_events.json, with a snapshot
// when a frame comes along; a per-type cooldown decides whether it also sounds and goes to the
// family's Telegram chats. The desk also carries the longer Telegram texts and videos of other
// components, answers the family bot, and counts events for the care reports.
#include "alarmdesk/sound_player.hpp"
#include "common/clock.hpp"
#include "common/record.hpp"

#include <opencv2/core/mat.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace somnara {

struct HttpResponse;

// One chat that receives the family's alerts.
struct TelegramTarget {
  std::string name;
  std::string chat_id;
  bool operator==(const TelegramTarget&) const = default;
};

// A chat that recently wrote to the family bot (listed by the setup page that discovers chats).
struct BotContact {
  std::string name;
  std::string username;  // "@name" or empty
  std::string chat_id;
  std::string last_text;  // first 40 characters of the message
  Record to_json() const;
};

// Reading the Bot API's getUpdates answers (the family bot's poll).
// The updates of an answer: its "result" list (none when it has no "result"). Throws when the
// answer is not JSON or its result is not a list.
Record bot_updates_of(const std::string& body);
// The offset to poll from after `update`: one past its id when that is not below `offset`.
int64_t bot_offset_after(int64_t offset, const Record& update);
// The chat an update (or its edit) came from, as the family list shows it; nothing without a chat id.
std::optional<BotContact> bot_contact_of(const Record& update);

// How often the desk sends a message to one chat. The Bot API takes about one message a second in
// a private chat and twenty a minute in a group (a chat id that starts with "-"), and answers 429
// beyond that: during a flood an alarm's own message could then be refused.
struct TelegramPacing {
  double private_chat_s = 1.0;
  double group_chat_s = 3.2;  // twenty a minute, with room for the clocks of two computers
};

// How the danger alarms wait out a time when Telegram cannot be reached (no connection, no name
// lookup, a time-out, a 5xx answer): each chat keeps the ones that failed and tries again, first
// after `first_wait_s`, then twice as long each time up to `longest_wait_s`, and at once when the
// Bot API answers again. A refusal (4xx) is no outage: nothing is kept for it.
struct TelegramRetry {
  double first_wait_s = 5;
  double longest_wait_s = 30;
  size_t per_kind = 4;  // alarms of one kind kept per chat: the oldest gives way to the newest
  size_t in_all = 24;   // alarms kept per chat in all
};

// Whether the family's alerts can go out by Telegram now: not set up (no bot token or no chat),
// switched off, set up but failing (the last call to the Bot API got no answer, or a 5xx), or ready.
enum class TelegramState { not_set_up, off, unreachable, ready };
struct TelegramHealth {
  TelegramState state = TelegramState::not_set_up;
  double unreachable_since = 0;  // epoch of the first failure of this outage (state unreachable)
  std::string error;             // the last failure, without the token (state unreachable)
  size_t waiting = 0;            // alarms kept for a retry, over every chat
};

// What became of one text handed to send_telegram_text. A chat counts only for what the Bot API
// accepted ("ok": true): a refused, failed or abandoned send is not delivered.
struct TextDelivery {
  size_t chats = 0;      // the chats it was queued for
  size_t delivered = 0;  // chats that accepted every piece of it
  size_t pinned = 0;     // chats in which its first piece was pinned (when a pin was asked for)
};

struct AlarmDeskOptions {
  // Root of the alert snapshots; empty: <home>/snapshots.
  std::filesystem::path snapshots_dir;
  // Time source for stamps, cooldowns and the back-fill's seven days; null: the system clock.
  std::shared_ptr<Clock> clock;
  // Telegram Bot API base URL; empty: the setting "telegram_api_base_url", else the real API.
  std::string telegram_api_base;
  // Null: the player of this computer.
  std::shared_ptr<SoundPlayer> sound_player;
  // The bot's polling loop; tests that do not exercise it switch it off.
  bool start_bot_thread = true;
  // Multiplies the bot loop's pauses (3 s between polls, 5 s without a token); tests shrink them.
  double bot_pause_scale = 1.0;
  TelegramPacing telegram_pacing;
  TelegramRetry telegram_retry;
  // How long each piece of a text waits for the Bot API's answer. A text can arrive even when its
  // answer comes late, so whoever waits for a text's outcome (a pin route) waits less than this:
  // a refusal is then only told for a text Telegram did refuse or never received.
  double text_answer_timeout_s = 25.0;
};

class AlarmDesk {
 public:
  static constexpr size_t kFileLimit = 1500;
  static constexpr size_t kClinicalLimit = 4000;
  static constexpr size_t kMotionLimit = 120;
  static constexpr size_t kCaptionLimit = 950;
  static constexpr size_t kChunkLimit = 3850;
  static constexpr const char* kDefaultApiBase = "https://api.telegram.org";
  // The maker's public site (its "/cam" page is the live-view link of last resort) and the fixed
  // host of the maker's own camera tunnel; settings "public_site_url" and "public_camera_host".
  static constexpr const char* kDefaultSiteRoot = "https://somnara-ai.com";
  static constexpr const char* kDefaultCameraHost = "cam.somnara-ai.com";
  static constexpr const char* kDefaultQuickTunnelDomain = "trycloudflare.com";

  // `config` is the configuration record; `home` the installation folder that holds
  // health_events.json, recordings/, medical_knowledge/ and daily_delta_log.json.
  AlarmDesk(Record config, std::filesystem::path home, AlarmDeskOptions options = {});
  ~AlarmDesk();
  AlarmDesk(const AlarmDesk&) = delete;
  AlarmDesk& operator=(const AlarmDesk&) = delete;

  // Ends the bot loop and waits for every sound and send the desk started (a send in flight is
  // abandoned). Later sends are refused. Safe to call twice.
  void stop();
  // Waits until every sound and send started so far has finished (true), or the time runs out.
  // A program about to restart calls it so that its last notice still goes out.
  bool flush(double timeout_s = 60);

  // --- settings ---
  // Shallow merge: every key given replaces the stored one; nothing is removed.
  void update_config(const Record& new_config);
  Record config() const;
  const std::filesystem::path& snapshots_dir() const { return snapshots_dir_; }
  const std::filesystem::path& events_path() const { return events_path_; }

  // --- raising events ---
  // Who decides whether an event sounds and goes to Telegram: the desk when it is raised (the
  // type's cooldown), or a decision already taken by admit_repeat.
  enum class Alerting { by_cooldown, alert, quiet };
  // What an alert raised without a camera picture does on Telegram. An alarm goes out as text
  // that says no picture was available: a family whose camera is unplugged, dark or not yet
  // connected still has the microphone's alarms (cough, choke, cry). A notice that only sums up
  // events already alerted one by one (the care scheduler's cough cluster) stays off Telegram.
  enum class WithoutPicture { as_text, stay_off };
  // Stores the event (snapshot when `frame` is a non-empty 8-bit BGR image, then the record at the
  // head of the log) and, when the type's cooldown allows (or `alerting` says so), sounds and sends
  // it to Telegram: as a photo when its snapshot was stored, else as text saying why there is no
  // picture (a picture that could not be stored, or none given and `without_picture` is as_text).
  // Always true.
  bool trigger_event(const std::string& event_type, const std::string& message, const cv::Mat& frame = cv::Mat(),
                     const Record& extra_info = Record(), Alerting alerting = Alerting::by_cooldown,
                     WithoutPicture without_picture = WithoutPicture::as_text);
  // The gate of a detector that repeats an event while its condition lasts (every frame, every
  // audio step): at most one repeat per the type's cooldown is stored, and whether it alerts is
  // decided in the same step, under the same lock and on the same clock, so a repeat that is let
  // through is alerted unless another source (a parent's note, a cluster alert) alerted this type
  // within its cooldown. Empty: drop the repeat. Otherwise hand the answer to trigger_event.
  // Whimper (never alerts) is always let through, quiet.
  //
  //   if (auto a = desk.admit_repeat("prone")) desk.trigger_event("prone", text, frame, {}, *a);
  std::optional<Alerting> admit_repeat(const std::string& event_type);
  bool can_alert(const std::string& event_type) const;
  // The type's cooldown between two alerts, in seconds, from the current settings: 30 s for the
  // breathing and position dangers, the larger of the setting and 180 s for motion, the setting
  // "alert_cooldown_seconds" (120) for the rest; empty for "whimper", which never alerts.
  std::optional<double> alert_cooldown(const std::string& event_type) const;
  bool should_notify_telegram(const std::string& event_type) const;
  // Starts the type's alert sound on a thread of its own (nothing when sounds are off or the type
  // has none).
  void play_alert_sound(const std::string& event_type);
  // When each type last alerted (epoch seconds); 0 when it has not.
  double last_alert_time(const std::string& event_type) const;

  // --- the log ---
  // A parent's entry: stored at the head of the log, never alerts. Returned only once the log is
  // on disk: when it cannot be saved (a full or read-only home) the entry is taken back out and
  // std::runtime_error says why.
  Record log_manual_health_event(const std::string& event_type, const std::string& message,
                                 const Record& extra_info = Record());
  // Newest first; `limit` slices like list[:limit] (negative drops that many oldest).
  std::vector<Record> get_events(int64_t limit = 50, const std::string& event_type = {}) const;
  static std::string get_event_cycle_date(double epoch);
  // The log's bounds after an insertion: the newest 4000 records of every type but "motion" plus
  // the newest 120 "motion" records, newest first (stable at equal times).
  static void bound_events(std::vector<Record>& events);
  // Counts per kind for a sleep day (or the last 24 h when empty), raised to the sleep tracker's
  // daily totals where those are higher. Cluster alerts (extra "source": "cluster_alert") are not
  // counted: they repeat events already in the log.
  Record get_daily_event_counts(const std::string& cycle_date = {}) const;

  // --- first aid ---
  // The guidance fragment for an airway or breathing event, in `lang` or the configured language.
  std::string get_first_aid_guidance(const std::string& event_type, const std::string& lang = {}) const;

  // --- Telegram ---
  // Telegram is switched on, has a bot token and at least one chat.
  bool is_configured() const;
  // The switch "telegram_enabled" as the desk reads it: a boolean as it is, a missing one off. A
  // hand edit that left another value there (null, "", 0) while a bot token and a chat are set is
  // read as on, the way the family set it up; a value that reads as true stays on.
  bool telegram_switched_on() const;
  TelegramHealth telegram_health() const;
  // What a configuration record alone says: not set up, off or ready (never unreachable).
  static TelegramState configured_state(const Record& config);
  std::vector<TelegramTarget> recipient_list() const;
  // Every message goes through its chat's queue, at the pace of TelegramPacing: the danger alarms
  // (prone, covered face, apnoea, crib edge, choking) first, then the other alerts, then texts; a
  // 429 answer is obeyed (its retry_after is waited out, then the same request is sent again). Clip
  // uploads keep their own thread but wait for the chat's next turn too. An alert kept through an
  // outage (is_kept_through_outage) that Telegram did not answer waits in its chat's queue and goes
  // again, late and marked so, as TelegramRetry says; every other message that fails is logged and
  // dropped.
  //
  // Queues the text for every recipient; false when Telegram is not set up. Pieces for one chat go
  // out in the order the calls were made. When the text was queued, `on_done` (if given) is called
  // once with what became of it, on one of the desk's threads, after the last chat's turn (or when
  // the desk stops first: chats not reached then count as not delivered). It must not send through
  // the desk itself.
  bool send_telegram_text(const std::string& text, bool pin = false, bool tag_recipients = false,
                          bool unpin_old = true, std::function<void(const TextDelivery&)> on_done = {});
  // How long each piece of a text waits for the Bot API's answer (AlarmDeskOptions).
  double text_answer_timeout_s() const { return text_answer_timeout_s_; }
  void send_telegram_video(const std::string& video_path, const std::string& caption,
                           const std::string& event_type = "danger", bool force = false);
  // The alert delivery: photo with caption (plain-caption retry, text fallback) to every recipient,
  // queued ahead of everything but the danger alarms (and ahead of those too when `event_type` is one).
  // An empty `photo_path` sends the caption as text. False when Telegram is not set up (nothing queued).
  bool send_telegram_alert(const std::string& photo_path, const std::string& caption,
                           const std::string& event_type = {});
  // Whether an event type is one of the danger alarms that go out before any other message.
  static bool is_danger_type(const std::string& event_type);
  // Whether an alarm of this type is kept and sent again when Telegram cannot be reached: the
  // danger alarms, the cough and the cry.
  static bool is_kept_through_outage(const std::string& event_type);
  // An alarm's text as it goes out late: a line under its title says so and when it was raised
  // (with the day when that was not the day of `now`); the rest is unchanged.
  static std::string late_caption(const std::string& caption, double raised_at, double now);
  // The live-view link line appended to alerts and texts (begins with a line feed).
  std::string compact_view_link() const;
  static std::string safe_photo_caption(const std::string& raw_caption, size_t max_len = kCaptionLimit);
  static std::vector<std::string> chunk_telegram_text(const std::string& text, size_t max_chars = kChunkLimit);

  // --- the family bot ---
  std::vector<BotContact> recent_bot_contacts() const;
  int64_t bot_update_offset() const { return bot_update_offset_.load(); }

 private:
  using ConfigPtr = std::shared_ptr<const Record>;
  ConfigPtr cfg() const;
  std::string api_base() const;
  std::string bot_url(const std::string& token, const std::string& method) const;
  std::string bot_token() const;
  bool can_alert_locked(const std::string& event_type, double mono) const;  // gate_m_ held
  void stamp_alert_locked(const std::string& event_type, double mono);      // gate_m_ held

  std::vector<Record> load_events();
  std::vector<Record> backfill_events_from_recordings() const;
  // Both return the reason the file could not be written (and print it), nothing when it was.
  std::optional<std::string> save_events_list(const std::vector<Record>& list) const;
  std::optional<std::string> trim_and_save_events();
  void insert_event(Record record);  // takes lock_
  Record load_first_aid_protocols() const;

  // Threads the desk owns: each runs a task once and is joined by stop() (or reaped when done).
  bool spawn(std::function<void()> task);
  // An alarm kept for a chat while Telegram cannot be reached.
  struct HeldAlarm {
    std::string photo_path;
    std::string caption;
    std::string event_type;
    double raised_at = 0;  // epoch
  };
  // A chat's queue: one worker sends its jobs one after the other, the most urgent first and in
  // the order they came within one urgency. The alarms kept through an outage wait in it too, and
  // go back into it as jobs when their retry is due.
  enum Urgency { kDanger = 0, kAlert = 1, kOther = 2, kUrgencies = 3 };
  using Lanes = std::array<std::deque<std::function<void()>>, kUrgencies>;
  struct ChatQueue {
    Lanes lanes;
    bool draining = false;        // a worker is sending this chat's jobs
    std::deque<HeldAlarm> held;   // oldest first
    TelegramTarget target;
    double wait_s = 0;            // the back-off of the next retry; 0 before the first failure
    std::chrono::steady_clock::time_point retry_at;
    bool retry_queued = false;    // a retry job is in the lanes
  };
  void enqueue_for_chat(const std::string& chat_id, std::function<void()> job, Urgency urgency = kOther);
  // chat_m_ held; jobs that can no longer run (the desk stopping) are moved to `dropped`, to be
  // destroyed once the lock is released.
  void enqueue_locked(const std::string& chat_id, std::function<void()> job, Urgency urgency, Lanes& dropped);
  // One Bot API call for a chat. A message (`message` true) waits for the chat's next turn first;
  // any call answered 429 waits out the answer's retry_after and is sent again (a few times). The
  // answer of the last attempt is returned; an empty answer when the desk is stopping.
  HttpResponse chat_call(const std::string& chat_id, bool message, const std::function<HttpResponse()>& call);
  // Waits until the steady time `when`; false when the desk is stopping.
  bool wait_until(std::chrono::steady_clock::time_point when);
  // Waits up to `seconds` (scaled for the bot loop); false when the desk is stopping.
  bool pause(double seconds);

  // What became of one alert in one chat: taken, refused (a 4xx, or the desk stopping), or not
  // answered at all (no connection, a time-out, a 5xx).
  enum class SendOutcome { delivered, refused, unreachable };
  SendOutcome deliver_alert(const std::string& photo_path, const std::string& caption, const std::string& token,
                            const TelegramTarget& r);
  void hold_alarm(const TelegramTarget& r, HeldAlarm alarm);
  void retry_held(const std::string& chat_id);
  void retry_loop();
  // Every answer of the Bot API tells whether Telegram can be reached.
  void note_reach(const HttpResponse& r);
  // One chat's share of a text: whether every piece was accepted, and whether the first was pinned.
  struct ChatDelivery {
    bool delivered = false;
    bool pinned = false;
  };
  ChatDelivery deliver_text(const std::string& text, const TelegramTarget& r, bool pin, bool tag, bool unpin_old,
                            const std::string& token);
  bool pin_first_piece(const std::string& token, const TelegramTarget& r, int64_t mid, bool unpin_old);
  void deliver_video(const std::string& video_path, const std::string& caption, const std::string& token,
                     const std::vector<TelegramTarget>& recipients);
  void bot_auto_reply_loop();
  std::optional<BotContact> record_bot_contact(const Record& upd);
  void reply_chat_id_to_user(const std::string& token, const BotContact& contact);

  std::filesystem::path home_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<SoundPlayer> player_;
  std::string api_base_override_;
  bool start_bot_thread_;
  double bot_pause_scale_;

  mutable std::mutex cfg_m_;  // guards the pointer only; a merge publishes a whole new record
  ConfigPtr config_;

  std::filesystem::path snapshots_dir_;
  std::filesystem::path events_path_;

  mutable std::mutex gate_m_;
  std::map<std::string, double> last_alert_time_;  // epoch, for last_alert_time()
  // Cooldowns are measured on the monotonic clock: a wall clock set back must not silence alarms.
  std::map<std::string, double> last_alert_mono_;
  std::map<std::string, double> last_admitted_mono_;  // admit_repeat's stored repeats

  mutable std::mutex lock_;  // the log (and configuration merges)
  std::vector<Record> events_;

  Record first_aid_data_;

  std::atomic<int64_t> bot_update_offset_{0};
  mutable std::mutex contacts_m_;
  std::vector<BotContact> recent_bot_contacts_;

  // Owned threads.
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasks_m_;
  std::condition_variable tasks_cv_;
  std::list<Task> tasks_;
  bool closed_ = false;
  mutable std::mutex chat_m_;
  std::map<std::string, ChatQueue> chats_;
  std::condition_variable retry_cv_;  // with chat_m_: a retry fell due earlier, or the desk stops
  std::thread retry_thread_;
  TelegramPacing pacing_;
  TelegramRetry retry_;
  mutable std::mutex reach_m_;
  double unreachable_since_ = 0;  // 0 while the Bot API answers
  std::string reach_error_;
  double text_answer_timeout_s_;
  std::mutex turns_m_;
  std::map<std::string, std::chrono::steady_clock::time_point> next_turn_;  // per chat

  std::atomic<bool> stopping_{false};
  std::mutex stop_m_;
  std::condition_variable stop_cv_;
  std::thread bot_thread_;
};

}  // namespace somnara
