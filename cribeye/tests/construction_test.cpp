// Construction: settings from the configuration record, the crib zone as built at start-up, the
// model and font loading with their printed lines, and the status record of a fresh tracker.
#include "tracker_fixture.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <functional>
#include <limits>

using namespace somnara;
using namespace somnara::cribeye_test;
using somnara::testing::LogCapture;
using somnara::testing::TempDir;

TEST(TrackerConstruction, DefaultsPrintOnlyTheLoadingLineAndGiveTheFreshStatus) {
  TrackerHome home;
  auto clock = std::make_shared<ManualClock>(1'800'000'000.0);
  LogCapture log;
  auto t = make_tracker(home.path(), {}, {}, {.clock = clock});

  EXPECT_EQ(log.lines(), std::vector<std::string>{"[VisionTracker] Loading YOLOv8-pose from " +
                                                  (home.path() / "models" / "yolov8n-pose.pt").string() +
                                                  " on CPU..."});
  EXPECT_EQ(t->device(), "cpu");
  EXPECT_FALSE(t->has_face_detector());
  EXPECT_TRUE(t->has_truetype_fonts());
  EXPECT_FALSE(t->initial_crib_calibrated);
  EXPECT_FALSE(t->is_running);
  EXPECT_TRUE(fs::is_directory(home.path() / "moments"));
  EXPECT_EQ(t->moments_dir(), home.path() / "moments");
  EXPECT_DOUBLE_EQ(t->last_moment_time, 1'800'000'000.0 - 270.0);
  EXPECT_TRUE(t->get_latest_frame().empty());
  EXPECT_TRUE(t->get_latest_frame(false).empty());
  auto [frame, face] = t->get_snapshot_frame();
  EXPECT_TRUE(frame.empty());
  EXPECT_TRUE(face.is_null());

  const Record want = Record::parse(R"({
    "baby_detected": false, "adult_holding": false, "covered_face": false,
    "baby_status": "Đang quét...", "sleep_pose": "Đang quét...", "is_swaddled": false,
    "motion_score": 0.0, "fps": 0.0, "breathing_bpm": null, "breathing_status": "Đang đo...",
    "inside_safe_zone": true,
    "safe_zone": {"enabled": true, "top": 0.15, "bottom": 0.88, "left": 0.08, "right": 0.92,
                  "polygon": [[0.08, 0.15], [0.92, 0.15], [0.92, 0.88], [0.08, 0.88]]},
    "pipeline_error": null, "camera_connected": false})");
  const Record status = t->get_status();
  EXPECT_EQ(status, want);
  EXPECT_EQ(status.dump(), want.dump());  // key order too
  EXPECT_EQ(t->last_verified_safe_zone(), want["safe_zone"]["polygon"]);
}

TEST(TrackerConstruction, StatusRoundsAndDerivesInsideSafeZone) {
  TrackerHome home;
  auto t = make_tracker(home.path());
  struct Case {
    bool detected, near_edge;
    double motion, fps;
    bool inside;
    double motion_out, fps_out;
  } cases[] = {
      {false, true, 12.34, 14.96, true, 12.3, 15.0},
      {true, true, 12.36, 0.0, false, 12.4, 0.0},
      {true, false, 0.05, 7.25, true, 0.1, 7.2},
  };
  for (const auto& c : cases) {
    t->baby_detected = c.detected;
    t->is_near_edge = c.near_edge;
    t->motion_score = c.motion;
    t->fps_actual = c.fps;
    const Record s = t->get_status();
    EXPECT_EQ(s["inside_safe_zone"], c.inside);
    EXPECT_DOUBLE_EQ(s["motion_score"].get<double>(), c.motion_out);
    EXPECT_DOUBLE_EQ(s["fps"].get<double>(), c.fps_out);
  }
  EXPECT_TRUE(t->set_switch("danger_zone_enabled", false));
  EXPECT_EQ(t->get_status()["safe_zone"]["enabled"], false);
  EXPECT_FALSE(t->set_switch("is_running", true));
  EXPECT_FALSE(t->is_running);
}

TEST(TrackerConstruction, CribZoneFromSettings) {
  struct Case {
    const char* name;
    Record top, bottom, left, right, y_pct, x_pct, polygon;
    Record want_polygon;
    bool calibrated;
  } cases[] = {
      {"0..1000 scale and pixels", 150, 1100, 0.08, 1000.5, nullptr, nullptr, nullptr,
       Record::parse("[[0.08,0.15],[0.782,0.15],[0.782,0.99],[0.08,0.99]]"), false},
      {"vertical 360 is the 0..1000 scale", 360, 0.88, 0.08, 0.92, nullptr, nullptr, nullptr,
       Record::parse("[[0.08,0.36],[0.92,0.36],[0.92,0.88],[0.08,0.88]]"), false},
      {"unreadable text takes the default", "abc", "0.8", -0.2, 1.0, nullptr, nullptr, nullptr,
       Record::parse("[[0.01,0.18],[0.99,0.18],[0.99,0.8],[0.01,0.8]]"), false},
      {"danger_zone percents replace bottom and right", 0.15, 0.88, 0.08, 0.92, 0.75, 0.7, nullptr,
       Record::parse("[[0.08,0.15],[0.7,0.15],[0.7,0.75],[0.08,0.75]]"), false},
      {"four-point polygon", 0.15, 0.88, 0.08, 0.92, 0.75, nullptr,
       Record::parse("[[0.1,0.2],[0.9,0.25],[0.85,0.8],[0.12,0.82]]"),
       Record::parse("[[0.1,0.2],[0.9,0.25],[0.85,0.8],[0.12,0.82]]"), true},
      {"polygon points are cleaned, extra items ignored", 0.15, 0.88, 0.08, 0.92, nullptr, nullptr,
       Record::parse(R"([[100,"180"],[900,200,7],[1280.5,700],[0.1,0.9]])"),
       Record::parse("[[0.1,0.18],[0.9,0.2],[0.99,0.7],[0.1,0.9]]"), true},
      // One corner that holds no number: a default there would make up a corner of the crib.
      {"a corner without a number falls back to the rectangle", 0.15, 0.88, 0.08, 0.92, nullptr, nullptr,
       Record::parse(R"([[0.2,0.15],[0.8,0.15],[0.8,"x"],[0.2,0.9]])"),
       Record::parse("[[0.08,0.15],[0.92,0.15],[0.92,0.88],[0.08,0.88]]"), false},
      {"three points fall back to the rectangle", 0.15, 0.88, 0.08, 0.92, nullptr, nullptr,
       Record::parse("[[0.1,0.2],[0.9,0.25],[0.85,0.8]]"),
       Record::parse("[[0.08,0.15],[0.92,0.15],[0.92,0.88],[0.08,0.88]]"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrackerHome home;
    VisionTrackerSettings s;
    s.safe_zone_top = c.top;
    s.safe_zone_bottom = c.bottom;
    s.safe_zone_left = c.left;
    s.safe_zone_right = c.right;
    s.danger_zone_y_percent = c.y_pct;
    s.danger_zone_x_percent = c.x_pct;
    s.safe_zone_polygon = c.polygon;
    auto t = make_tracker(home.path(), s);
    const SafeZone z = t->safe_zone();
    EXPECT_EQ(z.polygon, c.want_polygon);
    EXPECT_EQ(t->initial_crib_calibrated, c.calibrated);
    EXPECT_EQ(t->last_verified_safe_zone(), c.want_polygon);
    // The edges are the polygon's bounding box.
    double xs[4], ys[4];
    for (int i = 0; i < 4; ++i) {
      xs[i] = c.want_polygon[i][0].get<double>();
      ys[i] = c.want_polygon[i][1].get<double>();
    }
    EXPECT_DOUBLE_EQ(z.left.get<double>(), *std::min_element(xs, xs + 4));
    EXPECT_DOUBLE_EQ(z.right.get<double>(), *std::max_element(xs, xs + 4));
    EXPECT_DOUBLE_EQ(z.top.get<double>(), *std::min_element(ys, ys + 4));
    EXPECT_DOUBLE_EQ(z.bottom.get<double>(), *std::max_element(ys, ys + 4));
  }
}

TEST(TrackerConstruction, ReversedRectangleIsPutInOrderWithOneLine) {
  TrackerHome home;
  VisionTrackerSettings s;
  s.safe_zone_top = 0.9;
  s.safe_zone_bottom = 0.2;
  s.safe_zone_left = 0.8;
  s.safe_zone_right = 0.1;
  LogCapture log;
  auto t = make_tracker(home.path(), s);
  EXPECT_EQ(t->safe_zone().polygon, Record::parse("[[0.1,0.2],[0.8,0.2],[0.8,0.9],[0.1,0.9]]"));
  EXPECT_EQ(log.count("Crib zone edges were given in reverse"), 1u);
  EXPECT_TRUE(t->_is_point_in_safe_zone(640, 360, 1280, 720));
}

TEST(TrackerConstruction, RefusedSettings) {
  TrackerHome home;
  auto refused = [&](VisionTrackerSettings s) {
    EXPECT_THROW(make_tracker(home.path(), s), std::invalid_argument);
  };
  refused({.fps = 0});
  refused({.fps = -5});
  refused({.width = 0});

  // A moments folder that cannot be made (a file stands in the way) costs the album, not the
  // tracker: it is built with moments off, and one line says why.
  home.dir.write("blocked", "x");
  somnara::testing::LogCapture log;
  auto t = make_tracker(home.path(), {.moments_dir = (home.path() / "blocked" / "m").string()});
  EXPECT_FALSE(t->cute_moments_enabled.load());
  EXPECT_TRUE(log.contains("[VisionTracker] ⚠️ Không tạo được thư mục khoảnh khắc " +
                           (home.path() / "blocked" / "m").string()));
}

TEST(TrackerSettings, FromConfigReadsKeys) {
  const VisionTrackerSettings s = VisionTrackerSettings::from_config(Record::parse(R"({
    "camera_index": 2.9, "motion_threshold": 25, "prone_alert_enabled": false, "show_skeleton": true,
    "safe_zone_top": "150", "safe_zone_polygon": null, "moments_dir": null, "model_path": "pose.pt",
    "danger_zone_y_percent": 0.7, "unrelated": [1, 2]})"));
  EXPECT_EQ(s.camera_index, 2);
  EXPECT_DOUBLE_EQ(s.motion_threshold, 25.0);
  EXPECT_FALSE(s.prone_alert_enabled);
  EXPECT_TRUE(s.show_skeleton);
  EXPECT_EQ(s.safe_zone_top, "150");
  EXPECT_TRUE(s.safe_zone_polygon.is_null());
  EXPECT_EQ(s.model_path, "pose.pt");
  EXPECT_EQ(s.danger_zone_y_percent, 0.7);
  EXPECT_EQ(s.width, 1280);
  EXPECT_EQ(s.height, 720);
  EXPECT_EQ(s.fps, 15);
  // Numbers beyond their settings-table range are brought into it.
  EXPECT_EQ(VisionTrackerSettings::from_config(Record{{"camera_index", 1e12}}).camera_index, 9999);
  EXPECT_DOUBLE_EQ(VisionTrackerSettings::from_config(Record{{"motion_threshold", -3}}).motion_threshold, 0.0);
}

// config.json edited by hand with one camera setting of another kind, or a crib polygon that cannot be
// read: the host's path (settings from the record, then the tracker) still builds the tracker, with
// that setting at its default and one start-log line naming the key. Before, one such value threw and
// left the monitor with no camera side at all: no picture and no picture alarm.
TEST(TrackerSettings, AHandEditedSettingOfTheWrongKindIsItsDefaultWithOneLineNamingTheKey) {
  using Check = std::function<bool(const VisionTracker&, const fs::path&)>;
  struct Case {
    const char* key;
    Record value;
    Check at_default;
  };
  const Check nothing_else = [](const VisionTracker&, const fs::path&) { return true; };
  const Case cases[] = {
      {"prone_alert_enabled", 1, [](const VisionTracker& t, const fs::path&) { return t.prone_alert_enabled.load(); }},
      {"danger_zone_enabled", "true",
       [](const VisionTracker& t, const fs::path&) { return t.danger_zone_enabled.load(); }},
      {"covered_face_alert", "false", [](const VisionTracker& t, const fs::path&) { return t.covered_face_alert.load(); }},
      {"breathing_monitor_enabled", 0,
       [](const VisionTracker& t, const fs::path&) { return t.breathing_monitor_enabled.load(); }},
      {"show_baby_box", "true", [](const VisionTracker& t, const fs::path&) { return !t.show_baby_box.load(); }},
      {"camera_index", "0", [](const VisionTracker& t, const fs::path&) { return t.camera_index() == CameraSource(0); }},
      {"camera_index", Record::array({2}),
       [](const VisionTracker& t, const fs::path&) { return t.camera_index() == CameraSource(0); }},
      {"motion_threshold", "abc", [](const VisionTracker& t, const fs::path&) { return t.motion_threshold.load() == 18.0; }},
      {"motion_threshold", true, [](const VisionTracker& t, const fs::path&) { return t.motion_threshold.load() == 18.0; }},
      {"moments_dir", 5, [](const VisionTracker& t, const fs::path& home) { return t.moments_dir() == home / "moments"; }},
      {"model_path", Record{{"file", "x.pt"}}, nothing_else},  // the default model is the one loaded
      {"safe_zone_polygon", Record::parse("[[0.1,0.2],[0.9],[0.85,0.8],[0.1,0.8]]"), nothing_else},
      {"safe_zone_polygon", Record::parse("[[0.1,0.2],0.5,[0.85,0.8],[0.1,0.8]]"), nothing_else},
      {"safe_zone_polygon", Record::parse("[[0.1,0.2],[0.9,0.2],[0.9,0.8]]"), nothing_else},
      {"safe_zone_polygon", "abc", nothing_else},
  };
  // The crib's edges, which the zone falls back to (cleaned as always: the 0..1000 scale, fractions, text).
  const Record edges{{"safe_zone_top", "0.2"}, {"safe_zone_bottom", 800}, {"safe_zone_left", 0.1}, {"safe_zone_right", 0.9}};
  const Record edge_zone = Record::parse("[[0.1,0.2],[0.9,0.2],[0.9,0.8],[0.1,0.8]]");
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " = " + c.value.dump());
    TrackerHome home;
    Record config = edges;
    config[c.key] = c.value;
    LogCapture log;
    std::unique_ptr<VisionTracker> t;
    ASSERT_NO_THROW(t = make_tracker(home.path(), VisionTrackerSettings::from_config(config)));
    EXPECT_TRUE(c.at_default(*t, home.path()));
    EXPECT_EQ(t->safe_zone().polygon, edge_zone);
    EXPECT_FALSE(t->initial_crib_calibrated);
    EXPECT_TRUE(log.contains("[VisionTracker] Loading YOLOv8-pose from " + (home.path() / "models" / "yolov8n-pose.pt").string()))
        << one_text(log.lines());
    std::vector<std::string> config_lines;
    for (const std::string& l : log.lines())
      if (l.rfind("[Config] ", 0) == 0) config_lines.push_back(l);
    ASSERT_EQ(config_lines.size(), 1u) << one_text(log.lines());
    EXPECT_NE(config_lines[0].find(std::string("⚠️ ") + c.key + " = " + dump_compact(c.value) + " trong config.json"),
              std::string::npos)
        << config_lines[0];
  }
}

TEST(TrackerConstruction, PoseModelPathResolution) {
  TempDir cwd_dir("cribeye-cwd");
  cwd_dir.write("here.pt", "x");
  const fs::path old_cwd = fs::current_path();
  fs::current_path(cwd_dir.path());
  struct Case {
    const char* model_path;
    std::vector<std::string> files;  // created in the installation folder
    std::string want;                // relative to the installation folder, or as given
    bool under_home;
  } cases[] = {
      {"", {"models/yolov8n-pose.pt"}, "models/yolov8n-pose.pt", true},
      {"", {"yolov8n-pose.pt"}, "yolov8n-pose.pt", true},
      {"", {}, "yolov8n-pose.pt", true},  // not tested for existence
      {"here.pt", {"models/here.pt"}, "here.pt", false},  // present in the working folder
      {"named.pt", {"models/named.pt"}, "models/named.pt", true},
      {"absent.pt", {}, "absent.pt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model_path);
    TempDir home;
    for (const auto& f : c.files) home.write(f, "x");
    auto seen = std::make_shared<std::vector<fs::path>>();
    LogCapture log;
    try {
      VisionTracker t({.model_path = c.model_path}, home.path(), {}, {}, {.pose_loader = fake_pose_loader(seen)});
    } catch (const std::runtime_error&) {
    }
    const fs::path want = c.under_home ? home.path() / c.want : fs::path(c.want);
    ASSERT_EQ(seen->size(), 1u);
    EXPECT_EQ(seen->front(), want);
    EXPECT_TRUE(log.contains("[VisionTracker] Loading YOLOv8-pose from " + want.string() + " on CPU..."));
  }
  // An absolute path is used as it is.
  TempDir home;
  auto seen = std::make_shared<std::vector<fs::path>>();
  VisionTracker t({.model_path = (cwd_dir.path() / "here.pt").string()}, home.path(), {}, {},
                  {.pose_loader = fake_pose_loader(seen)});
  EXPECT_EQ(seen->front(), cwd_dir.path() / "here.pt");
  fs::current_path(old_cwd);
}

TEST(TrackerConstruction, FaceDetectorLinesByModelFile) {
  struct Case {
    const char* source;  // test data file copied in as the detector model; empty: a broken file
    bool loaded;
    const char* line;
  } cases[] = {
      {"tiny_yunet.onnx", true, "[VisionTracker] Loaded YuNet Face Detector successfully."},
      {"tiny_yunet_short.onnx", false, "[VisionTracker] Warning: YuNet Face Detector failed: output \"loc\""},
      {"", false, "[VisionTracker] Warning: YuNet Face Detector failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    TrackerHome home;
    const fs::path dest = home.path() / "models" / "face_detection_yunet.onnx";
    if (*c.source) fs::copy_file(data_file(c.source), dest);
    else home.dir.write("models/face_detection_yunet.onnx", "not a model");
    LogCapture log;
    auto t = make_tracker(home.path(), {.width = 320, .height = 240});
    EXPECT_EQ(t->has_face_detector(), c.loaded);
    ASSERT_FALSE(log.lines().empty());
    EXPECT_EQ(log.lines().front().rfind(c.line, 0), 0u) << log.lines().front();
    EXPECT_EQ(log.lines().size(), 2u);  // the detector line, then the pose-model line
  }
}

TEST(TrackerConstruction, MissingFontsWarnAndFallBackToPlainText) {
  TrackerHome home;
  LogCapture log;
  auto t = make_tracker(home.path(), {.width = 640, .height = 360}, {},
                        {.font_candidates = {"/nonexistent/a.ttf", "/nonexistent/b.ttf"}});
  EXPECT_FALSE(t->has_truetype_fonts());
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].rfind("[VisionTracker] Warning: font loading failed (", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find("/nonexistent/b.ttf"), std::string::npos);
  EXPECT_EQ(lines[1].substr(lines[1].size() - 16), "), using default");

  // The placeholder still carries both lines of text, in the plain font.
  const cv::Mat ph = t->_make_disconnected_frame();
  cv::Mat warn_mask, body_mask;
  cv::inRange(ph, cv::Scalar(100, 100, 255), cv::Scalar(100, 100, 255), warn_mask);
  cv::inRange(ph, cv::Scalar(190, 180, 180), cv::Scalar(190, 180, 180), body_mask);
  EXPECT_GT(cv::countNonZero(warn_mask), 50);
  EXPECT_GT(cv::countNonZero(body_mask), 50);
}
