// Music and talkback: the lullaby player's tracks, play and stop, its volume rules, uploads, and a
// push-to-talk button that plays the parent's voice on the hub's speaker.
import { get, post, del, api } from './api.js';
import { h, clear, plain, button, resultLine, act, card, field, empty, showResult, icon } from './ui.js';

let load = null;

export function mount(el, ctx) {
  const list = h('ul.tracks', { id: 'track-list' });
  const result = resultLine();
  const nowPlaying = h('p.note', { id: 'now-playing' });
  const loop = h('input', { type: 'checkbox', checked: true, id: 'music-loop' });

  load = async () => {
    const r = await get('/api/music/list');
    if (!r.ok || !Array.isArray(r.data)) { showResult(result, false, 'Không tải được danh sách nhạc: ' + r.text); return; }
    if (!r.data.length) { clear(list, empty('Chưa có bản nhạc nào. Tải lên tệp WAV, MP3, M4A, AAC hoặc FLAC.')); return; }
    clear(list, r.data.map((t) => {
      const play = button('play', 'Phát', () => act(play, result, async () => {
        const a = await post('/api/music/play', { filename: t.filename, loop: loop.checked });
        ctx.status.refresh();
        return { ok: a.ok, text: a.ok ? 'Đang phát: ' + plain(t.name) : a.text || 'Không phát được bản nhạc này.' };
      }), 'small');
      const rm = button('trash', 'Xóa', () => act(rm, result, async () => {
        if (!confirm('Xóa bản nhạc ' + plain(t.name) + '?')) return { ok: true, text: 'Đã hủy.' };
        const a = await del('/api/music/' + encodeURIComponent(t.filename));
        if (a.ok) load();
        return { ok: a.ok, text: a.ok ? 'Đã xóa bản nhạc.' : a.text || 'Không xóa được bản nhạc này.' };
      }), 'ghost small');
      return h('li', { 'data-file': t.filename }, h('div', h('strong', plain(t.name)), h('small.note', plain(t.desc || t.category || ''))), h('div.row', play, rm));
    }));
  };

  const stop = button('stop', 'Dừng nhạc', () => act(stop, result, async () => {
    const a = await post('/api/music/stop');
    ctx.status.refresh();
    return { ok: a.ok, text: a.ok ? 'Đã dừng nhạc.' : a.text };
  }), 'ghost');

  const maxVol = h('input', { type: 'range', min: 5, max: 100, step: 1, id: 'music-max' });
  const target = h('input', { type: 'range', min: 5, max: 80, step: 1, id: 'music-target' });
  const adaptive = h('input', { type: 'checkbox', id: 'music-adaptive' });
  const maxOut = h('output'), targetOut = h('output');
  maxVol.addEventListener('input', () => { maxOut.textContent = maxVol.value + '%'; });
  target.addEventListener('input', () => { targetOut.textContent = target.value + '%'; });
  const volResult = resultLine();
  let touched = false;
  [maxVol, target, adaptive].forEach((i) => i.addEventListener('change', () => { touched = true; }));
  const saveVol = button('check', 'Lưu âm lượng', () => act(saveVol, volResult, async () => {
    const a = await post('/api/music/config', { max_volume_pct: Number(maxVol.value), target_mic_pct: Number(target.value),
      adaptive_mic_mode: adaptive.checked });
    touched = false;
    return { ok: a.ok, text: a.ok ? 'Đã lưu cài đặt âm lượng.' : a.text };
  }));

  ctx.status.on((r) => {
    const m = r.ok && r.data ? r.data.music || {} : {};
    nowPlaying.textContent = m.is_playing ? 'Đang phát: ' + plain(m.current_track_label || m.current_track) +
      ' • âm lượng ' + m.current_volume_pct + '%' + (m.calibration_state_vi ? ' • ' + plain(m.calibration_state_vi) : '') : 'Không phát nhạc';
    if (!touched && m.max_volume_pct !== undefined) {
      maxVol.value = m.max_volume_pct; maxOut.textContent = m.max_volume_pct + '%';
      target.value = m.target_mic_pct; targetOut.textContent = m.target_mic_pct + '%';
      adaptive.checked = !!m.adaptive_mic_mode;
    }
  });

  const files = h('input', { type: 'file', multiple: true, accept: '.wav,.mp3,.m4a,.aac,.flac,audio/*', id: 'music-files' });
  const upResult = resultLine();
  const upload = button('plus', 'Tải lên', () => act(upload, upResult, async () => {
    if (!files.files.length) return { ok: false, text: 'Hãy chọn tệp nhạc.' };
    const form = new FormData();
    for (const f of files.files) form.append('files', f, f.name);
    const a = await api('/api/music/upload', { method: 'POST', form });
    if (a.ok) { files.value = ''; load(); }
    const n = a.ok && Array.isArray(a.data.uploaded) ? a.data.uploaded.length : 0;
    return { ok: a.ok && n > 0, text: a.ok ? (n ? 'Đã tải lên ' + n + ' bản nhạc.' : 'Không có tệp nhạc hợp lệ nào.') : a.text };
  }), 'ghost');

  clear(el, el.querySelector('h2'),
    card('Nhạc ru', 'music', nowPlaying, h('div.row', stop, h('label.check', loop, h('span', 'Phát lặp lại'))), result, list),
    card('Âm lượng', 'sound',
      field('Âm lượng tối đa', h('div.range', maxVol, maxOut), 'Giới hạn ba mẹ đặt cho loa.'),
      field('Mức micro muốn giữ', h('div.range', target, targetOut), 'Âm lượng tự điều chỉnh để micro cạnh nôi nghe ở mức này.'),
      h('label.check', adaptive, h('span', 'Tự điều chỉnh theo micro')), saveVol, volResult),
    card('Tải nhạc lên', 'download', files, upload, upResult),
    talkback());
  load();
}

