#include "common/setting_ranges.hpp"

#include "common/log.hpp"
#include "common/pynum.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <set>
#include <stdexcept>
#include <utility>

namespace somnara {

namespace {

using K = SettingKind;

// key, kind, min, max, value when missing
constexpr std::array kRanges{
    // Event clips. The pre-roll is held in memory as JPEG (about 0.1 MB a picture at 1280 x 720),
    // so half a minute at most; the post-roll is streamed to the encoder, so a minute costs disk,
    // not memory. The clip's rate need not exceed what cameras give.
    SettingRange{"fps", K::integer, 1, 30, 15},
    SettingRange{"pre_roll_seconds", K::integer, 0, 30, 10},
    SettingRange{"post_roll_seconds", K::integer, 1, 60, 20},
    SettingRange{"max_storage_gb", K::real, 0.1, 10000, 30.0},
    SettingRange{"max_retention_days", K::integer, 1, 3650, 14},

    // Detection. The sound thresholds are scores (0..1); the motion threshold is a movement in
    // pixels of the 1280-wide picture, which no movement can exceed. The alert cooldown is at least
    // 30 s (as for the danger alarms) and at most a day: with none, a steady cough sent a photo
    // every second and filled the family's chat (and the Bot API refuses messages beyond about one
    // a second per chat, an alarm's among them).
    SettingRange{"cry_threshold", K::real, 0, 1, 0.3},
    SettingRange{"cough_threshold", K::real, 0, 1, 0.25},
    SettingRange{"motion_threshold", K::real, 0, 1280, 18.0},
    SettingRange{"alert_cooldown_seconds", K::integer, 30, 86400, 120},
    // The danger line as a fraction of the frame or in pixels of the 1280 x 720 picture (the
    // tracker cleans either form); missing, it follows the crib's bottom and right sides.
    SettingRange{"danger_zone_y_percent", K::real, 0, 720, 0.95},
    SettingRange{"danger_zone_x_percent", K::real, 0, 1280, 0.92},

    // Devices: a position in the system's device lists, never negative.
    SettingRange{"camera_index", K::integer, 0, 9999, 0},
    SettingRange{"audio_device_index", K::integer, 0, 9999, 0},

    // The child: months of age for the paediatric pages and the verifier's prompts.
    SettingRange{"baby_age_months", K::integer, 0, 240, 1},

    // Lullabies: the loudest the player may go (a fraction of full scale) and the room level it
    // aims for (percent of the microphone's scale); the player narrows both to what it can use.
    SettingRange{"lullaby_max_volume", K::real, 0, 1, 0.65},
    SettingRange{"lullaby_target_mic_pct", K::integer, 0, 100, 32},
    // The most the lullaby tracks of music/ may hold together (GiB); an upload past it is refused.
    SettingRange{"music_max_storage_gb", K::real, 0.1, 1000, 2.0},

    // The dashboard's port (set by hand only).
    SettingRange{"web_port", K::integer, 1, 65535, 8080},
};

std::string number_text(double v, SettingKind kind) {
  if (kind == K::integer || v == std::floor(v)) return std::to_string(static_cast<long long>(v));
  return py_str(v);
}

std::string range_text(const SettingRange& r) {
  return number_text(r.min, r.kind) + ".." + number_text(r.max, r.kind);
}

}  // namespace

std::span<const SettingRange> setting_ranges() { return kRanges; }

const SettingRange* find_setting_range(std::string_view key) {
  for (const auto& r : kRanges)
    if (r.key == key) return &r;
  return nullptr;
}

std::string setting_value_error(std::string_view key, const Record& value, std::string_view shown_as) {
  const SettingRange* r = find_setting_range(key);
  if (!r || value.is_null()) return {};
  const std::string name(shown_as.empty() ? key : shown_as);
  const bool kind_ok = r->kind == K::integer ? value.is_number_integer() : value.is_number();
  if (!kind_ok)
    return "Giá trị của " + name + " phải là " + (r->kind == K::integer ? "số nguyên" : "số") + " trong khoảng " +
           range_text(*r);
  const double v = value.get<double>();
  if (!std::isfinite(v) || v < r->min || v > r->max)
    return "Giá trị của " + name + " phải nằm trong khoảng " + range_text(*r);
  return {};
}

double setting_number(const Record& config, std::string_view key, std::optional<double> fallback) {
  const SettingRange* r = find_setting_range(key);
  if (!r) throw std::invalid_argument("no range for setting " + std::string(key));
  const Record& v = get_value(config, key);
  if (!v.is_number()) return fallback.value_or(r->fallback);
  double x = v.get<double>();
  if (!std::isfinite(x)) x = r->fallback;
  if (r->kind == K::integer) x = std::trunc(x);
  const double clamped = std::clamp(x, r->min, r->max);
  if (clamped != x) {
    static std::mutex m;
    static std::set<std::pair<std::string, std::string>> told;
    std::string stored = v.dump();
    std::lock_guard<std::mutex> l(m);
    if (told.emplace(std::string(key), stored).second)
      log_line("Config", "⚠️ " + std::string(key) + " = " + stored + " trong config.json nằm ngoài khoảng " +
                             range_text(*r) + ", dùng " + number_text(clamped, r->kind));
  }
  return clamped;
}

std::optional<int64_t> setting_whole_number(const Record& config, std::string_view key) {
  const SettingRange* r = find_setting_range(key);
  if (!r || r->kind != K::integer) throw std::invalid_argument("no whole-number range for setting " + std::string(key));
  const Record& v = get_value(config, key);
  if (v.is_null() || v.is_boolean()) return std::nullopt;
  int64_t whole = 0;
  try {
    whole = py_int_value(v);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
  return static_cast<int64_t>(setting_number(Record{{std::string(key), whole}}, key));
}

}  // namespace somnara
