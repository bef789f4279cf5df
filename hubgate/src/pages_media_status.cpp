// The dashboard's overview: one record gathering the live state of every component, read anew on
// each request. A component the host did not build answers {} under its key, so a machine without
// a pose model or a microphone still gets its overview; a camera side that could not start says why
// ({"unavailable": reason}), so the page can tell the family that nothing watches the baby.
#include "care_values.hpp"
#include "common/setting_ranges.hpp"
#include "cribeye/vision_tracker.hpp"
#include "cryear/audio_cry_detector.hpp"
#include "farlink/far_link.hpp"
#include "hubgate/setup_api.hpp"
#include "hubgate/system_routes.hpp"
#include "lullbox/lull_box.hpp"
#include "napbook/nap_book.hpp"
#include "secondlook/gemini_hybrid_verifier.hpp"
#include "shotcard/shot_card.hpp"

namespace somnara {

namespace {

// The value under key when the key is present (null included), else the default.
Record present_or(const Record& r, const char* key, Record def) {
  auto it = r.find(key);
  return it != r.end() ? *it : def;
}

// The baby as config.json gives it, read as the care pages and the verifier read it: a name that is
// not text is the default; an age is 3 when absent, null (not known) when a hand edit left no whole
// number there, else brought into the months the pages know.
Record baby_profile(const Record& cfg) {
  const Record& name = get_value(cfg, "baby_name");
  Record age = 3;
  if (cfg.contains("baby_age_months")) {
    const std::optional<int64_t> months = setting_whole_number(cfg, "baby_age_months");
    age = months ? Record(*months) : Record();
  }
  return Record{{"name", name.is_string() ? name : Record("Bé")},
                {"age_months", age},
                {"setup_completed", present_or(cfg, "setup_completed", false)}};
}

bool flag(const Record& r, const char* key) {
  const Record& v = get_value(r, key);
  return v.is_boolean() ? v.get<bool>() : truthy(v);
}

Record vaccine_alert(ShotCard& shotcard, const Record& cfg) {
  // Without the birth date the parents entered, nothing is due (no stand-in date).
  const Record birth = present_or(cfg, "baby_birth_date", "");
  const Record schedule = shotcard.get_schedule(birth.is_string() ? birth.get<std::string>() : birth.dump());
  const Record& due = get_value(schedule, "due_or_overdue_vaccines");
  Record items = Record::array();
  if (due.is_array())
    for (size_t i = 0; i < due.size() && i < 3; ++i) items.push_back(due[i]);
  const Record& next = get_value(schedule, "next_due_milestone");
  const bool has_next = next.is_object() && !next.empty();
  return Record{{"has_urgent_due", present_or(schedule, "has_urgent_due", false)},
                {"due_count", due.is_array() ? due.size() : 0},
                {"items", std::move(items)},
                {"next_milestone_name", has_next ? present_or(next, "name", "") : Record("")},
                {"next_due_date", has_next ? present_or(next, "due_date", "") : Record("")}};
}

}  // namespace

void register_status_route(RouteTable& routes, const std::shared_ptr<AppContext>& ctx) {
  routes.add(Route{
      .methods = Methods::get,
      .paths = {"/api/status"},
      .handler =
          [ctx](WebRequest&) {
            const Record vision = ctx->vision_tracker       ? ctx->vision_tracker->get_status()
                                  : ctx->vision_error.empty() ? Record::object()
                                                              : Record{{"unavailable", ctx->vision_error}};
            const Record audio = ctx->cryear ? ctx->cryear->get_status() : Record::object();
            // The summary keeps its default age of one month.
            const Record sleep =
                ctx->napbook ? ctx->napbook->get_summary({.adult_holding = flag(vision, "adult_holding"),
                                                          .is_crying = flag(audio, "is_crying"),
                                                          .heard = care_detail::microphone_hears(*ctx, audio)})
                             : Record::object();
            const Record cfg = ctx->load_config().config;
            const Record& stored = get_value(cfg, "remote_access_url");
            const std::string t_url = stored.is_string() ? stored.get<std::string>() : std::string();
            Record tunnel = ctx->farlink ? ctx->farlink->get_status()
                                         : Record{{"active", !t_url.empty()}, {"url", t_url}, {"type", "config"}};
            const Record& reported = get_value(tunnel, "url");
            if ((reported.is_null() || (reported.is_string() && reported.get<std::string>().empty())) && !t_url.empty()) {
              tunnel["url"] = t_url;
              tunnel["active"] = true;
            }
            const Record vaccines = ctx->shotcard ? vaccine_alert(*ctx->shotcard, cfg) : Record::object();
            Record music = ctx->lullbox ? ctx->lullbox->get_status().to_json() : Record::object();
            Record gemini = ctx->secondlook ? ctx->secondlook->get_status() : Record::object();
            return WebResponse::json(Record{
                {"vision", vision},
                {"audio", audio},
                {"music", std::move(music)},
                {"sleep", sleep},
                {"gemini", std::move(gemini)},
                {"tunnel", std::move(tunnel)},
                {"vaccine_alert", vaccines},
                {"baby_profile", baby_profile(cfg)},
                {"telegram", telegram_alerts_entry(*ctx, cfg)}});
          },
  });
}

}  // namespace somnara
