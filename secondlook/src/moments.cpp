// The moments album's Gemini side: judging one photo, the metadata file that keeps each photo's
// caption and score, and a contact sheet that ranks several candidates in one request.
//
// Judging fails closed: a photo the tracker took by itself is kept only on a clear approving answer,
// because an unjudged picture may show an adult or a bare child. The parents' own photos are always
// approved by a readable answer; the model only writes their caption.
#include "secondlook/gemini_hybrid_verifier.hpp"
#include "answers.hpp"

#include "common/clock.hpp"
#include "common/config_store.hpp"
#include "common/json_file.hpp"
#include "common/log.hpp"
#include "common/pynum.hpp"
#include "common/utf8.hpp"
#include "verifier_log.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace somnara {

namespace {

// Pause between two automatic judgements.
constexpr double kMomentCooldownSec = 45.0;

std::string automatic_prompt(const std::string& name) {
  std::string p = "\n";
  p += "Bạn là Giám khảo Nhiếp ảnh Nghệ thuật Trẻ Sơ Sinh & Giám sát Quyền Riêng Tư (Strict Baby Photo Critic & "
       "Privacy Inspector) của Somnara AI.\n";
  p += "Bức ảnh này được hệ thống chụp TỰ ĐỘNG để lưu vào Album Kỷ Niệm của bé " + name + ".\n";
  p += "\n";
  p += "TIÊU CHUẨN ĐÁNH GIÁ ẢNH ĐẸP & AN TOÀN BẮT BUỘC (TUYỆT ĐỐI TUÂN THỦ):\n";
  p += "1. CHỦ THỂ TRUNG TÂM PHẢI LÀ EM BÉ (BẮT BUỘC):\n";
  p += "   - Bé phải có mặt trong ảnh và là chủ thể trung tâm (baby_present = true, is_baby_central_subject = "
       "true).\n";
  p += "   - Ảnh chỉ có chăn gối, nôi trống, đồ vật hoặc không có bé: TỪ CHỐI NGAY (approved = false, reason_vi = "
       "\"Không có em bé trong hình\").\n";
  p += "   - Ảnh có người lớn nằm chiếm khung hình, người lớn đang dùng điện thoại hoặc người lớn che khuất bé: TỪ "
       "CHỐI NGAY (approved = false, reason_vi = \"Ảnh vướng người lớn chiếm khung hình\").\n";
  p += "2. TIÊU CHUẨN THẨM MỸ & CẢM XÚC NHIẾP ẢNH:\n";
  p += "   - Ưu tiên: khuôn mặt bé rõ nét, ánh mắt sáng hoặc giấc ngủ say bình yên, nụ cười thiên thần, cái ngáp "
       "nhỏ, mút tay đáng yêu.\n";
  p += "   - Bỏ qua: ảnh bé đang khóc thét, trớ sữa, mặt tối, nhòe mờ hoặc rung lắc.\n";
  p += "   - Bé phải được mặc quần áo hoặc đóng bỉm kín đáo, lịch sự.\n";
  p += "3. TỌA ĐỘ CĂN GIỮA CHÂN DUNG BÉ (clean_crop_box):\n";
  p += "   - Trả về [xmin, ymin, xmax, ymax] (số thực từ 0.0 đến 1.0) để hệ thống cắt ảnh đưa bé vào chính giữa "
       "khung chân dung (Center-aligned Portrait Crop), loại bỏ viền phòng và đồ đạc lộn xộn.\n";
  p += "\n";
  p += "Trả về đúng định dạng JSON:\n";
  p += "{\n";
  p += "  \"baby_present\": boolean,\n";
  p += "  \"is_baby_central_subject\": boolean,\n";
  p += "  \"baby_face_clear\": boolean,\n";
  p += "  \"no_dominant_adults\": boolean,\n";
  p += "  \"privacy_safe\": boolean,\n";
  p += "  \"approved\": boolean,\n";
  p += "  \"aesthetic_score\": integer,\n";
  p += "  \"clean_crop_box\": [float, float, float, float],\n";
  p += "  \"caption_vi\": \"Một câu chú thích ngắn ấm áp về nụ cười hoặc giấc ngủ ngoan của bé\",\n";
  p += "  \"reason_vi\": \"Giải thích ngắn gọn lý do duyệt hoặc từ chối\"\n";
  p += "}\n";
  return p;
}

std::string manual_prompt(const std::string& name) {
  std::string p = "\n";
  p += "Bạn là Trợ lý Nhiếp ảnh Gia Đình của Somnara AI cho bé " + name + ".\n";
  p += "Bức ảnh này do chính BA MẸ / NGƯỜI THÂN CHỦ ĐỘNG BẤM CHỤP để lưu lại khoảnh khắc đáng nhớ của gia đình và "
       "bé bên nôi.\n";
  p += "\n";
  p += "YÊU CẦU:\n";
  p += "1. TÔN TRỌNG VÀ DUYỆT ẢNH (approved = true, privacy_safe = true) để lưu giữ kỷ niệm cho gia đình (kể cả khi "
       "có ba mẹ/người thân đang chăm sóc, ngắm nhìn bé hoặc bé đang ngủ nghiêng).\n";
  p += "2. Viết một câu chú thích (caption_vi) thật ngọt ngào, ấm áp ghi lại khoảnh khắc của gia đình và bé (ví dụ: "
       "\"Mẹ âu yếm ngắm nhìn bé yêu\", \"Khoảnh khắc bình yên bên nôi\", \"Bé ngủ say giấc trong vòng tay gia "
       "đình\").\n";
  p += "\n";
  p += "Trả về đúng định dạng JSON:\n";
  p += "{\n";
  p += "  \"baby_present\": boolean,\n";
  p += "  \"is_baby_central_subject\": true,\n";
  p += "  \"baby_face_clear\": true,\n";
  p += "  \"no_dominant_adults\": true,\n";
  p += "  \"privacy_safe\": true,\n";
  p += "  \"approved\": true,\n";
  p += "  \"aesthetic_score\": 9,\n";
  p += "  \"clean_crop_box\": null,\n";
  p += "  \"caption_vi\": \"Một câu chú thích ngắn ấm áp, xúc động về khoảnh khắc này\",\n";
  p += "  \"reason_vi\": \"Ảnh kỷ niệm do gia đình chủ động chụp\"\n";
  p += "}\n";
  return p;
}

std::string ranking_prompt(size_t n, const std::string& name) {
  const std::string ns = std::to_string(n);
  std::string p = "\n";
  p += "Bạn là Giám khảo Nghệ thuật & Nhiếp ảnh Gia Đình Trẻ Sơ Sinh (Somnara AI).\n";
  p += "Đây là bản ghép Mosaic gồm " + ns + " bức ảnh ứng viên được đánh số từ #1 đến #" + ns + " của bé " + name +
       ".\n";
  p += "\n";
  p += "NHIỆM VỤ CỦA BẠN:\n";
  p += "1. Quan sát toàn bộ " + ns +
       " bức ảnh cùng lúc và so sánh tương quan để chọn ra tối đa 10 bức ảnh ĐẸP NHẤT, CẢM XÚC NHẤT.\n";
  p += "2. Tiêu chuẩn ưu tiên:\n";
  p += "   - Bé là trung tâm, rõ mặt, nét căng, ánh mắt sáng hoặc giấc ngủ thiên thần, nụ cười chúm chím, ngáp, vươn "
       "vai, mút tay.\n";
  p += "   - Không bị nhòe mờ rung lắc, không bị lẹm mặt, không có người lớn nằm chiếm ưu thế hoặc nhạy cảm.\n";
  p += "3. Trả về danh sách số thứ tự (1-indexed) xếp theo thứ tự từ đẹp nhất trở xuống.\n";
  p += "\n";
  p += "Trả về JSON:\n";
  p += "{\n";
  p += "  \"selected_indices\": [1, 2, 3],\n";
  p += "  \"captions\": {\n";
  p += "    \"1\": \"string caption\"\n";
  p += "  }\n";
  p += "}\n";
  return p;
}

Record failure_review(const std::string& error) {
  return Record{{"checked_by_gemini", false},
                {"approved", false},
                {"privacy_safe", false},
                {"has_other_person", false},
                {"other_person_aesthetic", false},
                {"aesthetic_score", 0},
                {"caption_vi", ""},
                {"reason_vi", "Tạm hoãn lưu ảnh do chưa kết nối được AI kiểm duyệt riêng tư (" + utf8_cut(error, 80) +
                                  ")"}};
}

Record first_indices(size_t count) {
  Record out = Record::array();
  for (size_t i = 0; i < count; ++i) out.push_back(static_cast<int64_t>(i));
  return out;
}

Record ranking(Record indices, Record captions) {
  return Record{{"ranked_indices", std::move(indices)}, {"captions", std::move(captions)}};
}

}  // namespace

