// The moments album's Gemini side against a scripted Gemini with a manual clock: judging a photo,
// the crop to its box, the metadata file and the ranking contact sheet.
#include "fake_gemini.hpp"

#include "secondlook/gemini_hybrid_verifier.hpp"

#include "common/json_file.hpp"
#include "common/utf8.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <thread>

using namespace somnara;
using namespace somnara::testing;

namespace {

struct Album {
  FakeGemini gemini;
  TempDir dir;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::unique_ptr<GeminiHybridVerifier> v;
  explicit Album(Record extra = Record::object()) {
    extra["baby_name"] = "Bé Na";
    v = std::make_unique<GeminiHybridVerifier>(gemini.config(extra), dir.path(), quiet_options(clock));
  }
  Record judge(bool manual) { return v->evaluate_cute_moment(photo(), manual); }
  static cv::Mat photo(int w = 1280, int h = 720, cv::Scalar colour = cv::Scalar(90, 140, 200)) {
    return cv::Mat(h, w, CV_8UC3, colour);
  }
  fs::path meta_path() const { return dir.path() / "moments" / "moments_meta.json"; }
  size_t requests() const { return gemini.service.request_count(); }
};

const Record kAllGood{{"baby_present", true},     {"is_baby_central_subject", true},
                      {"baby_face_clear", true},  {"no_dominant_adults", true},
                      {"privacy_safe", true},     {"approved", true},
                      {"aesthetic_score", 8},     {"clean_crop_box", Record::array({0.1, 0.1, 0.9, 0.9})},
                      {"caption_vi", "Bé cười"}, {"reason_vi", "Ảnh đẹp"}};

Record answer_with(Record r, const Record& changes) {
  for (auto& [k, val] : changes.items()) {
    if (val.is_string() && val.get<std::string>() == "<drop>")
      r.erase(k);
    else
      r[k] = val;
  }
  return r;
}

}  // namespace

TEST(CuteMoment, FilterOffAndNotReadyAnswerWithoutARequest) {
  Album off(Record{{"gemini_filter_moments", false}});
  const Record filter_off{{"checked_by_gemini", false},     {"approved", true},
                          {"privacy_safe", true},           {"has_other_person", false},
                          {"other_person_aesthetic", true}, {"auto_cropped", false},
                          {"aesthetic_score", 8},           {"caption_vi", "Khoảnh khắc của Bé Na (Chụp cục bộ)"},
                          {"reason_vi", "Đã tắt bộ lọc AI"}};
  Album not_ready(Record{{"gemini_enabled", false}});
  const Record refused{
      {"checked_by_gemini", false},
      {"approved", false},
      {"privacy_safe", false},
      {"reason_vi", "Chưa cấu hình hoặc API Key không hợp lệ nên tạm dừng lưu ảnh tự động để bảo vệ quyền riêng tư."}};
  for (bool manual : {false, true}) {
    EXPECT_EQ(off.judge(manual).dump(), filter_off.dump());  // dump: key order counts
    EXPECT_EQ(not_ready.judge(manual).dump(), refused.dump());
  }
  EXPECT_EQ(off.requests() + not_ready.requests(), 0u);
  EXPECT_EQ(off.v->last_moment_eval_time(), 0.0);
}

TEST(CuteMoment, AutomaticJudgementsArePacedAndManualOnesPushThePause) {
  Album a;
  a.gemini.answer_json(kAllGood);
  const Record pause{{"checked_by_gemini", false},
                     {"approved", false},
                     {"reason_vi", "Đang trong thời gian giãn cách kiểm duyệt ảnh."}};
  EXPECT_EQ(a.judge(false)["checked_by_gemini"], true);  // the first call always passes
  a.clock->advance(30);
  EXPECT_EQ(a.judge(false).dump(), pause.dump());
  EXPECT_EQ(a.requests(), 1u);
  EXPECT_EQ(a.judge(true)["checked_by_gemini"], true);  // manual: no pause, but it restarts it
  EXPECT_EQ(a.requests(), 2u);
  a.clock->advance(44);
  EXPECT_EQ(a.judge(false), pause);
  a.clock->advance(1);
  EXPECT_EQ(a.judge(false)["checked_by_gemini"], true);
  EXPECT_EQ(a.requests(), 3u);

  // A failed request also starts the pause.
  a.clock->advance(100);
  a.gemini.set_all(gemini_error(500, "INTERNAL", "boom"));
  EXPECT_EQ(a.judge(false)["approved"], false);
  const double stamped = a.v->last_moment_eval_time();
  EXPECT_EQ(stamped, a.clock->now());
  a.clock->advance(30);
  EXPECT_EQ(a.judge(false), pause);
}

