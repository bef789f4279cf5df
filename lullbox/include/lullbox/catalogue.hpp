#pragma once
// The known track files of the music folder, in the order the track list shows them.
#include "common/record.hpp"

#include <array>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace somnara {

struct TrackMeta {
  std::string_view filename;  // exact, case-sensitive
  std::string_view display_name;
  std::string_view category;  // "white_noise" or "instrumental"
  std::string_view desc;
};

inline constexpr std::string_view kDefaultTrack = "Tieng_on_trang_White_Noise.wav";

inline constexpr std::array<TrackMeta, 9> TRACK_CATALOG_META = {{
    {"Tieng_on_trang_White_Noise.wav", "🌊 Tiếng Ồn Trắng (Mô phỏng buồng ối mẹ)", "white_noise",
     "Che lấp tiếng động giật mình, giúp bé sơ sinh ngủ sâu"},
    {"Tieng_on_hong_Pink_Noise.wav", "🌸 Tiếng Ồn Hồng (Tần số ấm dịu nhẹ)", "white_noise",
     "Giảm tần số cao, hỗ trợ kéo dài pha Ngủ Sâu NREM"},
    {"Tieng_on_nau_Brown_Noise.wav", "🤎 Tiếng Ồn Nâu (Trầm ấm ru ngủ sâu)", "white_noise",
     "Âm trầm êm ái, rất hiệu quả khi bé trằn trọc chuyển cữ"},
    {"Nhip_tim_me_Heartbeat.wav", "💓 Nhịp Tim Mẹ (68 BPM chống giật mình)", "white_noise",
     "Nhịp đập đều đặn giúp trấn an phản xạ giật mình Moro"},
    {"Tieng_mua_roi_Rain_Sound.wav", "🌧️ Tiếng Mưa Rào Êm Dịu (Nature White Noise)", "white_noise",
     "Âm thanh mưa rơi đều đặn tạo không gian yên bình"},
    {"Tieng_suoi_chay_Water_Stream.wav", "💧 Tiếng Suối Chảy Róc Rách", "white_noise",
     "Âm thanh thiên nhiên thư giãn nhẹ nhàng"},
    {"Song_bien_vo_Ocean_Waves.wav", "🌊 Sóng Biển Rì Rào Nhịp Nhàng", "white_noise",
     "Nhịp sóng vỗ đồng điệu với nhịp thở của bé"},
    {"Nhac_ru_Sorlen_Lullaby.wav", "🎹 Nhạc Không Lời: Sorlen Lullaby", "instrumental",
     "Giai điệu hộp nhạc cổ điển êm dịu ru bé vào giấc ngủ"},
    {"Nhac_ru_Twinkle_Chime.wav", "🎵 Nhạc Không Lời: Twinkle Music Box", "instrumental",
     "Tiếng chuông ngân tần số thấp nhẹ nhàng cho bé"},
}};

const TrackMeta* find_track_meta(std::string_view filename);

// "my_song.night.mp3" -> "my song.night": the last extension cut, underscores as blanks.
std::string track_title_from_name(std::string_view filename);

struct PlaylistEntry {
  std::string filename;
  std::string name;
  std::string category;
  std::string desc;
  double size_mb = 0;  // MiB, two decimals
  Record to_json() const;
};

// The tracks of a music folder (top level only; .wav .mp3 .m4a .aac .flac, case-sensitive, no hidden
// names, no folders): catalogue tracks first in catalogue order, then the others by name.
std::vector<PlaylistEntry> list_tracks(const std::filesystem::path& music_dir);

// A track name from outside, resolved inside the music folder: a plain base name (no separator, not
// "." or "..", no NUL) whose path, links followed, stays in the folder. Empty when refused.
std::filesystem::path track_path_inside(const std::filesystem::path& music_dir, std::string_view name);

}  // namespace somnara