Record GeminiHybridVerifier::evaluate_cute_moment(const cv::Mat& frame, bool is_manual,
                                                  const std::atomic<bool>* cancel) {
  const std::string name = baby_name();
  if (!filter_moments_enabled())
    return Record{{"checked_by_gemini", false},
                  {"approved", true},
                  {"privacy_safe", true},
                  {"has_other_person", false},
                  {"other_person_aesthetic", true},
                  {"auto_cropped", false},
                  {"aesthetic_score", 8},
                  {"caption_vi", "Khoảnh khắc của " + name + " (Chụp cục bộ)"},
                  {"reason_vi", "Đã tắt bộ lọc AI"}};
  if (!is_ready())
    return Record{{"checked_by_gemini", false},
                  {"approved", false},
                  {"privacy_safe", false},
                  {"reason_vi",
                   "Chưa cấu hình hoặc API Key không hợp lệ nên tạm dừng lưu ảnh tự động để bảo vệ quyền riêng tư."}};
  const double now = clock_->now();
  if (!is_manual && now - last_moment_eval_time_.load() < kMomentCooldownSec)
    return Record{{"checked_by_gemini", false},
                  {"approved", false},
                  {"reason_vi", "Đang trong thời gian giãn cách kiểm duyệt ảnh."}};
  const std::string jpeg = _encode_frame_jpeg(frame, 800);  // a frame that is not BGR throws to the caller
  if (jpeg.empty())
    return Record{{"checked_by_gemini", false}, {"approved", is_manual}, {"reason_vi", "Lỗi mã hóa ảnh."}};
  const std::string prompt = is_manual ? manual_prompt(name) : automatic_prompt(name);

  try {
    // Stamped before the request, so a failed request also starts the pause.
    last_moment_eval_time_ = now;
    const std::string text = _call_gemini_resilient({.contents = {GeminiPart::image(jpeg), GeminiPart::text(prompt)},
                                                     .call_type = "moment_judge",
                                                     .json_mode = true,
                                                     .temperature = 0.1,
                                                     .cancel = cancel});
    const Record data = parse_answer(text);
    auto flag = [&](const char* key, bool def) { return data.contains(key) ? truthy(data[key]) : def; };
    const bool present = flag("baby_present", false);
    const bool central = flag("is_baby_central_subject", false);
    const bool face_clear = flag("baby_face_clear", false);
    const bool no_adults = flag("no_dominant_adults", true);
    const bool privacy = flag("privacy_safe", false);
    int64_t score = data.contains("aesthetic_score") ? py_int_value(data["aesthetic_score"]) : 0;

    bool approved, privacy_out, face_out;
    if (is_manual) {
      approved = privacy_out = face_out = true;
      score = std::max<int64_t>(score, 8);
    } else {
      approved = present && central && face_clear && no_adults && privacy && flag("approved", false) && score >= 7;
      privacy_out = privacy;
      face_out = face_clear;
    }
    const Record review{
        {"checked_by_gemini", true},
        {"approved", approved},
        {"privacy_safe", privacy_out},
        {"baby_face_clear", face_out},
        {"has_other_person", !no_adults},
        {"aesthetic_score", score},
        {"clean_crop_box", data.contains("clean_crop_box") ? data["clean_crop_box"] : Record(nullptr)},
        {"caption_vi", data.contains("caption_vi") ? py_text(data["caption_vi"]) : "Khoảnh khắc đáng yêu của " + name},
        {"reason_vi",
         data.contains("reason_vi") ? py_text(data["reason_vi"]) : std::string("Đã đánh giá chất lượng chân dung qua AI")},
    };
    std::string model;
    {
      std::lock_guard<std::mutex> g(lock);
      model = active_model_;
    }
    slog("Duyệt ảnh Cute Moment (" + model + "): approved=" + py_bool(approved) + ", face_clear=" +
         py_bool(face_out) + ", privacy_safe=" + py_bool(privacy_out) + ", score=" + std::to_string(score) + " -> " +
         review["reason_vi"].get<std::string>());
    return review;
  } catch (const std::exception& e) {
    slog(std::string("Lỗi evaluate_cute_moment: ") + e.what());
    return failure_review(e.what());
  }
}

