#include "cribeye/rtsp_wire.hpp"

#include "common/ascii.hpp"
#include "common/base64.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace somnara::rtsp {

namespace {

constexpr char kStartCode[] = {0, 0, 0, 1};

bool is_token_char(char c) {
  const unsigned char u = static_cast<unsigned char>(c);
  return u > 32 && u < 127 && c != ':';
}

// The end of a head (the blank line that closes it, either line-end form) and the length of that
// blank line's line ends; npos when the head is not whole yet.
std::pair<size_t, size_t> head_end(const std::string& in, size_t from) {
  for (size_t i = in.find('\n', from); i != std::string::npos; i = in.find('\n', i + 1)) {
    if (i + 1 < in.size() && in[i + 1] == '\n') return {i + 1, 1};
    if (i + 2 < in.size() && in[i + 1] == '\r' && in[i + 2] == '\n') return {i + 1, 2};
  }
  return {std::string::npos, 0};
}

std::string_view trim_view(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

Take refuse(std::string* why, std::string text) {
  if (why) *why = std::move(text);
  return Take::refused;
}

uint16_t be16(std::string_view s, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(s[at]) << 8 | static_cast<unsigned char>(s[at + 1]));
}

uint32_t be32(std::string_view s, size_t at) {
  return static_cast<uint32_t>(be16(s, at)) << 16 | be16(s, at + 2);
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "<payload type> <rest>" of an rtpmap or fmtp attribute; -1 when it does not start so.
std::pair<int, std::string_view> payload_type_and_rest(std::string_view value) {
  const size_t sp = value.find(' ');
  const std::string_view pt = value.substr(0, sp);
  if (sp == std::string_view::npos || pt.size() > 3 || !all_digits(pt)) return {-1, {}};
  return {std::stoi(std::string(pt)), value.substr(sp + 1)};
}

std::string md5_hex(const std::string& s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

// The parameters of one challenge ("Digest realm="x", nonce=y, ..."), names in lower case.
std::vector<std::pair<std::string, std::string>> challenge_params(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == ',' || text[i] == '\t')) ++i;
    const size_t name_start = i;
    while (i < text.size() && text[i] != '=' && text[i] != ',' && text[i] != ' ') ++i;
    std::string name = ascii_lower(std::string(text.substr(name_start, i - name_start)));
    while (i < text.size() && text[i] == ' ') ++i;
    if (i >= text.size() || text[i] != '=') {
      if (!name.empty()) out.emplace_back(std::move(name), "");
      continue;
    }
    ++i;
    while (i < text.size() && text[i] == ' ') ++i;
    std::string value;
    if (i < text.size() && text[i] == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        value += text[i];
      }
      ++i;  // the closing quote
    } else {
      const size_t start = i;
      while (i < text.size() && text[i] != ',') ++i;
      value = std::string(trim_view(text.substr(start, i - start)));
    }
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string Message::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (ascii_iequals(k, name)) return v;
  return {};
}

