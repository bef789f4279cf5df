#pragma once
// The built-in vaccination schedule: eight age milestones with twenty-four doses, joining the free
// national programme (TCMR) with the recommended paid vaccines. Every text is shown to the parents
// as it stands. Vaccine ids are the keys of the family's records; the prefix "custom_" belongs to
// the vaccines the parents add themselves and never appears here.
#include <array>
#include <span>
#include <string_view>

namespace somnara {

struct ScheduleVaccine {
  std::string_view id;
  std::string_view name;
  std::string_view disease;
  std::string_view type;  // route and site
  std::string_view category;
  std::string_view schedule_hint;
};

struct ScheduleMilestone {
  std::string_view id;
  std::string_view name;
  int target_days;               // carried for display; due dates use `months`
  int months;                    // due date = birth date + this many calendar months
  std::string_view badge_color;  // carried for display; the schedule colours by status
  std::string_view description;
  std::span<const ScheduleVaccine> vaccines;
};

namespace schedule_detail {
inline constexpr ScheduleVaccine kVaccines_birth[] = {
    {"hepb_birth", "Vắc-xin Viêm gan B (Liều sơ sinh)",
     "Phòng bệnh Viêm gan vi-rút B lây truyền từ mẹ sang con",
     "Tiêm bắp (Đùi)", "TCMR Bắt buộc",
     "Tiêm trong vòng 24 giờ đầu sau sinh"},
    {"bcg_birth", "Vắc-xin Lao (BCG)",
     "Phòng bệnh Lao sơ sinh và Lao màng não nguy hiểm",
     "Tiêm trong da (Vai trái)", "TCMR Bắt buộc",
     "Tiêm trong 30 ngày đầu sau sinh"},
};
inline constexpr ScheduleVaccine kVaccines_2m[] = {
    {"6in1_m1", "Vắc-xin 6 trong 1 (hoặc 5 trong 1) — Mũi 1",
     "Bạch hầu, Ho gà, Uốn ván, Bại liệt, Viêm gan B, Hib",
     "Tiêm bắp (Đùi)", "Khuyến nghị 6in1 (Hexaxim / Infanrix Hexa)",
     "Tiêm khi tròn 2 tháng tuổi"},
    {"rota_m1", "Vắc-xin Rota Virus — Liều 1",
     "Phòng Tiêu chảy cấp do Rota virus (mất nước nguy kịch)",
     "Uống trực tiếp", "Dịch vụ / TCMR mở rộng",
     "Uống khi tròn 2 tháng (Rotavin / Rotarix / Rotateq)"},
    {"pneumo_m1", "Vắc-xin Phế cầu khuẩn — Mũi 1",
     "Phòng Viêm phổi, Viêm màng não mủ, Viêm tai giữa cấp",
     "Tiêm bắp (Synflorix / Prevenar 13)", "Dịch vụ thiết yếu",
     "Có thể tiêm cùng ngày với mũi 6 trong 1 ở 2 đùi khác nhau"},
};
inline constexpr ScheduleVaccine kVaccines_3m[] = {
    {"6in1_m2", "Vắc-xin 6 trong 1 (hoặc 5 trong 1) — Mũi 2",
     "Bạch hầu, Ho gà, Uốn ván, Bại liệt, Viêm gan B, Hib",
     "Tiêm bắp (Đùi)", "Khuyến nghị 6in1",
     "Cách mũi 1 tối thiểu 1 tháng (28 ngày)"},
    {"rota_m2", "Vắc-xin Rota Virus — Liều 2",
     "Phòng Tiêu chảy cấp do Rota virus",
     "Uống trực tiếp", "Dịch vụ / TCMR",
     "Cách liều 1 tối thiểu 1 tháng"},
    {"pneumo_m2", "Vắc-xin Phế cầu khuẩn — Mũi 2",
     "Viêm phổi, Viêm màng não, Viêm tai giữa",
     "Tiêm bắp (Đùi)", "Dịch vụ thiết yếu",
     "Cách mũi 1 tối thiểu 1 tháng"},
};
inline constexpr ScheduleVaccine kVaccines_4m[] = {
    {"6in1_m3", "Vắc-xin 6 trong 1 (hoặc 5 trong 1) — Mũi 3",
     "Bạch hầu, Ho gà, Uốn ván, Bại liệt, Viêm gan B, Hib",
     "Tiêm bắp (Đùi)", "Khuyến nghị 6in1",
     "Cách mũi 2 tối thiểu 1 tháng"},
    {"rota_m3", "Vắc-xin Rota Virus — Liều 3 (Nếu dùng Rotateq)",
     "Phòng Tiêu chảy cấp do Rota virus",
     "Uống trực tiếp", "Dịch vụ (Rotateq)",
     "Rotateq dùng 3 liều; Rotarix chỉ cần 2 liều (đã xong ở mốc 3 tháng)"},
    {"pneumo_m3", "Vắc-xin Phế cầu khuẩn — Mũi 3",
     "Viêm phổi, Viêm màng não, Viêm tai giữa",
     "Tiêm bắp (Đùi)", "Dịch vụ thiết yếu",
     "Cách mũi 2 tối thiểu 1 tháng"},
};
inline constexpr ScheduleVaccine kVaccines_5_6m[] = {
    {"ipv_m1", "Bại liệt tiêm IPV (Nếu tiêm 5in1 TCMR)",
     "Phòng bại liệt týp 2 theo chuẩn TCMR",
     "Tiêm bắp", "TCMR (Trẻ đã tiêm 6in1 dịch vụ có thể bỏ qua)",
     "Tiêm khi tròn 5 tháng tuổi"},
    {"mening_b", "Não mô cầu B (Bexsero) hoặc B+C (Mengoc BC)",
     "Phòng Viêm màng não mủ do vi khuẩn não mô cầu nhóm B, C",
     "Tiêm bắp", "Dịch vụ khuyến nghị cao",
     "Bexsero tiêm từ 2 tháng; Mengoc BC tiêm từ 6 tháng (2 mũi cách 45 ngày)"},
    {"flu_m1", "Vắc-xin Cúm mùa — Mũi 1 (Vaxigrip Tetra / Influvac)",
     "Phòng 4 chủng cúm A (H1N1, H3N2) và cúm B",
     "Tiêm bắp", "Dịch vụ khuyến nghị cao",
     "Bắt đầu tiêm khi đủ 6 tháng; tiêm 2 mũi cách nhau 1 tháng"},
};
inline constexpr ScheduleVaccine kVaccines_9m[] = {
    {"measles_m1", "Vắc-xin Sởi đơn (MVVac)",
     "Phòng bệnh Sởi biến chứng viêm phổi, viêm não",
     "Tiêm dưới da", "TCMR Bắt buộc",
     "Tiêm khi trẻ đủ 9 tháng tuổi"},
    {"je_imojev_m1", "Viêm não Nhật Bản thế hệ mới (Imojev) — Mũi 1",
     "Phòng Viêm não Nhật Bản di chứng thần kinh",
     "Tiêm dưới da", "Dịch vụ thế hệ mới (từ 9 tháng)",
     "Tiêm mũi 1 lúc 9 tháng, nhắc lại mũi 2 sau 1-2 năm"},
    {"mening_acyw_m1", "Não mô cầu ACYW (Menactra) — Mũi 1",
     "Phòng viêm màng não do 4 nhóm A, C, Y, W-135",
     "Tiêm bắp", "Dịch vụ",
     "Tiêm từ 9 tháng tuổi; 2 liều cách nhau 3 tháng"},
};
inline constexpr ScheduleVaccine kVaccines_12m[] = {
    {"varicella_m1", "Vắc-xin Thủy đậu (Varilrix / Varivax) — Mũi 1",
     "Phòng bệnh Trái rạ / Thủy đậu",
     "Tiêm dưới da", "Dịch vụ thiết yếu",
     "Tiêm khi trẻ đủ 12 tháng tuổi"},
    {"mmr_m1", "Vắc-xin Sởi - Quai bị - Rubella (MMR II / Priorix)",
     "Phòng 3 bệnh truyền nhiễm Sởi, Quai bị, Rubella",
     "Tiêm dưới da", "Dịch vụ",
     "Tiêm khi trẻ đủ 12 tháng tuổi"},
    {"hepa_m1", "Vắc-xin Viêm gan A (Avaxim 80U / Hiberix) — Mũi 1",
     "Phòng bệnh Viêm gan vi-rút A lây qua đường ăn uống",
     "Tiêm bắp", "Dịch vụ",
     "Tiêm từ 12 tháng tuổi; nhắc mũi 2 sau 6 tháng"},
    {"je_jevax", "Viêm não Nhật Bản B (Jevax) — Mũi 1 & 2 (Nếu dùng vắc-xin TCMR)",
     "Phòng Viêm não Nhật Bản B",
     "Tiêm dưới da", "TCMR Miễn phí",
     "Mũi 1 lúc 1 tuổi, mũi 2 sau mũi 1 từ 1-2 tuần"},
};
inline constexpr ScheduleVaccine kVaccines_18m[] = {
    {"6in1_booster", "Vắc-xin 6 trong 1 (hoặc DPT) — Mũi 4 nhắc lại",
     "Nhắc Bạch hầu, Ho gà, Uốn ván, Bại liệt, Hib",
     "Tiêm bắp", "TCMR (DPT) hoặc Dịch vụ (6in1)",
     "Tiêm khi trẻ đủ 18 tháng tuổi"},
    {"mr_booster", "Vắc-xin Sởi - Rubella (MR) — Mũi nhắc",
     "Phòng bệnh Sởi và Rubella",
     "Tiêm dưới da", "TCMR Bắt buộc",
     "Tiêm khi trẻ đủ 18 tháng tuổi"},
    {"pneumo_booster", "Phế cầu khuẩn — Mũi nhắc lại (Lần 4)",
     "Củng cố miễn dịch phế cầu khuẩn lâu dài",
     "Tiêm bắp", "Dịch vụ",
     "Tiêm cách mũi 3 ít nhất 6 tháng"},
};
}  // namespace schedule_detail

// Table order is display order; `months` rises strictly (0, 2, 3, 4, 6, 9, 12, 18).
inline constexpr std::array<ScheduleMilestone, 8> STANDARD_MILESTONES = {{
    {"milestone_birth", "Mốc 1: Sơ sinh (0 – 30 ngày tuổi)", 1, 0, "emerald",
     "Bắt buộc tiêm càng sớm càng tốt sau khi bé chào đời", schedule_detail::kVaccines_birth},
    {"milestone_2m", "Mốc 2: Đủ 2 tháng tuổi (Mốc quan trọng nhất năm đầu)", 60, 2, "purple",
     "Giai đoạn bắt đầu phác đồ bảo vệ đa bệnh và đường tiêu hóa", schedule_detail::kVaccines_2m},
    {"milestone_3m", "Mốc 3: Đủ 3 tháng tuổi", 90, 3, "indigo",
     "Tiếp tục liều 2 củng cố kháng thể (cách mũi 1 ít nhất 28 ngày)", schedule_detail::kVaccines_3m},
    {"milestone_4m", "Mốc 4: Đủ 4 tháng tuổi", 120, 4, "cyan",
     "Hoàn tất phác đồ 3 liều cơ bản 6in1 trong năm đầu đời", schedule_detail::kVaccines_4m},
    {"milestone_5_6m", "Mốc 5: Đủ 5 – 6 tháng tuổi", 180, 6, "amber",
     "Bổ sung miễn dịch bại liệt, cúm mùa và não mô cầu", schedule_detail::kVaccines_5_6m},
    {"milestone_9m", "Mốc 6: Đủ 9 tháng tuổi", 270, 9, "rose",
     "Kháng thể mẹ truyền bắt đầu cạn kiệt, cần bảo vệ Sởi & Não Nhật Bản", schedule_detail::kVaccines_9m},
    {"milestone_12m", "Mốc 7: Đủ 12 tháng tuổi (1 tuổi)", 365, 12, "violet",
     "Cột mốc sinh nhật đầu tiên: Thủy đậu, Viêm gan A, Sởi-Quai bị-Rubella", schedule_detail::kVaccines_12m},
    {"milestone_18m", "Mốc 8: Đủ 18 tháng tuổi", 540, 18, "emerald",
     "Nhắc lại toàn diện để duy trì miễn dịch bền vững đến tuổi đi học", schedule_detail::kVaccines_18m},
}};

}  // namespace somnara
