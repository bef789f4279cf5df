// Request records: defaults, nulls, kinds, lenient form values and the 422 error list.
#include "hubgate/request_records.hpp"

#include <gtest/gtest.h>

using namespace somnara;

namespace {

RecordValidation check(const RecordType& t, const std::string& body) { return validate_record(body, t); }

// The error types of a failed validation, as "field:type" (whole-body errors as ":type").
std::vector<std::string> error_list(const RecordValidation& v) {
  std::vector<std::string> out;
  for (const auto& e : v.errors) out.push_back((e.loc.size() > 1 ? e.loc[1] : "") + ":" + e.type);
  return out;
}

TEST(RequestRecords, WholeBodyMustBeOneObject) {
  for (const char* body : {"", "   ", "not json", "[1, 2]", "3", "\"text\"", "null", "{\"a\": "}) {
    RecordValidation v = check(records::config_update(), body);
    EXPECT_FALSE(v.ok()) << body;
    ASSERT_EQ(v.errors.size(), 1u) << body;
    EXPECT_EQ(v.errors[0].loc, std::vector<std::string>{"body"}) << body;
  }
}

TEST(RequestRecords, SettingsUpdateKeepsWhatWasNotSent) {
  EXPECT_EQ(records::config_update().fields.size(), 53u);

  RecordValidation empty = check(records::config_update(), "{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty.record->present_fields().empty());
  EXPECT_TRUE(empty.record->values()["baby_name"].is_null());

  RecordValidation v = check(records::config_update(),
                             R"({"show_baby_box": true, "telegram_bot_token": "  ", "baby_name": null,
                                 "camera_index": "2", "motion_threshold": 12, "cry_alert_enabled": "off",
                                 "baby_age_months": 4.0})");
  ASSERT_TRUE(v.ok()) << v.error_body().dump();
  // Declaration order, not body order; unknown keys dropped; null is present but null.
  EXPECT_EQ(v.record->present_fields().dump(),
            R"({"baby_name":null,"baby_age_months":4,"camera_index":2,"telegram_bot_token":"  ",)"
            R"("motion_threshold":12,"cry_alert_enabled":false})");
  EXPECT_FALSE(v.record->present("show_baby_box"));
  EXPECT_EQ(v.record->int_or("camera_index", 0), 2);

  RecordValidation bad = check(records::config_update(),
                               R"({"baby_name": "Bé Na", "baby_age_months": "ba tháng", "camera_index": 1.5,
                                   "telegram_recipients": {}, "gemini_enabled": "perhaps", "baby_gender": 1})");
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(error_list(bad), (std::vector<std::string>{"baby_age_months:int_parsing", "baby_gender:string_type",
                                                       "gemini_enabled:bool_parsing", "camera_index:int_from_float",
                                                       "telegram_recipients:list_type"}));
}

TEST(RequestRecords, RequiredFieldsDefaultsAndNulls) {
  struct Case {
    const RecordType& type;
    const char* body;
    std::vector<std::string> errors;  // empty: valid
    const char* values;               // the full record when valid
  };
  const Case cases[] = {
      {records::config_toggle(), R"({"key": "language"})", {"value:missing"}, ""},
      {records::config_toggle(), R"({"key": "language", "value": "yes"})", {}, R"({"key":"language","value":true})"},
      {records::config_toggle(), R"({"key": "language", "value": 2})", {"value:bool_parsing"}, ""},
      {records::vaccine_add_request(), R"({})", {"name:missing"}, ""},
      {records::vaccine_add_request(), R"({"name": "Cúm"})", {},
       R"({"milestone_id":"milestone_2m","name":"Cúm","disease":"","injected_date":"","note":"","completed":false})"},
      {records::vaccine_update_request(), R"({"vaccine_id": "bcg", "completed": true, "injected_date": null})",
       {"injected_date:string_type"}, ""},
      {records::growth_record_payload(), R"({"weight_kg": 6.2})", {"height_cm:missing"}, ""},
      {records::growth_record_payload(), R"({"weight_kg": 6.2, "height_cm": 61, "note": null})", {},
       R"({"weight_kg":6.2,"height_cm":61,"head_circ_cm":null,"date":null,"note":null})"},
      {records::play_music_request(), R"({"Filename": "x.wav"})", {},
       R"({"filename":"Tieng_on_trang_White_Noise.wav","loop":true,"volume":null,"adaptive_mic":null})"},
      {records::music_config_request(), R"({"max_volume_pct": "80"})", {},
       R"({"max_volume_pct":80,"target_mic_pct":null,"adaptive_mic_mode":null,"selected_lullaby":null})"},
      {records::telegram_discover_request(), R"({})", {"token:missing"}, ""},
      {records::telegram_discover_request(), R"({"token": ""})", {}, R"({"token":""})"},
      {records::telegram_test(), R"({"recipients": null})", {},
       R"({"token":"","chat_id":"","name":"Người nhà","recipients":null})"},
      {records::camera_preview_request(), R"({"scanned_cameras": null})", {},
       R"({"source_type":"usb","camera_index":0,"brand":"auto","ip":"","username":"admin","password":"",)"
       R"("rtsp_url":"","scanned_cameras":null})"},
      {records::camera_preview_request(), R"({"camera_index": null})", {"camera_index:int_type"}, ""},
      {records::gemini_test_request(), R"({"api_key": 12345})", {"api_key:string_type"}, ""},
  };
  for (const Case& c : cases) {
    RecordValidation v = check(c.type, c.body);
    EXPECT_EQ(error_list(v), c.errors) << c.type.name << " " << c.body;
    if (c.errors.empty() && v.ok()) {
      EXPECT_EQ(v.record->values().dump(), c.values) << c.type.name << " " << c.body;
    }
  }
}

TEST(RequestRecords, ErrorBodyListsFieldAndReason) {
  RecordValidation v = check(records::config_toggle(), R"({"key": null})");
  EXPECT_EQ(v.error_body().dump(),
            R"({"detail":[{"type":"string_type","loc":["body","key"],"msg":"Input should be a valid string","input":null},)"
            R"({"type":"missing","loc":["body","value"],"msg":"Field required"}]})");
}

}  // namespace