TEST(CuteMoment, PictureProblems) {
  Album a;
  for (bool manual : {false, true}) {
    EXPECT_EQ(a.v->evaluate_cute_moment(cv::Mat(), manual).dump(),
              (Record{{"checked_by_gemini", false}, {"approved", manual}, {"reason_vi", "Lỗi mã hóa ảnh."}}).dump());
  }
  EXPECT_EQ(a.requests(), 0u);
  EXPECT_EQ(a.v->last_moment_eval_time(), 0.0);  // a refused call leaves the pause alone
  // A picture that is not BGR is the caller's fault and reaches it.
  EXPECT_THROW(a.v->evaluate_cute_moment(cv::Mat(720, 1280, CV_8UC1, cv::Scalar(1)), false), cv::Exception);
}

TEST(CuteMoment, ReadingTheAnswer) {
  struct Case {
    const char* what;
    bool manual;
    Record changes;  // applied to kAllGood
    bool approved;
    bool privacy;
    bool other_person;
    int score;
  };
  const std::vector<Case> cases = {
      {"all good", false, {}, true, true, false, 8},
      {"score 6", false, {{"aesthetic_score", 6}}, false, true, false, 6},
      {"score 7", false, {{"aesthetic_score", 7}}, true, true, false, 7},
      {"score 7.9 cut", false, {{"aesthetic_score", 7.9}}, true, true, false, 7},
      {"score 7.5 number", false, {{"aesthetic_score", 7.5}}, true, true, false, 7},
      {"score text 8", false, {{"aesthetic_score", "8"}}, true, true, false, 8},
      {"no score", false, {{"aesthetic_score", "<drop>"}}, false, true, false, 0},
      {"privacy missing", false, {{"privacy_safe", "<drop>"}}, false, false, false, 8},
      {"model disapproves", false, {{"approved", false}}, false, true, false, 8},
      {"approval missing", false, {{"approved", "<drop>"}}, false, true, false, 8},
      {"not central", false, {{"is_baby_central_subject", 0}}, false, true, false, 8},
      {"face empty text", false, {{"baby_face_clear", ""}}, false, true, false, 8},
      {"no baby", false, {{"baby_present", "<drop>"}}, false, true, false, 8},
      {"adults flag missing", false, {{"no_dominant_adults", "<drop>"}}, true, true, false, 8},
      {"adult dominates", false, {{"no_dominant_adults", false}}, false, true, true, 8},
      {"manual raises 5", true, {{"aesthetic_score", 5}}, true, true, false, 8},
      {"manual keeps 9", true, {{"aesthetic_score", 9}}, true, true, false, 9},
      {"manual no baby", true, {{"baby_present", false}, {"privacy_safe", false}}, true, true, false, 8},
      {"manual adult", true, {{"no_dominant_adults", false}}, true, true, true, 8},
      {"manual adults missing", true, {{"no_dominant_adults", "<drop>"}}, true, true, false, 8},
  };
  for (const Case& k : cases) {
    Album a;
    a.gemini.answer_json(answer_with(kAllGood, k.changes));
    const Record r = a.judge(k.manual);
    std::vector<std::string> keys;
    for (auto& [key, val] : r.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"checked_by_gemini", "approved", "privacy_safe", "baby_face_clear",
                                              "has_other_person", "aesthetic_score", "clean_crop_box", "caption_vi",
                                              "reason_vi"}))
        << k.what;
    EXPECT_EQ(r["checked_by_gemini"], true) << k.what;
    EXPECT_EQ(r["approved"], k.approved) << k.what;
    EXPECT_EQ(r["privacy_safe"], k.privacy) << k.what;
    EXPECT_EQ(r["has_other_person"], k.other_person) << k.what;
    EXPECT_EQ(r["aesthetic_score"], k.score) << k.what;
    EXPECT_EQ(r["clean_crop_box"], kAllGood["clean_crop_box"]) << k.what;
  }

  // Missing texts take the defaults; a missing box is null; other kinds of text are written out.
  Album a;
  a.gemini.answer_json(Record{{"baby_present", true}, {"caption_vi", 42}});
  const Record r = a.judge(false);
  EXPECT_EQ(r["caption_vi"], "42");
  EXPECT_EQ(r["reason_vi"], "Đã đánh giá chất lượng chân dung qua AI");
  EXPECT_TRUE(r["clean_crop_box"].is_null());
  EXPECT_EQ(r["baby_face_clear"], false);
  a.clock->advance(50);
  a.gemini.answer_json(Record::object());
  EXPECT_EQ(a.judge(false)["caption_vi"], "Khoảnh khắc đáng yêu của Bé Na");
}