cv::Mat GeminiHybridVerifier::apply_smart_crop(const cv::Mat& frame, const Record& review) {
  if (!review.is_object()) throw std::invalid_argument("apply_smart_crop: kết quả duyệt ảnh không phải một đối tượng");
  const Record& flag = get_value(review, "auto_cropped");
  if (!(flag.is_boolean() && flag.get<bool>())) return frame;
  const Record& box = get_value(review, "clean_crop_box");
  if (!box.is_array() || box.size() != 4) return frame;
  try {
    if (frame.empty()) return frame;
    double v[4];
    for (int i = 0; i < 4; ++i) {
      if (!box[i].is_number()) return frame;
      v[i] = box[i].get<double>();
      if (!std::isfinite(v[i])) return frame;
    }
    const int h = frame.rows, w = frame.cols;
    auto cut = [](double x) {  // int(): toward zero, kept within int's range
      return static_cast<int>(std::clamp(std::trunc(x), -1e9, 1e9));
    };
    const int x1 = std::max(0, cut(std::min(v[0], v[2]) * w));
    const int y1 = std::max(0, cut(std::min(v[1], v[3]) * h));
    const int x2 = std::min(w, cut(std::max(v[0], v[2]) * w));
    const int y2 = std::min(h, cut(std::max(v[1], v[3]) * h));
    if (x2 - x1 >= static_cast<int>(w * 0.22) && y2 - y1 >= static_cast<int>(h * 0.22) && x2 > x1 && y2 > y1)
      return frame(cv::Range(y1, y2), cv::Range(x1, x2)).clone();
    return frame;
  } catch (const std::exception&) {
    return frame;
  }
}

