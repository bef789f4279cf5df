// The built-in schedule: shape, ids and the texts that differ only slightly.
#include "shotcard/schedule_table.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using namespace somnara;

namespace {
const ScheduleVaccine* find_vaccine(std::string_view id) {
  for (const auto& m : STANDARD_MILESTONES)
    for (const auto& v : m.vaccines)
      if (v.id == id) return &v;
  return nullptr;
}
}  // namespace

TEST(ScheduleTable, EightMilestonesTwentyFourUniqueDoses) {
  std::vector<size_t> counts;
  std::vector<int> months, days;
  std::set<std::string_view> milestone_ids, vaccine_ids;
  for (const auto& m : STANDARD_MILESTONES) {
    counts.push_back(m.vaccines.size());
    months.push_back(m.months);
    days.push_back(m.target_days);
    milestone_ids.insert(m.id);
    for (const auto& v : m.vaccines) {
      SCOPED_TRACE(std::string(v.id));
      vaccine_ids.insert(v.id);
      EXPECT_NE(v.id.substr(0, 7), "custom_");
      for (std::string_view field : {v.name, v.disease, v.type, v.category, v.schedule_hint}) EXPECT_FALSE(field.empty());
    }
  }
  EXPECT_EQ(counts, (std::vector<size_t>{2, 3, 3, 3, 3, 3, 4, 3}));
  EXPECT_EQ(months, (std::vector<int>{0, 2, 3, 4, 6, 9, 12, 18}));
  EXPECT_EQ(days, (std::vector<int>{1, 60, 90, 120, 180, 270, 365, 540}));
  EXPECT_EQ(milestone_ids.size(), 8u);
  EXPECT_EQ(vaccine_ids.size(), 24u);
  EXPECT_EQ(STANDARD_MILESTONES[4].id, "milestone_5_6m");
  EXPECT_EQ(STANDARD_MILESTONES[1].vaccines[0].id, "6in1_m1");
  EXPECT_EQ(STANDARD_MILESTONES[7].vaccines[2].id, "pneumo_booster");
}

TEST(ScheduleTable, DashesAndNearIdenticalRowsExactly) {
  // En dash (U+2013) in two milestone titles, em dash (U+2014) in the dose names.
  EXPECT_EQ(STANDARD_MILESTONES[0].name, "Mốc 1: Sơ sinh (0 \u2013 30 ngày tuổi)");
  EXPECT_EQ(STANDARD_MILESTONES[4].name, "Mốc 5: Đủ 5 \u2013 6 tháng tuổi");
  EXPECT_EQ(find_vaccine("rota_m1")->name, "Vắc-xin Rota Virus \u2014 Liều 1");
  EXPECT_EQ(find_vaccine("6in1_booster")->name, "Vắc-xin 6 trong 1 (hoặc DPT) \u2014 Mũi 4 nhắc lại");

  EXPECT_EQ(find_vaccine("pneumo_m1")->disease, "Phòng Viêm phổi, Viêm màng não mủ, Viêm tai giữa cấp");
  EXPECT_EQ(find_vaccine("pneumo_m2")->disease, "Viêm phổi, Viêm màng não, Viêm tai giữa");
  EXPECT_EQ(find_vaccine("pneumo_m3")->disease, find_vaccine("pneumo_m2")->disease);
  EXPECT_EQ(find_vaccine("rota_m1")->disease, "Phòng Tiêu chảy cấp do Rota virus (mất nước nguy kịch)");
  EXPECT_EQ(find_vaccine("rota_m2")->disease, "Phòng Tiêu chảy cấp do Rota virus");
  EXPECT_EQ(find_vaccine("6in1_m1")->category, "Khuyến nghị 6in1 (Hexaxim / Infanrix Hexa)");
  EXPECT_EQ(find_vaccine("6in1_m2")->category, "Khuyến nghị 6in1");
  EXPECT_EQ(find_vaccine("pneumo_booster")->name, "Phế cầu khuẩn \u2014 Mũi nhắc lại (Lần 4)");
  EXPECT_EQ(find_vaccine("pneumo_m1")->type, "Tiêm bắp (Synflorix / Prevenar 13)");
  EXPECT_EQ(find_vaccine("je_jevax")->schedule_hint, "Mũi 1 lúc 1 tuổi, mũi 2 sau mũi 1 từ 1-2 tuần");
  EXPECT_EQ(STANDARD_MILESTONES[5].description, "Kháng thể mẹ truyền bắt đầu cạn kiệt, cần bảo vệ Sởi & Não Nhật Bản");
}