TEST(CuteMoment, FailuresGiveTheClosedRecordInBothModes) {
  const std::string long_error(120, 'q');
  struct Case {
    const char* what;
    FakeResponse answer;
    std::string reason_holds;
  };
  const std::vector<Case> cases = {
      {"score text 7.5", FakeResponse::json(gemini_answer(answer_with(kAllGood, {{"aesthetic_score", "7.5"}}).dump())), ""},
      {"score word", FakeResponse::json(gemini_answer(answer_with(kAllGood, {{"aesthetic_score", "tám"}}).dump())), ""},
      {"not json", FakeResponse::json(gemini_answer("ảnh đẹp lắm")), ""},
      {"json list", FakeResponse::json(gemini_answer("[1, 2]")), ""},
      {"quota", gemini_error(429, "RESOURCE_EXHAUSTED", long_error), ""},
  };
  for (const Case& k : cases) {
    for (bool manual : {false, true}) {
      Album a;
      a.gemini.set_all(k.answer);
      LogCapture logs;
      const Record r = a.judge(manual);
      EXPECT_EQ(r["approved"], false) << k.what;
      std::vector<std::string> keys;
      for (auto& [key, val] : r.items()) keys.push_back(key);
      EXPECT_EQ(keys, (std::vector<std::string>{"checked_by_gemini", "approved", "privacy_safe", "has_other_person",
                                                "other_person_aesthetic", "aesthetic_score", "caption_vi",
                                                "reason_vi"}))
          << k.what;
      EXPECT_EQ(r["aesthetic_score"], 0);
      EXPECT_EQ(r["caption_vi"], "");
      const std::string reason = r["reason_vi"];
      const std::string head = "Tạm hoãn lưu ảnh do chưa kết nối được AI kiểm duyệt riêng tư (";
      ASSERT_EQ(reason.rfind(head, 0), 0u) << reason;
      EXPECT_EQ(reason.back(), ')');
      const std::string error = reason.substr(head.size(), reason.size() - head.size() - 1);
      EXPECT_LE(utf8_length(error), 80u) << k.what;
      EXPECT_TRUE(logs.contains("[SecondLook] Lỗi evaluate_cute_moment: " + error)) << k.what;
      if (std::string(k.what) == "quota") {
        EXPECT_EQ(utf8_length(error), 80u);
        EXPECT_NE(error.find("qqqq"), std::string::npos);
      }
    }
  }
}

