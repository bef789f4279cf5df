// Live: the nursery's picture and sound, and one status line read from /api/status every few
// seconds.
import { h, icon, clear, plain, fmtNumber } from './ui.js';
import { setupGuide } from './setup.js';

let img = null;
let guide = null;

const SLEEP_STATE = { ASLEEP: 'Đang ngủ', AWAKE: 'Đang thức', OUT: 'Không ở trong nôi' };
// The breathing line of a hub that cannot watch the breath: too few pictures a second analysed (no
// apnoea alarm at all), or a picture that cannot tell the breath from its noise (the alarm only for a
// chest lying clearly still).
const BREATH_UNWATCHED = /^Không theo dõi được nhịp thở/;
const BREATH_TOO_FEW_FRAMES = /khung hình/;

export function mount(el, ctx) {
  const page = ctx.page || {};
  img = page.img || h('img', { id: 'live-video', alt: 'Hình ảnh trực tiếp phòng ngủ của bé' });
  const lost = h('div.overlay', { hidden: true }, 'Mất hình ảnh, đang kết nối lại...');
  img.addEventListener('error', () => {
    if (!img.getAttribute('src')) return;
    lost.hidden = false;
    // The stream ends when the hub restarts or the network drops: reconnect after a pause.
    setTimeout(() => { if (img.getAttribute('src')) img.src = '/video_feed?t=' + Date.now(); }, 2000);
  });
  img.addEventListener('load', () => { lost.hidden = true; });

  const audio = page.audio || h('audio', { id: 'live-sound', preload: 'none' });
  const toggle = page.toggle || h('button.primary', { id: 'sound-toggle', type: 'button' });
  const soundState = page.state || h('span.note', { id: 'sound-state' }, 'Âm thanh đang tắt');
  const feedPath = toggle.dataset.feed || '/audio_feed';
  const micProblem = h('p.warn', { id: 'mic-error', hidden: true });
  let listening = false;
  let micError = null;

  function label() {
    toggle.innerHTML = icon(listening ? 'mute' : 'sound') + '<span></span>';
    toggle.querySelector('span').textContent = listening ? 'Tắt âm thanh' : 'Nghe âm thanh phòng ngủ';
    toggle.classList.toggle('on', listening);
    toggle.disabled = !listening && !!micError;
  }
  function stop(text) {
    listening = false;
    audio.pause();
    audio.removeAttribute('src');
    audio.load();  // closes the connection
    soundState.textContent = text || 'Âm thanh đang tắt';
    label();
  }
  toggle.addEventListener('click', () => {
    if (listening) { stop(); return; }
    listening = true;
    audio.src = feedPath + '?t=' + Date.now();
    soundState.textContent = 'Đang kết nối âm thanh...';
    label();
    const p = audio.play();
    if (p && p.catch) p.catch(() => stop('Không phát được âm thanh. Vui lòng thử lại.'));
  });
  audio.addEventListener('playing', () => { if (listening) soundState.textContent = 'Đang nghe trực tiếp'; });
  audio.addEventListener('error', () => { if (listening) stop('Mất kết nối âm thanh. Vui lòng bấm nghe lại.'); });
  label();

  const line = h('ul.statusline', { id: 'status-line', 'aria-live': 'polite' });
  const updated = h('p.note', { id: 'status-updated' });

  guide = setupGuide(ctx);
  clear(el, el.querySelector('h2'), guide.el,
    h('div.live', img, lost),
    h('div.controls', toggle, soundState),
    micProblem, audio,
    line, updated);

  ctx.status.on((r) => {
    if (!r.ok || !r.data) {
      clear(line, item('alert', 'Không đọc được trạng thái: ' + (r.text || 'lỗi kết nối'), 'bad'));
      return;
    }
    const s = r.data;
    micError = s.audio && s.audio.mic_error ? String(s.audio.mic_error) : null;
    micProblem.hidden = !micError;
    micProblem.textContent = micError ? 'Micro gặp sự cố: ' + micError + '. Không có âm thanh để nghe.' : '';
    if (micError && listening) stop('Micro gặp sự cố, đã tắt âm thanh.');
    else label();
    clear(line, statusItems(s));
    updated.textContent = 'Cập nhật lúc ' + new Date().toLocaleTimeString('vi-VN');
  });
  show();
}

function item(iconName, text, tone = '') {
  return h('li' + (tone ? '.' + tone : ''), { html: icon(iconName) }, h('span', text));
}