Take take_item(std::string& in, Message& message, Interleaved& packet, std::string* why) {
  // Line ends between items are taken at once: a camera that sends nothing else fills nothing.
  size_t blank_lines = 0;
  while (blank_lines < in.size() && (in[blank_lines] == '\r' || in[blank_lines] == '\n')) ++blank_lines;
  in.erase(0, blank_lines);
  const size_t start = 0;
  if (in.empty()) return Take::need_more;
  if (in[start] == '$') {
    if (in.size() - start < 4) return Take::need_more;
    const size_t length = be16(in, start + 2);
    if (in.size() - start - 4 < length) return Take::need_more;
    packet.channel = static_cast<unsigned char>(in[start + 1]);
    packet.payload.assign(in, start + 4, length);
    in.erase(0, start + 4 + length);
    return Take::packet;
  }
  // An answer ("RTSP/1.0 200 OK") or a request of the camera's ("SET_PARAMETER rtsp://... RTSP/1.0"):
  // either starts with a capital letter.
  if (!std::isupper(static_cast<unsigned char>(in[start]))) return refuse(why, "bytes that are no RTSP");
  const auto [end, blank] = head_end(in, start);
  if (end == std::string::npos) {
    if (in.size() - start > kMaxHeadBytes) return refuse(why, "an answer head over " + std::to_string(kMaxHeadBytes) + " bytes");
    return Take::need_more;
  }
  if (end - start > kMaxHeadBytes) return refuse(why, "an answer head over " + std::to_string(kMaxHeadBytes) + " bytes");

  Message m;
  const std::string_view head(in.data() + start, end - start);
  size_t line_start = 0;
  bool first = true;
  size_t length = 0;
  bool have_length = false;
  while (line_start < head.size()) {
    size_t nl = head.find('\n', line_start);
    if (nl == std::string_view::npos) nl = head.size();
    const std::string_view line = trim_view(head.substr(line_start, nl - line_start));
    line_start = nl + 1;
    if (first) {
      first = false;
      m.first_line = std::string(line);
      if (line.rfind("RTSP/", 0) == 0) {
        const size_t sp = line.find(' ');
        if (sp == std::string_view::npos || sp + 4 > line.size() || !std::isdigit(static_cast<unsigned char>(line[sp + 1])) ||
            !std::isdigit(static_cast<unsigned char>(line[sp + 2])) || !std::isdigit(static_cast<unsigned char>(line[sp + 3])))
          return refuse(why, "a malformed status line");
        m.status = (line[sp + 1] - '0') * 100 + (line[sp + 2] - '0') * 10 + (line[sp + 3] - '0');
      } else if (line.find(" RTSP/") == std::string_view::npos) {
        return refuse(why, "a malformed first line");
      }
      continue;
    }
    if (line.empty()) continue;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;  // not a header: passed over
    std::string name(trim_view(line.substr(0, colon)));
    if (!std::all_of(name.begin(), name.end(), is_token_char)) continue;
    std::string value(trim_view(line.substr(colon + 1)));
    if (ascii_iequals(name, "Content-Length")) {
      if (value.empty() || value.size() > 18 || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return refuse(why, "a malformed Content-Length");
      const size_t n = std::stoull(value);
      if (have_length && n != length) return refuse(why, "two different Content-Length values");
      if (n > kMaxBodyBytes)
        return refuse(why, "an answer that declares " + value + " bytes (at most " + std::to_string(kMaxBodyBytes) +
                               " are read)");
      length = n;
      have_length = true;
    }
    m.headers.emplace_back(std::move(name), std::move(value));
  }
  const size_t body_at = end + blank;
  if (in.size() - body_at < length) return Take::need_more;
  m.body.assign(in, body_at, length);
  in.erase(0, body_at + length);
  message = std::move(m);
  return Take::message;
}

// ---- login ---------------------------------------------------------------------------------------

std::optional<Challenge> login_challenge(const Message& answer) {
  std::optional<Challenge> basic;
  for (const auto& [name, value] : answer.headers) {
    if (!ascii_iequals(name, "WWW-Authenticate")) continue;
    const std::string_view v = trim_view(value);
    const size_t sp = v.find(' ');
    const std::string scheme = ascii_lower(std::string(v.substr(0, sp)));
    const auto params = challenge_params(sp == std::string_view::npos ? std::string_view() : v.substr(sp + 1));
    Challenge c;
    for (const auto& [k, val] : params) {
      if (k == "realm") c.realm = val;
      else if (k == "nonce") c.nonce = val;
      else if (k == "opaque") c.opaque = val;
      else if (k == "algorithm") c.algorithm = val;
      else if (k == "qop") {
        // A list such as "auth,auth-int": only "auth" is spoken.
        std::string options = ascii_lower(val);
        options.erase(std::remove(options.begin(), options.end(), ' '), options.end());
        c.qop_auth = ("," + options + ",").find(",auth,") != std::string::npos;
      }
    }
    if (scheme == "digest") {
      const std::string algorithm = ascii_lower(c.algorithm);
      if (c.nonce.empty() || !(algorithm.empty() || algorithm == "md5")) continue;
      c.digest = true;
      return c;
    }
    if (scheme == "basic" && !basic) basic = c;
  }
  return basic;
}

std::string authorization(const Challenge& c, const std::string& user, const std::string& password,
                          const std::string& method, const std::string& uri, uint32_t& count,
                          const std::string& cnonce) {
  if (!c.digest) return "Basic " + base64_encode(user + ":" + password);
  const std::string ha1 = md5_hex(user + ":" + c.realm + ":" + password);
  const std::string ha2 = md5_hex(method + ":" + uri);
  std::string out = "Digest username=" + quoted(user) + ", realm=" + quoted(c.realm) + ", nonce=" + quoted(c.nonce) +
                    ", uri=" + quoted(uri);
  if (c.qop_auth) {
    char nc[9];
    std::snprintf(nc, sizeof nc, "%08x", ++count);
    out += ", response=" + quoted(md5_hex(ha1 + ":" + c.nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2)) +
           ", qop=auth, nc=" + nc + ", cnonce=" + quoted(cnonce);
  } else {
    out += ", response=" + quoted(md5_hex(ha1 + ":" + c.nonce + ":" + ha2));
  }
  if (!c.algorithm.empty()) out += ", algorithm=" + c.algorithm;
  if (!c.opaque.empty()) out += ", opaque=" + quoted(c.opaque);
  return out;
}

// ---- the session description ---------------------------------------------------------------------

std::optional<VideoTrack> video_track(std::string_view sdp, std::string* why) {
  struct Media {
    bool video = false;
    std::vector<int> formats;
    std::vector<std::pair<int, std::string>> names;  // payload type, encoding name
    std::vector<std::pair<int, std::string>> fmtp;
    std::string control;
  };
  std::vector<Media> media;
  std::string session_control;
  size_t at = 0;
  while (at < sdp.size()) {
    size_t nl = sdp.find('\n', at);
    if (nl == std::string_view::npos) nl = sdp.size();
    const std::string_view line = trim_view(sdp.substr(at, nl - at));
    at = nl + 1;
    if (line.size() < 2 || line[1] != '=') continue;
    const std::string_view value = line.substr(2);
    if (line[0] == 'm') {
      Media m;
      m.video = value.rfind("video ", 0) == 0;
      // "video <port> <proto> <fmt> <fmt> ..."
      size_t field = 0, pos = 0;
      while (pos < value.size()) {
        size_t sp = value.find(' ', pos);
        if (sp == std::string_view::npos) sp = value.size();
        const std::string_view word = value.substr(pos, sp - pos);
        if (field >= 3 && word.size() <= 3 && all_digits(word))
          m.formats.push_back(std::stoi(std::string(word)));
        ++field;
        pos = sp + 1;
      }
      media.push_back(std::move(m));
      continue;
    }
    if (line[0] != 'a') continue;
    auto attribute = [&](std::string_view name) -> std::optional<std::string_view> {
      if (value.rfind(name, 0) == 0) return value.substr(name.size());
      return std::nullopt;
    };
    if (auto control = attribute("control:")) {
      if (media.empty()) session_control = std::string(*control);
      else media.back().control = std::string(*control);
    } else if (media.empty()) {
      continue;
    } else if (auto map = attribute("rtpmap:")) {
      if (auto [pt, encoding] = payload_type_and_rest(*map); pt >= 0)
        media.back().names.emplace_back(pt, ascii_upper(std::string(encoding.substr(0, encoding.find('/')))));
    } else if (auto fmtp = attribute("fmtp:")) {
      if (auto [pt, params] = payload_type_and_rest(*fmtp); pt >= 0) media.back().fmtp.emplace_back(pt, std::string(params));
    }
  }

  std::string seen;
  for (const Media& m : media) {
    if (!m.video) continue;
    for (int pt : m.formats) {
      std::string name;
      for (const auto& [p, n] : m.names)
        if (p == pt) name = n;
      if (name.empty() && seen.empty()) seen = "video of payload type " + std::to_string(pt);
      if (name != "H264" && name != "H265" && name != "HEVC") {
        if (!name.empty() && seen.find(name) == std::string::npos) seen += (seen.empty() ? "video in " : ", ") + name;
        continue;
      }
      VideoTrack t;
      t.codec = name == "H264" ? VideoTrack::Codec::h264 : VideoTrack::Codec::h265;
      t.payload_type = pt;
      t.control = m.control;
      t.session_control = session_control;
      for (const auto& [p, params] : m.fmtp) {
        if (p != pt) continue;
        size_t pos = 0;
        while (pos <= params.size()) {
          size_t semi = params.find(';', pos);
          if (semi == std::string::npos) semi = params.size();
          const std::string_view param = trim_view(std::string_view(params).substr(pos, semi - pos));
          pos = semi + 1;
          const size_t eq = param.find('=');
          if (eq == std::string_view::npos) continue;
          const std::string key = ascii_lower(std::string(trim_view(param.substr(0, eq))));
          if (key != "sprop-parameter-sets" && key != "sprop-vps" && key != "sprop-sps" && key != "sprop-pps") continue;
          const std::string_view sets = param.substr(eq + 1);
          size_t s = 0;
          while (s <= sets.size()) {
            size_t comma = sets.find(',', s);
            if (comma == std::string_view::npos) comma = sets.size();
            if (auto unit = base64_decoded(trim_view(sets.substr(s, comma - s))); unit && !unit->empty())
              t.parameter_sets.push_back(std::move(*unit));
            s = comma + 1;
          }
        }
      }
      return t;
    }
  }
  if (why) *why = seen.empty() ? "no video in the camera's description" : seen + " (H.264 and H.265 are read)";
  return std::nullopt;
}

std::string resolve_control(const std::string& base, const std::string& control) {
  if (control.empty() || control == "*") return base;
  const std::string low = ascii_lower(control);
  if (low.rfind("rtsp://", 0) == 0 || low.rfind("rtsps://", 0) == 0) return control;
  if (!base.empty() && base.back() == '/') return base + control;
  return base + "/" + control;
}

// ---- pictures --------------------------------------------------------------------------------------

bool parse_rtp(std::string_view packet, RtpPacket& out) {
  if (packet.size() < 12) return false;
  const unsigned char b0 = static_cast<unsigned char>(packet[0]);
  const unsigned char b1 = static_cast<unsigned char>(packet[1]);
  if ((b0 >> 6) != 2) return false;
  size_t header = 12 + 4u * (b0 & 0x0F);
  if (packet.size() < header) return false;
  if (b0 & 0x10) {  // a header extension
    if (packet.size() < header + 4) return false;
    header += 4 + 4u * be16(packet, header + 2);
    if (packet.size() < header) return false;
  }
  size_t end = packet.size();
  if (b0 & 0x20) {  // padding, its length in the last byte
    const size_t pad = static_cast<unsigned char>(packet.back());
    if (pad == 0 || pad > end - header) return false;
    end -= pad;
  }
  out.marker = (b1 & 0x80) != 0;
  out.payload_type = b1 & 0x7F;
  out.sequence = be16(packet, 2);
  out.timestamp = be32(packet, 4);
  out.payload = packet.substr(header, end - header);
  return true;
}

void PictureAssembler::add_unit(std::string_view nal) {
  if (nal.empty() || oversized_) return;
  if (picture_.size() + sizeof kStartCode + nal.size() > kMaxPictureBytes) {
    oversized_ = true;
    picture_.clear();
    return;
  }
  picture_.append(kStartCode, sizeof kStartCode);
  picture_.append(nal);
}

void PictureAssembler::finish(std::vector<std::string>& done) {
  if (in_fragment_) picture_.resize(std::min(picture_.size(), fragment_start_));  // a unit cut short
  if (!picture_.empty() && !oversized_) done.push_back(std::move(picture_));
  picture_.clear();
  in_fragment_ = false;
  oversized_ = false;
}

void PictureAssembler::push(const RtpPacket& p, std::vector<std::string>& done) {
  if (have_sequence_ && p.sequence != next_sequence_ && in_fragment_) {
    // Part of a fragmented unit went missing: the unit is dropped, the rest of the picture kept.
    picture_.resize(std::min(picture_.size(), fragment_start_));
    in_fragment_ = false;
  }
  have_sequence_ = true;
  next_sequence_ = static_cast<uint16_t>(p.sequence + 1);
  if (have_time_ && p.timestamp != time_) finish(done);
  have_time_ = true;
  time_ = p.timestamp;

  const std::string_view d = p.payload;
  const bool h265 = codec_ == VideoTrack::Codec::h265;
  const size_t header = h265 ? 2 : 1;
  if (d.size() >= header) {
    const unsigned char b0 = static_cast<unsigned char>(d[0]);
    const int type = h265 ? (b0 >> 1) & 0x3F : b0 & 0x1F;
    const int aggregate = h265 ? 48 : 24, fragment = h265 ? 49 : 28;
    if (type == aggregate) {
      for (size_t pos = header; pos + 2 <= d.size();) {
        const size_t length = be16(d, pos);
        pos += 2;
        if (length > d.size() - pos) break;
        add_unit(d.substr(pos, length));
        pos += length;
      }
    } else if (type == fragment) {
      if (d.size() > header + 1) {
        const unsigned char fu = static_cast<unsigned char>(d[header]);
        const bool first = fu & 0x80, last = fu & 0x40;
        const std::string_view data = d.substr(header + 1);
        if (first) {
          if (in_fragment_) picture_.resize(std::min(picture_.size(), fragment_start_));
          std::string unit_header;
          if (h265) {
            unit_header += static_cast<char>((b0 & 0x81) | ((fu & 0x3F) << 1));
            unit_header += d[1];
          } else {
            unit_header += static_cast<char>((b0 & 0xE0) | (fu & 0x1F));
          }
          fragment_start_ = picture_.size();
          in_fragment_ = true;
          add_unit(unit_header);
          if (oversized_) in_fragment_ = false;
        }
        if (in_fragment_ && !oversized_) {
          if (picture_.size() + data.size() > kMaxPictureBytes) {
            oversized_ = true;
            picture_.clear();
            in_fragment_ = false;
          } else {
            picture_.append(data);
          }
        }
        if (last) in_fragment_ = false;
      }
    } else if (type < aggregate) {
      add_unit(d);
    }
  }
  if (p.marker) finish(done);
}

std::string annex_b(const std::vector<std::string>& units) {
  std::string out;
  for (const std::string& u : units) {
    out.append(kStartCode, sizeof kStartCode);
    out += u;
  }
  return out;
}

}  // namespace somnara::rtsp