TEST(CuteMoment, TheRequestAndTheLogLine) {
  for (bool manual : {false, true}) {
    Album a;
    a.gemini.answer_json(kAllGood);
    LogCapture logs;
    a.v->evaluate_cute_moment(Album::photo(1920, 1080), manual);
    ASSERT_EQ(a.requests(), 1u);
    const RecordedRequest req = a.gemini.service.requests()[0];
    EXPECT_EQ(req.json()["generationConfig"]["temperature"], 0.1);
    const auto parts = request_parts(req);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].first, "image");
    EXPECT_EQ(decode_jpeg(parts[0].second).size(), cv::Size(800, 450));
    const std::string& prompt = parts[1].second;
    const std::string own = manual ? "\nBạn là Trợ lý Nhiếp ảnh Gia Đình của Somnara AI cho bé Bé Na.\n"
                                   : "chụp TỰ ĐỘNG để lưu vào Album Kỷ Niệm của bé Bé Na.\n";
    const std::string other = manual ? "Strict Baby Photo Critic" : "CHỦ ĐỘNG BẤM CHỤP";
    EXPECT_NE(prompt.find(own), std::string::npos) << prompt;
    EXPECT_EQ(prompt.find(other), std::string::npos);
    EXPECT_EQ(a.v->get_usage_stats()["calls_by_type"]["moment_judge"], 1);
    EXPECT_TRUE(logs.contains(
        "[SecondLook] Duyệt ảnh Cute Moment (gemini-2.5-flash): approved=True, face_clear=True, privacy_safe=True, "
        "score=8 -> Ảnh đẹp"));
  }
}

TEST(SmartCrop, CropsOnlyToAUsableBox) {
  cv::Mat frame(720, 1280, CV_8UC3);
  cv::randu(frame, 0, 255);
  struct Case {
    Record review;
    enum { same, copy } kind;
    cv::Rect area;
  };
  auto review = [](Record box) { return Record{{"auto_cropped", true}, {"clean_crop_box", box}}; };
  const std::vector<Case> cases = {
      {review({0.9, 0.1, 0.1, 0.9}), Case::copy, {128, 72, 1024, 576}},
      {review({-0.2, 0.0, 1.3, 1.0}), Case::copy, {0, 0, 1280, 720}},
      {review({0.4, 0.1, 0.6, 0.9}), Case::same, {}},   // 256 px wide, under 281
      {review({0.1, 0.4, 0.9, 0.61}), Case::same, {}},  // 151 px high, under 158
      {review({0.1, 0.1, 0.9}), Case::same, {}},
      {review({0.1, "a", 0.9, 0.9}), Case::same, {}},
      {review(nullptr), Case::same, {}},
      {Record{{"clean_crop_box", Record::array({0.1, 0.1, 0.9, 0.9})}}, Case::same, {}},
      {Record{{"auto_cropped", 1}, {"clean_crop_box", Record::array({0.1, 0.1, 0.9, 0.9})}}, Case::same, {}},
  };
  for (const Case& k : cases) {
    const cv::Mat out = GeminiHybridVerifier::apply_smart_crop(frame, k.review);
    if (k.kind == Case::same) {
      EXPECT_EQ(out.data, frame.data) << k.review.dump();
      EXPECT_EQ(out.size(), frame.size());
    } else {
      EXPECT_NE(out.data, frame.data) << k.review.dump();
      ASSERT_EQ(out.size(), k.area.size()) << k.review.dump();
      EXPECT_EQ(cv::norm(out, frame(k.area), cv::NORM_INF), 0.0);
    }
  }
  EXPECT_THROW(GeminiHybridVerifier::apply_smart_crop(frame, Record::array({1, 2})), std::invalid_argument);
  EXPECT_EQ(GeminiHybridVerifier::apply_smart_crop(cv::Mat(), Record{{"auto_cropped", true},
                                                                     {"clean_crop_box", Record::array({0, 0, 1, 1})}})
                .empty(),
            true);
}