export function statusItems(s) {
  const out = [];
  const v = s.vision || {};
  const hasCamera = Object.keys(v).length > 0 && !v.unavailable;
  if (v.unavailable) {
    // The camera side could not start: no picture alarm at all, and the hub says why.
    out.push(item('camera', 'Camera không theo dõi bé (không có cảnh báo úp mặt, nằm sấp, ngưng thở, sát mép nôi): ' +
      plain(v.unavailable), 'bad'));
  } else if (!hasCamera) {
    out.push(item('camera', 'Camera chưa chạy (kiểm tra nguồn camera trong Cài đặt)', 'bad'));
  } else {
    // The status has no field of its own for the camera; a lost camera is named in the baby line,
    // which is shown as the hub words it (marked when it speaks of the camera).
    if (v.camera_connected === false || v.camera_lost === true) {
      out.push(item('camera', 'Mất tín hiệu camera, đang kết nối lại', 'bad'));
    }
    const babyLine = plain(v.baby_status) || (v.baby_detected ? 'Có bé trong nôi' : 'Không thấy bé');
    const cameraWords = /camera/i.test(babyLine);
    // A lost camera is said once, by the line above.
    if (!(cameraWords && v.camera_connected === false)) {
      out.push(item(cameraWords ? 'camera' : 'moon', babyLine, cameraWords ? 'bad' : v.baby_detected ? '' : 'muted'));
    }
    if (v.sleep_pose) out.push(item('bed', 'Tư thế: ' + plain(v.sleep_pose), v.covered_face ? 'bad' : ''));
    if (typeof v.breathing_bpm === 'number' && v.breathing_bpm > 0) {
      out.push(item('growth', 'Nhịp thở: ' + fmtNumber(v.breathing_bpm, 0) + ' lần/phút'));
    } else if (BREATH_UNWATCHED.test(plain(v.breathing_status))) {
      // The breath is not judged here: the apnoea alarm cannot come, or only for a chest lying
      // clearly still, which the family must know.
      const said = plain(v.breathing_status);
      out.push(item('growth', said + (BREATH_TOO_FEW_FRAMES.test(said) ? ' (không có cảnh báo ngưng thở)'
        : ' (chỉ cảnh báo ngưng thở khi ngực bé nằm yên hẳn)'), 'bad'));
    } else if (v.camera_connected === false) {
      // No picture, no breathing: said rather than left out, so nothing seen earlier stands.
      out.push(item('growth', 'Nhịp thở: ' + plain(v.breathing_status || 'không có hình ảnh'), 'muted'));
    }
    if (v.inside_safe_zone === false) out.push(item('zone', 'Bé ở sát mép / ngoài vùng an toàn', 'bad'));
    if (v.pipeline_error) {
      const pe = v.pipeline_error;
      out.push(item('alert', 'Lỗi phân tích hình: ' + plain(pe.message) + ' (' + (pe.failed_frames || 0) + ' khung hình)', 'bad'));
    }
  }
  const sl = s.sleep || {};
  if (sl.current_state) {
    const st = SLEEP_STATE[sl.current_state] || sl.current_state;
    out.push(item('moon', 'Giấc ngủ: ' + st + (sl.sleep_stage ? ' • ' + plain(sl.sleep_stage) : '')));
  }
  const tg = s.telegram || {};
  if (tg.status === 'unreachable') {
    // The alarms still sound here, but the family's phones do not hear of them until Telegram answers.
    out.push(item('send', 'Không gửi được cảnh báo qua Telegram từ ' + plain(tg.since) + ' (mất kết nối)' +
      (tg.waiting ? ': ' + tg.waiting + ' cảnh báo đang chờ gửi lại' : ''), 'bad'));
  }
  const a = s.audio || {};
  if (a.mic_error) out.push(item('mic', 'Micro: ' + a.mic_error, 'bad'));
  else if (a.top_sound) out.push(item('sound', 'Âm thanh: ' + plain(a.top_sound) + (a.is_crying ? ' • Bé đang khóc' : ''), a.is_crying ? 'bad' : ''));
  return out;
}

export function show() {
  if (img && !img.getAttribute('src')) img.src = '/video_feed?t=' + Date.now();
  // Back from Cài đặt: what was just set up leaves the guide.
  if (guide) guide.refresh();
}

export function hide() {
  // No picture is streamed while another section is open.
  // The sound goes on: a parent may listen while reading the other sections.
  if (img) img.removeAttribute('src');
}
