// The crib zone: working polygon, point test, validation, easing, and the commit into config.json.
#include "tracker_fixture.hpp"

#include "common/config_store.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

using namespace somnara;
using namespace somnara::cribeye_test;
using somnara::testing::LogCapture;

namespace {

std::vector<cv::Point> pts(std::initializer_list<cv::Point> l) { return l; }

SafeZone rect(Record left, Record right, Record top, Record bottom) {
  SafeZone z;
  z.left = std::move(left);
  z.right = std::move(right);
  z.top = std::move(top);
  z.bottom = std::move(bottom);
  return z;
}

SafeZone polygon(const char* json) {
  SafeZone z;
  z.polygon = Record::parse(json);
  return z;
}

}  // namespace

TEST(CribZone, WorkingPolygonTable) {
  TrackerHome home;
  auto t = make_tracker(home.path());
  struct Case {
    const char* name;
    SafeZone zone;
    int w, h;
    std::vector<cv::Point> want;
  } cases[] = {
      {"rectangle", rect(0.15, 0.92, 0.18, 0.95), 1280, 720, pts({{192, 129}, {1177, 129}, {1177, 684}, {192, 684}})},
      {"rectangle with fallbacks", rect(nullptr, "abc", "0.3", 500), 1000, 1000,
       pts({{150, 300}, {920, 300}, {920, 500}, {150, 500}})},
      {"rectangle in pixels, not sorted", rect(1500, 0.1, 0.5, 0.2), 1920, 1000,
       pts({{1500, 500}, {192, 500}, {192, 200}, {1500, 200}})},
      {"three-point polygon", polygon("[[0.1,0.1],[0.9,0.1],[0.5,0.9]]"), 1000, 1000,
       pts({{100, 100}, {900, 100}, {500, 900}})},
      {"polygon scales", polygon(R"([[500,0.0],[1500,"0.5"],[1.0,1000],[0.25,0.75]])"), 1920, 1000,
       pts({{960, 10}, {1500, 500}, {1900, 990}, {480, 750}})},
      {"two points use the rectangle", [] {
         SafeZone z = rect(0.1, 0.9, 0.1, 0.9);
         z.polygon = Record::parse("[[0.2,0.2],[0.8,0.8]]");
         return z;
       }(),
       100, 100, pts({{10, 10}, {90, 10}, {90, 90}, {10, 90}})},
      {"empty polygon uses the rectangle", [] {
         SafeZone z = rect(0.1, 0.9, 0.1, 0.9);
         z.polygon = Record::array();
         return z;
       }(),
       100, 100, pts({{10, 10}, {90, 10}, {90, 90}, {10, 90}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    t->set_safe_zone(c.zone);
    EXPECT_EQ(t->_get_safe_zone_polygon(c.w, c.h), c.want);
  }

  // A stored polygon that cannot be read is an error for the caller, not a silent fallback.
  t->set_safe_zone(polygon(R"([[0.1,0.1],["a",0.1],[0.5,0.9]])"));
  EXPECT_THROW(t->_get_safe_zone_polygon(100, 100), std::invalid_argument);
  t->set_safe_zone(polygon("[[0.1,0.1],[0.9],[0.5,0.9]]"));
  EXPECT_THROW(t->_get_safe_zone_polygon(100, 100), std::invalid_argument);
  t->set_safe_zone(polygon("[[1500,0.1],[0.9,0.1],[0.5,0.9]]"));
  EXPECT_THROW(t->_get_safe_zone_polygon(0, 100), std::domain_error);
}

TEST(CribZone, PointTestWithMargin) {
  TrackerHome home;
  auto t = make_tracker(home.path());
  t->set_safe_zone(rect(0.1, 0.9, 0.1, 0.9));  // 100..900 on a 1000 x 1000 frame
  struct Case {
    double x, y, margin;
    bool inside;
  } cases[] = {
      {500, 500, 0, true},  {100, 500, 0, true},  {95, 500, 0, false},  {95, 500, 10, true},
      {105, 500, -10, false}, {115, 500, -10, true}, {500, 905, 4.9, false}, {500, 905, 5, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(t->_is_point_in_safe_zone(c.x, c.y, 1000, 1000, c.margin), c.inside) << c.x << "," << c.y << " m" << c.margin;
}

TEST(CribZone, ValidationRules) {
  TrackerHome home;
  auto t = make_tracker(home.path());
  struct Case {
    const char* name;
    const char* pts;
    bool ok;
  } cases[] = {
      {"plain crib", "[[0.1,0.1],[0.9,0.1],[0.9,0.9],[0.1,0.9]]", true},
      {"counter-clockwise", "[[0.1,0.1],[0.1,0.9],[0.9,0.9],[0.9,0.1]]", true},
      {"numeric text", R"([["0.1",0.1],[0.9,0.1],[0.9,0.9],[0.1,"0.9"]])", true},
      {"lower bound 0.01 allowed", "[[0.01,0.01],[0.6,0.01],[0.6,0.6],[0.01,0.6]]", true},
      {"five points", "[[0.1,0.1],[0.9,0.1],[0.9,0.9],[0.1,0.9],[0.5,0.5]]", false},
      {"three points", "[[0.1,0.1],[0.9,0.1],[0.9,0.9]]", false},
      {"corner at 0.005", "[[0.005,0.1],[0.9,0.1],[0.9,0.9],[0.1,0.9]]", false},
      {"corner above 0.99", "[[0.1,0.1],[0.995,0.1],[0.9,0.9],[0.1,0.9]]", false},
      {"hourglass", "[[0.1,0.1],[0.9,0.9],[0.9,0.1],[0.1,0.9]]", false},
      {"covers 0.9 of the frame", "[[0.02,0.02],[0.97,0.02],[0.97,0.97],[0.02,0.97]]", false},
      {"covers 0.05 of the frame", "[[0.4,0.4],[0.6,0.4],[0.6,0.65],[0.4,0.65]]", false},
      {"non-numeric coordinate", R"([["left",0.1],[0.9,0.1],[0.9,0.9],[0.1,0.9]])", false},
      {"point of three items", "[[0.1,0.1,0],[0.9,0.1],[0.9,0.9],[0.1,0.9]]", false},
      {"point not a list", "[0.1,[0.9,0.1],[0.9,0.9],[0.1,0.9]]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(t->_validate_crib_polygon(Record::parse(c.pts)), c.ok) << c.name;
  EXPECT_THROW(t->_validate_crib_polygon(Record::object()), std::invalid_argument);
  EXPECT_THROW(t->_validate_crib_polygon(Record("[[0.1,0.1]]")), std::invalid_argument);

  // The infant's centre must lie inside the proposed crib while the infant is seen.
  const Record left_half = Record::parse("[[0.05,0.1],[0.5,0.1],[0.5,0.9],[0.05,0.9]]");
  t->last_baby_box.set(std::array<double, 4>{900, 300, 1100, 500});  // centre (1000, 400) of 1280 x 720
  t->baby_detected = false;
  EXPECT_TRUE(t->_validate_crib_polygon(left_half));
  t->baby_detected = true;
  EXPECT_FALSE(t->_validate_crib_polygon(left_half));
  EXPECT_TRUE(t->_validate_crib_polygon(left_half, 1280, 720, false));
  EXPECT_TRUE(t->_validate_crib_polygon(left_half, 4000, 720));  // the same box on a wider frame lies inside
  t->last_baby_box.set(std::array<double, 4>{540, 300, 740, 500});  // centre exactly on x = 0.5
  EXPECT_TRUE(t->_validate_crib_polygon(left_half));
  EXPECT_FALSE(t->_validate_crib_polygon(left_half, 0, 720));
  t->last_baby_box.set(std::nullopt);
  EXPECT_TRUE(t->_validate_crib_polygon(left_half));
}

TEST(CribZone, DrawingPolygonEasesThenSnaps) {
  TrackerHome home;
  auto t = make_tracker(home.path());
  t->set_safe_zone(polygon("[[0.1,0.1],[0.9,0.1],[0.9,0.9],[0.1,0.9]]"));
  EXPECT_EQ(t->_get_interpolated_crib_polygon(1000, 1000), t->_get_safe_zone_polygon(1000, 1000));

  t->set_safe_zone(polygon("[[0.11,0.1],[0.9,0.1],[0.9,0.9],[0.1,0.9]]"));  // one corner 10 px right
  float x = 100.0f;
  for (int call = 1; call <= 11; ++call) {
    x = x + (110.0f - x) * 0.22f;
    const auto p = t->_get_interpolated_crib_polygon(1000, 1000);
    EXPECT_EQ(p[0].x, static_cast<int>(x)) << "call " << call;
    EXPECT_LT(p[0].x, 110) << "call " << call;
    EXPECT_EQ(p[1], cv::Point(900, 100));
  }
  EXPECT_EQ(t->_get_interpolated_crib_polygon(1000, 1000)[0], cv::Point(110, 100));

  // A change in the number of corners resets the eased polygon to the target at once.
  t->set_safe_zone(polygon("[[0.2,0.2],[0.8,0.2],[0.5,0.8]]"));
  EXPECT_EQ(t->_get_interpolated_crib_polygon(1000, 1000), pts({{200, 200}, {800, 200}, {500, 800}}));
}

namespace {

const char* kConfig = R"({
    "baby_name": "Bé Na",
    "safe_zone_top": 0.18,
    "web_port": 8080,
    "safe_zone_polygon": null,
    "telegram_chat_id": "123"
})";

std::vector<std::string> folder_names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(CribZoneCommit, InstallsTheZoneAndRewritesOnlyItsKeys) {
  TrackerHome home;
  home.dir.write("config.json", kConfig);
  auto t = make_tracker(home.path());
  Record caller = Record::parse("[[0.1,0.2],[0.9,0.21],[0.88,0.95],[0.12345,0.93]]");
  LogCapture log;
  t->_commit_safe_zone(caller);
  caller[0][0] = 0.5;  // the caller's list is not the tracker's

  const SafeZone z = t->safe_zone();
  EXPECT_EQ(z.polygon, Record::parse("[[0.1,0.2],[0.9,0.21],[0.88,0.95],[0.12345,0.93]]"));
  EXPECT_EQ(t->last_verified_safe_zone(), z.polygon);
  EXPECT_DOUBLE_EQ(z.left.get<double>(), 0.1);
  EXPECT_DOUBLE_EQ(z.right.get<double>(), 0.9);
  EXPECT_DOUBLE_EQ(z.top.get<double>(), 0.2);
  EXPECT_DOUBLE_EQ(z.bottom.get<double>(), 0.95);
  EXPECT_TRUE(t->initial_crib_calibrated);
  EXPECT_EQ(t->get_status()["safe_zone"]["polygon"], z.polygon);
  EXPECT_TRUE(log.lines().empty());

  // Other keys keep their place and value; missing ones follow in the commit's order; four-space
  // indent, Vietnamese text as it is, no newline at the end, no temporary file left behind.
  const std::string want = R"({
    "baby_name": "Bé Na",
    "safe_zone_top": 0.2,
    "web_port": 8080,
    "safe_zone_polygon": [
        [
            0.1,
            0.2
        ],
        [
            0.9,
            0.21
        ],
        [
            0.88,
            0.95
        ],
        [
            0.12345,
            0.93
        ]
    ],
    "telegram_chat_id": "123",
    "safe_zone_left": 0.1,
    "safe_zone_right": 0.9,
    "safe_zone_bottom": 0.95
})";
  EXPECT_EQ(home.dir.read("config.json"), want);
  EXPECT_EQ(folder_names(home.path()), (std::vector<std::string>{"config.json", "config.last-good.json", "models", "moments"}));

  // The rectangle is rounded to three decimals, the polygon is kept as given.
  t->_commit_safe_zone(Record::parse("[[0.12345,0.2],[0.9,0.2],[0.9,0.9],[0.12345,0.9]]"));
  EXPECT_DOUBLE_EQ(t->safe_zone().left.get<double>(), 0.123);
  const Record stored = Record::parse(home.dir.read("config.json"));
  EXPECT_DOUBLE_EQ(stored["safe_zone_left"].get<double>(), 0.123);
  EXPECT_DOUBLE_EQ(stored["safe_zone_polygon"][0][0].get<double>(), 0.12345);
}

TEST(CribZoneCommit, FileProblemsKeepTheFileAndReportOneLine) {
  const Record pts = Record::parse("[[0.1,0.2],[0.9,0.2],[0.9,0.9],[0.1,0.9]]");
  struct Case {
    const char* name;
    std::function<void(somnara::testing::TempDir&)> prepare;
    bool line;
  } cases[] = {
      {"no config.json: nothing is created", [](somnara::testing::TempDir&) {}, false},
      {"invalid JSON", [](somnara::testing::TempDir& d) { d.write("config.json", "{\"web_port\": 80,"); }, true},
      {"not an object", [](somnara::testing::TempDir& d) { d.write("config.json", "[1, 2]"); }, true},
      {"a folder in its place", [](somnara::testing::TempDir& d) { fs::create_directory(d / "config.json"); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrackerHome home;
    c.prepare(home.dir);
    const bool existed = fs::exists(home.path() / "config.json");
    const std::string before = existed && fs::is_regular_file(home.path() / "config.json") ? home.dir.read("config.json") : "";
    auto t = make_tracker(home.path());
    LogCapture log;
    t->_commit_safe_zone(pts);
    EXPECT_EQ(t->safe_zone().polygon, pts);  // the zone stands in memory
    EXPECT_EQ(fs::exists(home.path() / "config.json"), existed);
    if (existed && fs::is_regular_file(home.path() / "config.json")) {
      EXPECT_EQ(home.dir.read("config.json"), before);
    }
    if (c.line) {
      ASSERT_EQ(log.lines().size(), 1u);
      EXPECT_EQ(log.lines()[0].rfind("[VisionTracker] Lỗi lưu Safe Zone vào config.json: ", 0), 0u) << log.lines()[0];
      EXPECT_GT(log.lines()[0].size(), std::string("[VisionTracker] Lỗi lưu Safe Zone vào config.json: ").size());
    } else {
      EXPECT_TRUE(log.lines().empty());
    }
    EXPECT_EQ(folder_names(home.path()).size(), existed ? 3u : 2u);  // no temporary file
  }
}

TEST(CribZoneCommit, MalformedPolygonChangesNothing) {
  TrackerHome home;
  home.dir.write("config.json", kConfig);
  auto t = make_tracker(home.path());
  const SafeZone before = t->safe_zone();
  for (const char* bad : {"[]", R"([[0.1,0.2],["x",0.2],[0.9,0.9],[0.1,0.9]])", "[[0.1,0.2],[0.9]]", "[0.1, 0.2]",
                          R"({"a": 1})"}) {
    EXPECT_THROW(t->_commit_safe_zone(Record::parse(bad)), std::invalid_argument) << bad;
    EXPECT_EQ(t->safe_zone().polygon, before.polygon) << bad;
    EXPECT_EQ(t->safe_zone().left, before.left) << bad;
  }
  EXPECT_FALSE(t->initial_crib_calibrated);
  EXPECT_EQ(home.dir.read("config.json"), kConfig);
}

TEST(CribZoneCommit, ConcurrentSettingsSavesKeepBothSidesKeys) {
  TrackerHome home;
  home.dir.write("config.json", kConfig);
  auto t = make_tracker(home.path());
  const fs::path cfg = home.path() / "config.json";
  std::thread web([&] {
    for (int i = 1; i <= 40; ++i) ConfigStore::update(cfg, [&](Record& r) { r["saves"] = i; });
  });
  for (int i = 0; i < 40; ++i) {
    const double x = 0.1 + i * 0.001;
    t->_commit_safe_zone(Record::array({Record::array({x, 0.2}), Record::array({0.9, 0.2}), Record::array({0.9, 0.9}),
                                        Record::array({x, 0.9})}));
  }
  web.join();
  const Record stored = Record::parse(home.dir.read("config.json"));
  EXPECT_EQ(stored["saves"], 40);
  EXPECT_NEAR(stored["safe_zone_polygon"][0][0].get<double>(), 0.139, 1e-12);
  EXPECT_EQ(stored["baby_name"], "Bé Na");
}