bool GeminiHybridVerifier::save_moment_metadata(const std::string& filename, const Record& meta) {
  const fs::path path = moments_meta_path();
  // Three threads (the moment worker, the snapshot route and its background task) save here: the
  // read-modify-write must not interleave, or entries are lost.
  std::lock_guard<std::recursive_mutex> g(ConfigStore::lock_for(path));
  try {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) throw std::runtime_error("không tạo được thư mục " + path.parent_path().string() + ": " + ec.message());

    Record map = Record::object();
    const JsonRead read = read_json_file(path);
    if (read.status == ReadStatus::unreadable) throw std::runtime_error(read.error);
    if (read.status == ReadStatus::invalid || (read.ok() && !read.value.is_object())) {
      // A damaged file would block every later save; keep it aside for the family and start anew.
      slog("Lỗi lưu metadata moment: " +
           (read.status == ReadStatus::invalid ? read.error : std::string("nội dung không phải một đối tượng JSON")));
      if (set_aside_corrupt(path).empty()) return false;
    } else if (read.ok()) {
      map = read.value;
    }

    auto field = [&](const char* key, Record def) { return meta.is_object() && meta.contains(key) ? meta[key] : def; };
    map[filename] = Record{{"caption_vi", field("caption_vi", "Khoảnh khắc đáng yêu của bé")},
                           {"aesthetic_score", field("aesthetic_score", 8)},
                           {"has_other_person", field("has_other_person", false)},
                           {"checked_by_gemini", field("checked_by_gemini", false)},
                           {"created_at", display_time(clock_->now())}};
    if (auto err = write_json_atomic(path, map, 2)) throw std::runtime_error(*err);
    return true;
  } catch (const std::exception& e) {
    slog(std::string("Lỗi lưu metadata moment: ") + e.what());
    return false;
  }
}

