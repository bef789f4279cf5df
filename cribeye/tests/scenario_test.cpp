// Replays frame scenarios (cribeye/tests/data/scenarios/*.json) through the real frame pipeline with a
// manual clock, a pose network whose output encodes the scripted persons, a scripted face detector,
// a recording sleep feed and recording host callbacks. Expectations sit inline, only for the keys
// that matter.
//
// A scenario: {"name", "setup": {field: value}, "frames": [frame, ...]}. A frame:
//   "t": seconds since the scenario's start (the wall clock is set to start + t),
//   "picture": "lit" (an occupied crib, skin painted where faces are) or "dark" (an empty crib),
//   "persons": [{"box": [x1, y1, x2, y2], "score", "face", "shoulders", "others",
//                "kpts": {"<index>": [x, y, confidence]}}] in frame pixels (keypoints not listed sit
//               on the box centre),
//   "faces": [[x, y, w, h, score]] reported on the upright pass (eyes, nose and mouth inside, upright),
//   "set": {field: value} applied before the frame,
//   "repeat": the frame is run this many times (default 1); expectations hold after the last run,
//             "callbacks" over all of them,
//   "expect": {"status": {key: value}, "fields": {field: value}, "feed": [detected, moving, motion] or
//              null (no call), "callbacks": [names dispatched during the frame], "face_search": bool}.
// Fields are the tracker's public state by name; "baby_last_seen_ago" sets baby_last_seen_time
// relative to the frame's clock.
#include "tracker_fixture.hpp"

#include "common/json_file.hpp"

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <functional>
#include <map>

using namespace somnara;
using namespace somnara::cribeye_test;

namespace {


struct ScenarioPerson {
  std::array<double, 4> box{};
  float score = 0.9f, face = 0.9f, shoulders = 0.9f, others = 0.9f;
  std::map<int, std::array<double, 3>> kpts;  // keypoints placed apart: index -> x, y, confidence
};

struct ScenarioScript {
  std::vector<ScenarioPerson> persons;
  std::vector<std::array<float, 5>> faces;
  int face_calls = 0;
};

// The persons as a [1, 56, N] output in the input pixels of a 480 letterbox of a w x h frame.
class ScenarioPose final : public PoseModel {
 public:
  ScenarioPose(std::shared_ptr<ScenarioScript> s, int w, int h) : s_(std::move(s)), w_(w), h_(h) {}
  PoseOutput forward(const cv::Mat&) override {
    const double scale = std::min(480.0 / w_, 480.0 / h_);
    const double px = (480 - std::lround(w_ * scale)) / 2, py = (480 - std::lround(h_ * scale)) / 2;
    const size_t n = s_->persons.size();
    PoseOutput out{{1, 56, static_cast<int64_t>(n)}, std::vector<float>(56 * n, 0.0f)};
    for (size_t i = 0; i < n; ++i) {
      const ScenarioPerson& p = s_->persons[i];
      const float x1 = static_cast<float>(p.box[0] * scale + px), y1 = static_cast<float>(p.box[1] * scale + py);
      const float x2 = static_cast<float>(p.box[2] * scale + px), y2 = static_cast<float>(p.box[3] * scale + py);
      const float v[5] = {(x1 + x2) / 2, (y1 + y2) / 2, x2 - x1, y2 - y1, p.score};
      for (int r = 0; r < 5; ++r) out.data[r * n + i] = v[r];
      for (int k = 0; k < kKeypointCount; ++k) {
        out.data[(5 + 3 * k) * n + i] = (x1 + x2) / 2;
        out.data[(6 + 3 * k) * n + i] = (y1 + y2) / 2;
        out.data[(7 + 3 * k) * n + i] =
            k <= kRightEye ? p.face : (k == kLeftShoulder || k == kRightShoulder) ? p.shoulders : p.others;
        if (auto it = p.kpts.find(k); it != p.kpts.end()) {
          out.data[(5 + 3 * k) * n + i] = static_cast<float>(it->second[0] * scale + px);
          out.data[(6 + 3 * k) * n + i] = static_cast<float>(it->second[1] * scale + py);
          out.data[(7 + 3 * k) * n + i] = static_cast<float>(it->second[2]);
        }
      }
    }
    return out;
  }