// Hold the button, speak, release: the recording is played on the hub's speaker.
function talkback() {
  const result = resultLine();
  const btn = h('button.talk', { type: 'button', id: 'talk-button', html: icon('mic') + '<span>Giữ để nói</span>' });
  let rec = null;
  let chunks = [];
  async function start(e) {
    e.preventDefault();
    if (rec) return;
    if (!window.isSecureContext || !navigator.mediaDevices || !window.MediaRecorder) {
      showResult(result, false, 'Trình duyệt chỉ cho dùng micro trên trang bảo mật (HTTPS hoặc máy này). Hãy mở bảng điều khiển qua liên kết từ xa hoặc trên máy tính chạy Somnara.');
      return;
    }
    try {
      const stream = await navigator.mediaDevices.getUserMedia({ audio: true });
      chunks = [];
      rec = new MediaRecorder(stream);
      rec.ondataavailable = (ev) => { if (ev.data.size) chunks.push(ev.data); };
      rec.onstop = async () => {
        stream.getTracks().forEach((t) => t.stop());
        rec = null;
        btn.classList.remove('on');
        const form = new FormData();
        form.append('audio_file', new Blob(chunks, { type: 'audio/webm' }), 'talkback.webm');
        showResult(result, true, 'Đang gửi lời nói...');
        const a = await api('/api/talkback', { method: 'POST', form });
        showResult(result, a.ok, a.ok ? 'Đã phát lời nói ở phòng bé.' : a.text || 'Không gửi được.');
      };
      rec.start();
      btn.classList.add('on');
      showResult(result, true, 'Đang ghi âm... thả nút để gửi.');
    } catch (err) {
      showResult(result, false, 'Không mở được micro của thiết bị này: ' + err.message);
    }
  }
  function end() { if (rec && rec.state === 'recording') rec.stop(); }
  btn.addEventListener('pointerdown', start);
  btn.addEventListener('pointerup', end);
  btn.addEventListener('pointerleave', end);
  return card('Nói chuyện với bé', 'mic', h('p.note', 'Giữ nút, nói, rồi thả ra: lời nói được phát trên loa cạnh nôi.'), btn, result);
}

export function show() {
  if (load) load();
}