Record GeminiHybridVerifier::load_moments_metadata() const {
  const fs::path path = moments_meta_path();
  std::lock_guard<std::recursive_mutex> g(ConfigStore::lock_for(path));
  try {
    JsonRead read = read_json_file(path);
    if (read.ok() && read.value.is_object()) return std::move(read.value);
  } catch (const std::exception&) {
  }
  return Record::object();
}

cv::Mat GeminiHybridVerifier::build_moment_contact_sheet(const std::vector<cv::Mat>& candidates) {
  if (candidates.empty()) return cv::Mat();
  const size_t n = std::min<size_t>(candidates.size(), 12);
  for (size_t i = 0; i < n; ++i) {
    // Checked before any drawing: a tile of another type would not land on the sheet at all.
    if (candidates[i].empty() || candidates[i].channels() != 3 || candidates[i].depth() != CV_8U)
      throw std::invalid_argument("rank_moments_mosaic: ảnh ứng viên #" + std::to_string(i + 1) +
                                  " trống hoặc không phải ảnh BGR 8-bit 3 kênh");
  }
  constexpr int kTile = 480;
  const int cols = n >= 5 ? 3 : 2;
  const int rows = static_cast<int>((n + cols - 1) / cols);
  cv::Mat sheet(rows * kTile, cols * kTile, CV_8UC3, cv::Scalar(0, 0, 0));
  for (size_t k = 0; k < n; ++k) {
    cv::Mat tile;  // a new image: the candidate itself is not drawn on
    cv::resize(candidates[k], tile, cv::Size(kTile, kTile), 0, 0, cv::INTER_LINEAR);
    cv::rectangle(tile, cv::Point(8, 8), cv::Point(110, 48), cv::Scalar(0, 0, 0), cv::FILLED);
    cv::rectangle(tile, cv::Point(8, 8), cv::Point(110, 48), cv::Scalar(255, 215, 0), 2);
    cv::putText(tile, "#" + std::to_string(k + 1), cv::Point(18, 38), cv::FONT_HERSHEY_SIMPLEX, 0.9,
                cv::Scalar(255, 255, 255), 2, cv::LINE_AA);
    const int r = static_cast<int>(k) / cols, c = static_cast<int>(k) % cols;
    tile.copyTo(sheet(cv::Rect(c * kTile, r * kTile, kTile, kTile)));
  }
  return sheet;
}

Record GeminiHybridVerifier::rank_moments_mosaic(const std::vector<cv::Mat>& candidates) {
  if (candidates.empty()) return ranking(Record::array(), Record::object());
  const size_t n = std::min<size_t>(candidates.size(), 12);
  const cv::Mat sheet = build_moment_contact_sheet(candidates);
  const std::string jpeg = _encode_frame_jpeg(sheet, 1536);
  if (jpeg.empty()) return ranking(first_indices(n), Record::object());
  const std::string prompt = ranking_prompt(n, baby_name());

  try {
    const std::string text = _call_gemini_resilient({.contents = {GeminiPart::image(jpeg), GeminiPart::text(prompt)},
                                                     .call_type = "moment_judge",
                                                     .json_mode = true,
                                                     .temperature = 0.1});
    const Record data = parse_answer(text);
    const Record selected = data.contains("selected_indices") ? data["selected_indices"] : Record::array();
    if (selected.is_number() || selected.is_boolean() || selected.is_null())
      throw std::runtime_error("\"selected_indices\" không phải danh sách: " + selected.dump());
    Record indices = Record::array();
    if (selected.is_array()) {
      for (const Record& e : selected) {
        if (!e.is_number_integer()) continue;  // fractions, 2.0, texts and booleans are no tile numbers
        const int64_t k = e.get<int64_t>();
        if (k >= 1 && k <= static_cast<int64_t>(n)) indices.push_back(k - 1);
      }
    }
    if (indices.empty()) indices = first_indices(std::min<size_t>(n, 10));
    return ranking(std::move(indices), data.contains("captions") ? data["captions"] : Record::object());
  } catch (const std::exception& e) {
    slog(std::string("Lỗi rank_moments_mosaic: ") + e.what());
    return ranking(first_indices(std::min<size_t>(n, 10)), Record::object());
  }
}

}  // namespace somnara