 private:
  std::shared_ptr<ScenarioScript> s_;
  int w_, h_;
};

class ScenarioFaces final : public FaceDetector {
 public:
  explicit ScenarioFaces(std::shared_ptr<ScenarioScript> s) : s_(std::move(s)) {}
  cv::Mat detect(const cv::Mat& img) override {
    if (img.cols >= img.rows) ++s_->face_calls;  // one search = one upright pass
    cv::Mat out;
    if (img.cols < img.rows) return out;
    for (const auto& f : s_->faces) {
      cv::Mat r(1, 15, CV_32F, cv::Scalar(0));
      for (int i = 0; i < 4; ++i) r.at<float>(0, i) = f[i] / 2;
      // Eyes, nose and mouth corners where a face upright in its box has them.
      constexpr float kMarks[5][2] = {{0.3f, 0.4f}, {0.7f, 0.4f}, {0.5f, 0.6f}, {0.35f, 0.8f}, {0.65f, 0.8f}};
      for (int i = 0; i < 5; ++i) {
        r.at<float>(0, 4 + 2 * i) = (f[0] + kMarks[i][0] * f[2]) / 2;
        r.at<float>(0, 5 + 2 * i) = (f[1] + kMarks[i][1] * f[3]) / 2;
      }
      r.at<float>(0, 14) = f[4];
      out.push_back(r);
    }
    return out;
  }

