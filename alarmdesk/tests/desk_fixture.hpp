#pragma once
// A desk on a temporary installation folder with a manual clock, a recording sound player and,
// when a test asks for it, a fake Bot API.
#include "alarmdesk/alarm_desk.hpp"
#include "common/clock.hpp"
#include "common/json_file.hpp"
#include "testing/fake_http.hpp"
#include "testing/support.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <fcntl.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace somnara::testing {

// The bot token the fake Bot API answers to.
inline const std::string kToken = "123456:SECRET-TOKEN-abcdefghijklmnop";

class FakeSoundPlayer final : public SoundPlayer {
 public:
  void play(AlertSound sound) override {
    std::lock_guard<std::mutex> l(m_);
    played_.push_back(sound);
  }
  std::vector<AlertSound> played() const {
    std::lock_guard<std::mutex> l(m_);
    return played_;
  }

 private:
  mutable std::mutex m_;
  std::vector<AlertSound> played_;
};

inline void set_mtime(const fs::path& p, double epoch) {
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(epoch);
  ts[0].tv_nsec = ts[1].tv_nsec = static_cast<long>((epoch - static_cast<double>(ts[0].tv_sec)) * 1e9);
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

// A small camera picture for events that carry one.
inline cv::Mat red_frame() { return cv::Mat(48, 64, CV_8UC3, cv::Scalar(0, 0, 255)); }

// A log record as the desk writes it, for seeding files.
inline Record event_record(int64_t id, const std::string& type, double epoch) {
  return Record{{"id", id},         {"type", type},         {"title", "t"},         {"message", "m"},
                {"timestamp", "x"}, {"epoch", epoch},       {"snapshot_url", nullptr}, {"extra", Record::object()}};
}

class DeskTest : public ::testing::Test {
 protected:
  // 05:06:07 on 4 March 2026, local time.
  const double t0 = local_epoch(2026, 3, 4, 5, 6, 7);
  TempDir home;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(t0);
  std::shared_ptr<FakeSoundPlayer> player = std::make_shared<FakeSoundPlayer>();
  std::unique_ptr<AlarmDesk> desk;

  AlarmDesk& make(Record config = Record::object(), AlarmDeskOptions options = {}) {
    options.clock = clock;
    options.sound_player = player;
    desk = std::make_unique<AlarmDesk>(std::move(config), home.path(), std::move(options));
    return *desk;
  }
  void write_log(const Record& arr) { ASSERT_FALSE(write_json_atomic(home / "health_events.json", arr, 2)); }
  Record read_log() { return read_json_file(home / "health_events.json").value; }
};

// The desk wired to a fake Bot API that accepts everything, Telegram fully set up.
class TelegramDeskTest : public DeskTest {
 protected:
  FakeHttpService api;
  LogCapture logs;

  void SetUp() override {
    api.on_json("POST", "/bot[^/]+/send(Photo|Video)", {{"ok", true}, {"result", {{"message_id", 7}}}});
    api.on("POST", "/bot[^/]+/sendMessage", [this](const RecordedRequest& r) {
      int64_t mid = next_mid_++;
      std::lock_guard<std::mutex> l(mids_m_);
      mids_[r.field("chat_id") + "\x1f" + r.field("text")] = mid;
      return FakeResponse::json({{"ok", true}, {"result", {{"message_id", mid}}}});
    });
    api.on_json("POST", "/bot[^/]+/(pin|unpinAll|unpin)Chat[A-Za-z]*", {{"ok", true}, {"result", true}});
  }
  // Threads of the desk may still be talking to the fake service or logging: end them first.
  void TearDown() override { desk.reset(); }

  // The message id the fake answered for a sendMessage request.
  int64_t mid_of(const RecordedRequest& r) {
    std::lock_guard<std::mutex> l(mids_m_);
    auto it = mids_.find(r.field("chat_id") + "\x1f" + r.field("text"));
    return it == mids_.end() ? -1 : it->second;
  }

  Record telegram_config() const {
    return Record{{"telegram_enabled", true},
                  {"telegram_bot_token", "123456:SECRET-TOKEN-abcdefghijklmnop"},
                  {"telegram_chat_id", "111"},
                  {"telegram_recipients", Record::array({{{"name", "mẹ An"}, {"chat_id", "222"}}})},
                  {"access_key", "sx_key"}};
  }
  AlarmDesk& make_telegram(Record extra = Record::object(), AlarmDeskOptions options = {}) {
    Record cfg = telegram_config();
    for (auto it = extra.begin(); it != extra.end(); ++it) cfg[it.key()] = it.value();
    options.telegram_api_base = api.base_url();
    options.start_bot_thread = false;
    options.telegram_pacing = pacing;
    return make(cfg, std::move(options));
  }
  // The Bot API's pace per chat; the cases that are not about it send at once.
  TelegramPacing pacing{.private_chat_s = 0, .group_chat_s = 0};

 private:
  std::atomic<int> next_mid_{100};
  std::mutex mids_m_;
  std::map<std::string, int64_t> mids_;
};

}  // namespace somnara::testing