TEST(MomentsMeta, CopyRuleOrderAndTheExactText) {
  Album a;
  const fs::path path = a.meta_path();
  ASSERT_FALSE(fs::exists(path.parent_path()));
  EXPECT_EQ(a.v->load_moments_metadata(), Record::object());
  EXPECT_FALSE(fs::exists(path.parent_path()));  // a load creates nothing

  a.v->save_moment_metadata("moment_20261103_210509.jpg", Record::object());
  const std::string first_time = display_time(a.clock->now());
  a.clock->advance(61);
  a.v->save_moment_metadata("2026-11-03/moment_20261103_210509.jpg",
                            Record{{"caption_vi", nullptr},
                                   {"aesthetic_score", 9},
                                   {"approved", true},
                                   {"is_manual", true},
                                   {"google_drive_path", "/x"},
                                   {"checked_by_gemini", true},
                                   {"created_at", "bỏ qua"}});
  const std::string second_time = display_time(a.clock->now());
  a.clock->advance(5);
  a.v->save_moment_metadata("moment_20261103_220000.jpg", Record{{"caption_vi", "Bé ngủ ngoan"}});
  const std::string third_time = display_time(a.clock->now());

  std::string golden =
      read_text_file(source_dir() / "secondlook" / "tests" / "golden" / "moments_meta.json").data;
  for (const std::string& t : {first_time, second_time, third_time}) golden.replace(golden.find("{{time}}"), 8, t);
  EXPECT_EQ(read_text_file(path).data, golden);

  // Saving a key again replaces its whole entry where it stands.
  a.clock->advance(7);
  a.v->save_moment_metadata("moment_20261103_210509.jpg",
                            Record{{"caption_vi", "Nụ cười"}, {"has_other_person", true}, {"aesthetic_score", 7}});
  const Record all = a.v->load_moments_metadata();
  std::vector<std::string> keys;
  for (auto& [k, val] : all.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"moment_20261103_210509.jpg", "2026-11-03/moment_20261103_210509.jpg",
                                            "moment_20261103_220000.jpg"}));
  EXPECT_EQ(all["moment_20261103_210509.jpg"].dump(),
            (Record{{"caption_vi", "Nụ cười"},
                    {"aesthetic_score", 7},
                    {"has_other_person", true},
                    {"checked_by_gemini", false},
                    {"created_at", display_time(a.clock->now())}})
                .dump());
}

TEST(MomentsMeta, DamagedFileIsSetAsideAndANewOneStarted) {
  for (const std::string damaged : {"[1, 2]", "{\"a\": ", "\"text\""}) {
    Album a;
    const fs::path path = a.meta_path();
    fs::create_directories(path.parent_path());
    write_file_atomic(path, damaged);
    EXPECT_EQ(a.v->load_moments_metadata(), Record::object());
    EXPECT_EQ(read_text_file(path).data, damaged);  // a load changes nothing
    LogCapture logs;
    a.v->save_moment_metadata("moment_1.jpg", Record{{"aesthetic_score", 9}});
    EXPECT_TRUE(logs.contains("[SecondLook] Lỗi lưu metadata moment: ")) << damaged;
    EXPECT_EQ(read_text_file(path.string() + ".corrupt").data, damaged);
    const Record now = a.v->load_moments_metadata();
    ASSERT_EQ(now.size(), 1u) << damaged;
    EXPECT_EQ(now["moment_1.jpg"]["aesthetic_score"], 9);
  }
  // A folder in the file's place: the line, and nothing else happens.
  Album a;
  fs::create_directories(a.meta_path());
  LogCapture logs;
  a.v->save_moment_metadata("moment_1.jpg", Record::object());
  EXPECT_TRUE(logs.contains("[SecondLook] Lỗi lưu metadata moment: "));
  EXPECT_TRUE(fs::is_directory(a.meta_path()));
  EXPECT_EQ(a.v->load_moments_metadata(), Record::object());
}