 private:
  std::shared_ptr<ScenarioScript> s_;
};

class ScenarioFeed final : public SleepFeed {
 public:
  void update_state(bool baby_detected, bool is_moving, double motion_score) override {
    calls.push_back(Record::array({baby_detected, is_moving, motion_score}));
  }
  std::string current_state() const override { return "ASLEEP"; }
  std::optional<std::string> pending_state() const override { return std::nullopt; }
  std::vector<Record> calls;
};

// The tracker's public state by name, read and written as JSON values.
struct Field {
  std::function<Record(VisionTracker&)> get;
  std::function<void(VisionTracker&, const Record&)> set;
};

template <class A>
Field atomic_field(A VisionTracker::*m) {
  return {[m](VisionTracker& t) { return Record((t.*m).load()); },
          [m](VisionTracker& t, const Record& v) { (t.*m) = v.get<decltype((t.*m).load())>(); }};
}
template <class T>
Field shared_field(VisionShared<T> VisionTracker::*m) {
  return {[m](VisionTracker& t) { return Record((t.*m).get()); },
          [m](VisionTracker& t, const Record& v) { (t.*m).set(v.get<T>()); }};
}
template <class T>
Field optional_box(VisionShared<std::optional<std::array<T, 4>>> VisionTracker::*m) {
  return {[m](VisionTracker& t) {
            const auto b = (t.*m).get();
            return b ? Record(*b) : Record(nullptr);
          },
          [m](VisionTracker& t, const Record& v) {
            (t.*m).set(v.is_null() ? std::nullopt : std::optional(v.get<std::array<T, 4>>()));
          }};
}

const std::map<std::string, Field>& fields() {
  static const std::map<std::string, Field> f = {
      {"baby_detected", atomic_field(&VisionTracker::baby_detected)},
      {"adult_holding_baby", atomic_field(&VisionTracker::adult_holding_baby)},
      {"baby_stable_detected", atomic_field(&VisionTracker::baby_stable_detected)},
      {"covered_face_active", atomic_field(&VisionTracker::covered_face_active)},
      {"is_near_edge", atomic_field(&VisionTracker::is_near_edge)},
      {"danger_zone_enabled", atomic_field(&VisionTracker::danger_zone_enabled)},
      {"covered_face_alert", atomic_field(&VisionTracker::covered_face_alert)},
      {"prone_alert_enabled", atomic_field(&VisionTracker::prone_alert_enabled)},
      {"is_swaddled", atomic_field(&VisionTracker::is_swaddled)},
      {"baby_stable_frames", atomic_field(&VisionTracker::baby_stable_frames)},
      {"lost_frames", atomic_field(&VisionTracker::lost_frames)},
      {"tracking_persistence_count", atomic_field(&VisionTracker::tracking_persistence_count)},
      {"prone_frame_count", atomic_field(&VisionTracker::prone_frame_count)},
      {"covered_face_frame_count", atomic_field(&VisionTracker::covered_face_frame_count)},
      {"danger_zone_frame_count", atomic_field(&VisionTracker::danger_zone_frame_count)},
      {"smoothed_motion", atomic_field(&VisionTracker::smoothed_motion)},
      {"motion_score", atomic_field(&VisionTracker::motion_score)},
      {"motion_threshold", atomic_field(&VisionTracker::motion_threshold)},
      {"breathing_bpm", atomic_field(&VisionTracker::breathing_bpm)},
      {"sleep_pose", shared_field(&VisionTracker::sleep_pose)},
      {"baby_status", shared_field(&VisionTracker::baby_status)},
      {"breathing_status", shared_field(&VisionTracker::breathing_status)},
      {"last_tracked_pose", shared_field(&VisionTracker::last_tracked_pose)},
      {"last_tracked_status", shared_field(&VisionTracker::last_tracked_status)},
      {"last_baby_box", optional_box(&VisionTracker::last_baby_box)},
      {"last_face_box", optional_box(&VisionTracker::last_face_box)},
  };
  return f;
}

void apply(VisionTracker& t, const Record& settings, double now, const std::string& where) {
  for (auto it = settings.begin(); it != settings.end(); ++it) {
    if (it.key() == "baby_last_seen_ago") {
      t.baby_last_seen_time = now - it.value().get<double>();
      continue;
    }
    const auto f = fields().find(it.key());
    ASSERT_NE(f, fields().end()) << where << ": unknown field " << it.key();
    f->second.set(t, it.value());
  }
}

void run_scenario(const Record& sc) {
  const std::string name = sc.at("name").get<std::string>();
  auto script = std::make_shared<ScenarioScript>();
  auto clock = std::make_shared<ManualClock>(kStart);
  auto dispatched = std::make_shared<std::vector<std::string>>();
  TrackerHome home;
  home.dir.write("models/face_detection_yunet.onnx", "stand-in");
  VisionRuntime rt;
  rt.clock = clock;
  rt.pose_loader = [script](const fs::path&, const std::string&) {
    return std::make_unique<ScenarioPose>(script, 1280, 720);
  };
  rt.face_loader = [script](const fs::path&, cv::Size) { return std::make_unique<ScenarioFaces>(script); };
  const auto note = [dispatched](const char* n) { return [dispatched, n] { dispatched->push_back(n); }; };
  VisionCallbacks cb;
  cb.on_motion_callback = [dispatched](double) { dispatched->push_back("on_motion_callback"); };
  cb.on_prone_callback = note("on_prone_callback");
  cb.on_covered_face_callback = note("on_covered_face_callback");
  cb.on_danger_zone_callback = note("on_danger_zone_callback");
  cb.on_apnea_callback = note("on_apnea_callback");
  ScenarioFeed feed;
  VisionTracker t(VisionTrackerSettings{}, home.path(), cb, VisionCollaborators{.napbook = &feed}, std::move(rt));
  apply(t, get_value(sc, "setup"), clock->now(), name + " setup");

  int index = 0;
  for (const Record& fr : sc.at("frames")) {
    const std::string where = name + " frame " + std::to_string(index++);
    clock->set_wall(kStart + get_double(fr, "t", 0.0));
    apply(t, get_value(fr, "set"), clock->now(), where);
    script->persons.clear();
    for (const Record& p : get_value(fr, "persons")) {
      ScenarioPerson person;
      person.box = p.at("box").get<std::array<double, 4>>();
      person.score = static_cast<float>(get_double(p, "score", 0.9));
      person.face = static_cast<float>(get_double(p, "face", 0.9));
      person.shoulders = static_cast<float>(get_double(p, "shoulders", 0.9));
      person.others = static_cast<float>(get_double(p, "others", 0.9));
      const Record& kpts = get_value(p, "kpts");
      for (auto it = kpts.begin(); it != kpts.end(); ++it)
        person.kpts[std::stoi(it.key())] = it.value().get<std::array<double, 3>>();
      script->persons.push_back(person);
    }
    script->faces.clear();
    for (const Record& f : get_value(fr, "faces")) script->faces.push_back(f.get<std::array<float, 5>>());

    const bool lit = get_string(fr, "picture", "lit") != "dark";
    cv::Mat picture(720, 1280, CV_8UC3, cv::Scalar::all(lit ? 128 : 0));
    // A lit room in colour (a blue floor along the bottom), where the skin tests tell.
    if (lit) picture.rowRange(700, 720).setTo(cv::Scalar(200, 60, 40));
    for (const auto& f : script->faces)
      picture(cv::Rect(static_cast<int>(f[0]), static_cast<int>(f[1]), static_cast<int>(f[2]), static_cast<int>(f[3])) &
              cv::Rect(0, 0, 1280, 720))
          .setTo(kSkin);
    const size_t feed_before = feed.calls.size();
    const int searches_before = script->face_calls;
    dispatched->clear();
    const int repeat = static_cast<int>(get_int(fr, "repeat", 1));
    for (int i = 0; i < repeat; ++i) t._process_frame(picture);

    const Record& expect = get_value(fr, "expect");
    const Record status = t.get_status();
    for (auto it = get_value(expect, "status").begin(); it != get_value(expect, "status").end(); ++it)
      EXPECT_EQ(get_value(status, it.key()), it.value()) << where << ": status " << it.key();
    for (auto it = get_value(expect, "fields").begin(); it != get_value(expect, "fields").end(); ++it) {
      const auto f = fields().find(it.key());
      ASSERT_NE(f, fields().end()) << where << ": unknown field " << it.key();
      EXPECT_EQ(f->second.get(t), it.value()) << where << ": " << it.key();
    }
    if (expect.contains("feed")) {
      const Record& want = expect["feed"];
      if (want.is_null()) {
        EXPECT_EQ(feed.calls.size(), feed_before) << where << ": the sleep tracker was fed";
      } else {
        ASSERT_EQ(feed.calls.size(), feed_before + static_cast<size_t>(repeat)) << where << ": one sleep-feed call a run";
        EXPECT_EQ(feed.calls.back(), want) << where << ": sleep feed";
      }
    }
    if (expect.contains("callbacks")) {
      EXPECT_EQ(Record(*dispatched), expect["callbacks"]) << where << ": callbacks";
    }
    if (expect.contains("face_search")) {
      EXPECT_EQ(script->face_calls > searches_before, expect["face_search"].get<bool>()) << where << ": face search";
    }
  }
}

}  // namespace

TEST(Scenarios, ReplayEveryScenarioFile) {
  const fs::path dir = data_file("scenarios");
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".json") files.push_back(e.path());
  std::sort(files.begin(), files.end());
  ASSERT_FALSE(files.empty());
  for (const fs::path& f : files) {
    SCOPED_TRACE(f.filename().string());
    const JsonRead r = read_json_file(f);
    ASSERT_TRUE(r.ok()) << f;
    run_scenario(r.value);
  }
}