TEST(MomentsMeta, ConcurrentSavesLoseNothingAndLoadsSeeWholeFiles) {
  Album a;
  std::atomic<bool> done{false};
  std::atomic<int> bad_loads{0}, loads{0};
  std::thread reader([&] {
    while (!done) {
      // Once the file exists every load must see it whole. (Asked before the load: a file that a
      // writer makes while the load runs may or may not be seen.)
      const bool existed = fs::exists(a.meta_path());
      const Record r = a.v->load_moments_metadata();
      if (!r.is_object()) ++bad_loads;
      if (existed && r.empty()) ++bad_loads;
      ++loads;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 8; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i)
        a.v->save_moment_metadata("w" + std::to_string(t) + "_" + std::to_string(i) + ".jpg",
                                  Record{{"aesthetic_score", i}});
    });
  for (auto& w : writers) w.join();
  done = true;
  reader.join();
  const Record all = a.v->load_moments_metadata();
  EXPECT_EQ(all.size(), 400u);
  for (int t = 0; t < 8; ++t)
    for (int i = 0; i < 50; ++i)
      EXPECT_EQ(get_value(all, "w" + std::to_string(t) + "_" + std::to_string(i) + ".jpg")["aesthetic_score"], i);
  EXPECT_EQ(bad_loads.load(), 0);
  EXPECT_GT(loads.load(), 0);
}

namespace {

std::vector<cv::Mat> candidates(size_t n) {
  std::vector<cv::Mat> out;
  for (size_t i = 0; i < n; ++i)
    out.push_back(Album::photo(640 + 10 * static_cast<int>(i), 360, cv::Scalar(200, 190 - 5 * i, 180)));
  return out;
}

cv::Mat sent_sheet(const Album& a) {
  return decode_jpeg(request_parts(a.gemini.service.requests().back())[0].second);
}

}  // namespace

TEST(MomentRanking, ContactSheetLayout) {
  struct Case {
    size_t n;
    cv::Size sheet;
    cv::Size sent;
    std::vector<cv::Point> black_cells;  // top-left corners of filler cells
  };
  const std::vector<Case> cases = {
      {1, {960, 480}, {960, 480}, {{480, 0}}},
      {5, {1440, 960}, {1440, 960}, {{960, 480}}},
      {12, {1440, 1920}, {1152, 1536}, {}},
      {13, {1440, 1920}, {1152, 1536}, {}},
  };
  for (const Case& k : cases) {
    const std::vector<cv::Mat> c = candidates(k.n);
    const std::vector<cv::Mat> before = [&] {
      std::vector<cv::Mat> copies;
      for (const cv::Mat& m : c) copies.push_back(m.clone());
      return copies;
    }();
    const cv::Mat sheet = GeminiHybridVerifier::build_moment_contact_sheet(c);
    ASSERT_EQ(sheet.size(), k.sheet) << k.n;
    for (size_t i = 0; i < c.size(); ++i) EXPECT_EQ(cv::norm(c[i], before[i], cv::NORM_INF), 0.0);  // untouched
    const int cols = k.sheet.width / 480;
    for (size_t t = 0; t < std::min<size_t>(k.n, 12); ++t) {
      const cv::Point o(static_cast<int>(t) % cols * 480, static_cast<int>(t) / cols * 480);
      EXPECT_EQ(sheet.at<cv::Vec3b>(o + cv::Point(60, 12)), cv::Vec3b(0, 0, 0)) << t;  // inside the box
      EXPECT_EQ(sheet.at<cv::Vec3b>(o + cv::Point(60, 8)), cv::Vec3b(255, 215, 0)) << t;
      EXPECT_EQ(sheet.at<cv::Vec3b>(o + cv::Point(110, 30)), cv::Vec3b(255, 215, 0)) << t;
      cv::Mat tile;
      cv::resize(c[t], tile, cv::Size(480, 480), 0, 0, cv::INTER_LINEAR);
      EXPECT_EQ(sheet.at<cv::Vec3b>(o + cv::Point(300, 300)), tile.at<cv::Vec3b>(300, 300)) << t;
    }
    for (const cv::Point& o : k.black_cells)
      EXPECT_EQ(cv::countNonZero(sheet(cv::Rect(o, cv::Size(480, 480))).reshape(1)), 0);

    Album a;
    a.gemini.answer_json(Record{{"selected_indices", Record::array({13, 12, 1})}});
    const Record r = a.v->rank_moments_mosaic(c);
    ASSERT_EQ(a.requests(), 1u);
    EXPECT_EQ(sent_sheet(a).size(), k.sent) << k.n;
    EXPECT_EQ(r["ranked_indices"], k.n >= 12 ? Record::array({11, 0}) : Record::array({0}));
  }
  EXPECT_THROW(GeminiHybridVerifier::build_moment_contact_sheet({Album::photo(), cv::Mat()}), std::invalid_argument);
  Album a;
  EXPECT_THROW(a.v->rank_moments_mosaic({Album::photo(), cv::Mat(100, 100, CV_8UC1)}), std::invalid_argument);
  EXPECT_THROW(a.v->rank_moments_mosaic({cv::Mat(100, 100, CV_8UC4)}), std::invalid_argument);
  EXPECT_EQ(a.v->rank_moments_mosaic({}).dump(), R"({"ranked_indices":[],"captions":{}})");
  EXPECT_EQ(a.requests(), 0u);
}

TEST(MomentRanking, ReadingTheAnswer) {
  const Record caps{{"1", "Bé cười"}, {"3", "Bé ngáp"}};
  auto range = [](int n) {
    Record r = Record::array();
    for (int i = 0; i < n; ++i) r.push_back(i);
    return r;
  };
  struct Case {
    size_t n;
    FakeResponse answer;
    Record indices;
    Record captions;
    bool logged;
  };
  auto answer = [](const Record& r) { return FakeResponse::json(gemini_answer(r.dump())); };
  const std::vector<Case> cases = {
      {12, answer({{"selected_indices", Record::parse(R"([3, 3, 15, 0, "2", 1, 2.0, 1.5, -1, true])")}, {"captions", caps}}),
       Record::array({2, 2, 0}), caps, false},
      {12, answer({{"selected_indices", Record::array({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11})}}), range(11),
       Record::object(), false},
      {12, answer({{"selected_indices", Record::array()}, {"captions", caps}}), range(10), caps, false},
      {12, answer({{"selected_indices", "1, 2"}, {"captions", caps}}), range(10), caps, false},
      {3, answer({{"captions", caps}}), range(3), caps, false},
      {12, answer({{"selected_indices", 3}, {"captions", caps}}), range(10), Record::object(), true},
      {12, answer({{"selected_indices", nullptr}}), range(10), Record::object(), true},
      {4, FakeResponse::json(gemini_answer("[1, 2]")), range(4), Record::object(), true},
      {4, gemini_error(503, "UNAVAILABLE", "overloaded"), range(4), Record::object(), true},
  };
  for (const Case& k : cases) {
    Album a;
    a.gemini.set_all(k.answer);
    LogCapture logs;
    const Record r = a.v->rank_moments_mosaic(candidates(k.n));
    EXPECT_EQ(r["ranked_indices"], k.indices) << k.answer.body;
    EXPECT_EQ(r["captions"].dump(), k.captions.dump()) << k.answer.body;
    EXPECT_EQ(logs.contains("[SecondLook] Lỗi rank_moments_mosaic: "), k.logged) << k.answer.body;
  }
}

TEST(MomentRanking, TheRequest) {
  Album a;
  a.gemini.answer_json(Record{{"selected_indices", Record::array({1})}});
  a.v->rank_moments_mosaic(candidates(1));
  const RecordedRequest req = a.gemini.service.requests()[0];
  EXPECT_EQ(req.json()["generationConfig"]["temperature"], 0.1);
  EXPECT_EQ(req.json()["generationConfig"]["responseMimeType"], "application/json");
  const auto parts = request_parts(req);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].first, "image");
  const std::string& prompt = parts[1].second;
  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = prompt.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(prompt.substr(start, end - start));
  ASSERT_EQ(lines.size(), 18u);
  EXPECT_EQ(prompt.back(), '\n');
  EXPECT_EQ(lines[0], "");
  EXPECT_EQ(lines[2], "Đây là bản ghép Mosaic gồm 1 bức ảnh ứng viên được đánh số từ #1 đến #1 của bé Bé Na.");
  EXPECT_EQ(lines[13], "  \"selected_indices\": [1, 2, 3],");
  EXPECT_EQ(lines[15], "    \"1\": \"string caption\"");
  EXPECT_EQ(a.v->get_usage_stats()["calls_by_type"]["moment_judge"], 1);
}
