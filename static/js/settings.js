// Settings: everything a family sets up once (baby, camera, crib zone, Telegram, alarms, Gemini,
// cloud folder, PIN, remote access) and the system's version and update. Secrets are never put
// back into the page: their fields stay empty and an empty field keeps the stored value.
import { get, post, api } from './api.js';
import { h, clear, plain, button, resultLine, act, card, field, showResult, icon, fmtNumber } from './ui.js';
import { cameraMissing } from './setup.js';

// What the hub does when config.json holds no value for a key.
const DEFAULTS = {
  baby_name: 'Bé Yêu', camera_source_type: 'usb', camera_rtsp_url: '', camera_index: 0, telegram_enabled: false,
  telegram_send_video: false, telegram_notify_motion: false, sound_alert_on_mac: true, prone_alert_enabled: true,
  covered_face_alert: true, danger_zone_enabled: true, breathing_monitor_enabled: true, cry_alert_enabled: true,
  cough_alert_enabled: true, cute_moments_enabled: true, record_on_event: true, gemini_enabled: true,
  gemini_verify_alerts: true, gemini_filter_moments: true, cry_threshold: 0.3, cough_threshold: 0.25,
  motion_threshold: 18, alert_cooldown_seconds: 120, baby_gender: 'boy', baby_birth_date: '', remote_access_url: '',
  telegram_chat_id: '',
};

const SWITCHES = [
  ['prone_alert_enabled', 'Báo khi bé nằm sấp'],
  ['covered_face_alert', 'Báo khi mặt bé bị che'],
  ['danger_zone_enabled', 'Báo khi bé ra khỏi khung nôi'],
  ['breathing_monitor_enabled', 'Theo dõi nhịp thở (báo ngưng thở)'],
  ['cry_alert_enabled', 'Báo khi bé khóc'],
  ['cough_alert_enabled', 'Báo khi bé ho'],
  ['sound_alert_on_mac', 'Phát chuông báo trên máy tính'],
  ['record_on_event', 'Ghi video khi có cảnh báo'],
  ['telegram_send_video', 'Gửi video cảnh báo qua Telegram'],
  ['telegram_notify_motion', 'Báo qua Telegram khi bé cử động nhiều'],
  ['cute_moments_enabled', 'Tự lưu khoảnh khắc đẹp'],
];

const THRESHOLDS = [
  ['cry_threshold', 'Độ nhạy tiếng khóc (0–1, thấp hơn = nhạy hơn)', '0.05'],
  ['cough_threshold', 'Độ nhạy tiếng ho (0–1)', '0.05'],
  ['motion_threshold', 'Ngưỡng cử động', '1'],
  ['alert_cooldown_seconds', 'Thời gian chờ giữa hai lần báo (giây, ít nhất 30)', '1', 30,
    'Cho khóc, ho và sặc sữa. Sau một lần báo sặc, dấu hiệu sặc trong thời gian này không được báo lại cũng ' +
    'không được ghi: đặt số lớn có thể làm lỡ cảnh báo sặc. Nằm sấp, che mặt, ngưng thở, sát mép nôi: 30 giây.'],
];

let cfg = {};
let reload = null;

const value = (k) => (cfg[k] === undefined || cfg[k] === null ? DEFAULTS[k] : cfg[k]);

// Saves some keys through the settings route and says what happened.
async function saveKeys(body) {
  const r = await post('/api/config', body);
  if (r.ok && r.data && r.data.config) cfg = r.data.config;
  return { ok: r.ok, text: r.ok ? 'Đã lưu.' : r.text || 'Không lưu được.' };
}

function input(key, attrs = {}) {
  const el = h('input', Object.assign({ id: 'set-' + key, name: key }, attrs));
  el.dataset.key = key;
  return el;
}

// A secret's field: empty, with the masked stored value as a hint.
function secretInput(key) {
  return input(key, { type: 'password', autocomplete: 'off', spellcheck: 'false' });
}
function secretHint(el) {
  const stored = cfg[el.dataset.key];
  el.value = '';
  el.placeholder = stored ? 'Đã lưu (' + stored + '). Để trống để giữ nguyên' : 'Chưa nhập';
}

export function mount(el, ctx) {
  const loadResult = resultLine();
  const fills = [];  // functions that put the stored values into the fields
  const fill = () => fills.forEach((f) => f());

  reload = async () => {
    const r = await get('/api/config');
    if (!r.ok || !r.data) { showResult(loadResult, false, 'Không đọc được cài đặt: ' + r.text); return; }
    loadResult.textContent = '';
    cfg = r.data;
    fill();
  };

  clear(el, el.querySelector('h2'), loadResult,
    babyCard(fills), cameraCard(fills), zoneCard(fills, ctx), telegramCard(fills), alarmCard(fills),
    geminiCard(fills), cloudCard(fills), pinCard(fills), remoteCard(fills), systemCard(ctx));
  reload();
}

export function show() {
  if (reload) reload();
}

function babyCard(fills) {
  const name = input('baby_name', { type: 'text', maxlength: 60 });
  const birth = input('baby_birth_date', { type: 'date' });
  const gender = h('select', { id: 'set-baby_gender' }, h('option', { value: 'boy' }, 'Bé trai'), h('option', { value: 'girl' }, 'Bé gái'));
  fills.push(() => { name.value = value('baby_name'); birth.value = value('baby_birth_date'); gender.value = value('baby_gender'); });
  const res = resultLine();
  const save = button('check', 'Lưu thông tin bé', () => act(save, res, () => {
    const body = { baby_name: name.value.trim(), baby_gender: gender.value };
    if (birth.value) body.baby_birth_date = birth.value;
    return saveKeys(body);
  }));
  save.id = 'save-baby';
  const c = card('Thông tin bé', 'moon', h('div.formgrid', field('Tên bé', name), field('Ngày sinh', birth), field('Giới tính', gender)), save, res);
  c.id = 'card-baby';
  return c;
}

function cameraCard(fills) {
  const type = h('select', { id: 'set-camera_source_type' },
    h('option', { value: 'rtsp' }, 'Camera Wi-Fi (RTSP)'), h('option', { value: 'usb' }, 'Camera USB'));
  const url = input('camera_rtsp_url', { type: 'text', spellcheck: 'false', placeholder: 'rtsp://tài_khoản:mật_khẩu@192.168.1.20:554/stream1' });
  const index = input('camera_index', { type: 'number', min: 0, max: 63, step: 1 });
  const rtspBox = field('Địa chỉ RTSP', url, 'Mật khẩu đã lưu hiện là ***; để nguyên *** để giữ mật khẩu cũ.');
  const usbBox = field('Cổng camera USB', index);
  const sync = () => { rtspBox.hidden = type.value !== 'rtsp'; usbBox.hidden = type.value !== 'usb'; };
  type.addEventListener('change', sync);
  fills.push(() => { type.value = value('camera_source_type'); url.value = value('camera_rtsp_url'); index.value = value('camera_index'); sync(); });

  const res = resultLine();
  const preview = h('img.preview', { id: 'camera-preview', alt: 'Ảnh xem thử từ camera', hidden: true });
  const found = h('ul.found', { id: 'camera-found' });
  let scanned = [];

  const scan = button('refresh', 'Quét camera trong nhà', () => act(scan, res, async () => {
    const r = type.value === 'usb' ? await get('/api/hardware/devices') : await get('/api/hardware/scan-wifi-cameras');
    if (!r.ok) return { ok: false, text: r.text };
    scanned = type.value === 'usb' ? [] : r.data.cameras || [];
    const list = type.value === 'usb' ? r.data.cameras || [] : scanned;
    clear(found, list.map((c) => {
      const pick = button('check', 'Chọn', () => {
        if (type.value === 'usb') index.value = c.index;
        else if (!url.value.includes(c.ip)) url.value = 'rtsp://admin:@' + c.ip + ':' + (c.port || 554) + '/';
        showResult(res, true, 'Đã điền ' + (c.ip || 'cổng ' + c.index) + '. Bấm "Xem thử" để kiểm tra.');
      }, 'ghost small');
      return h('li', h('span', plain(c.label || c.brand_hint || c.name || '') + (c.ip ? ' • ' + c.ip + ':' + c.port : '')), pick);
    }));
    return { ok: true, text: list.length ? 'Tìm thấy ' + list.length + ' camera.' : 'Không tìm thấy camera nào' + (r.data.subnet ? ' trong mạng ' + r.data.subnet : '') + '.' };
  }), 'ghost');

  const tryIt = button('camera', 'Xem thử', () => act(tryIt, res, async () => {
    const body = { source_type: type.value, camera_index: Number(index.value || 0) };
    if (type.value === 'rtsp') { body.rtsp_url = url.value.trim(); if (scanned.length) body.scanned_cameras = scanned; }
    const r = await post('/api/hardware/preview-camera', body);
    if (!r.ok) { preview.hidden = true; return { ok: false, text: r.text }; }
    preview.src = r.data.image_base64;
    preview.hidden = false;
    if (r.data.resolved_source && type.value === 'rtsp' && !url.value.trim()) url.value = r.data.resolved_source;
    return { ok: true, text: 'Camera trả hình ' + (r.data.resolution || '') + '.' };
  }), 'ghost');

  const save = button('check', 'Lưu camera', () => act(save, res, () => {
    const body = { camera_source_type: type.value };
    if (type.value === 'rtsp') body.camera_rtsp_url = url.value.trim();
    else body.camera_index = Number(index.value || 0);
    return saveKeys(body);
  }));
  save.id = 'save-camera';
  const c = card('Camera', 'camera', field('Loại camera', type), rtspBox, usbBox, h('div.row', scan, tryIt, save), res, found, preview);
  c.id = 'card-camera';
  return c;
}

// The crib zone: four corners placed on a still picture of the camera, stored as fractions of
// the picture's width and height.
function zoneCard(fills, ctx) {
  const still = h('img', { id: 'zone-still', alt: 'Ảnh tĩnh từ camera để vẽ khung nôi' });
  const NS = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(NS, 'svg');
  svg.setAttribute('viewBox', '0 0 1000 1000');
  svg.setAttribute('preserveAspectRatio', 'none');
  svg.setAttribute('id', 'zone-overlay');
  svg.setAttribute('class', 'zone-overlay');
  const poly = document.createElementNS(NS, 'polygon');
  svg.append(poly);
  const box = h('div.zonebox', still, svg);
  const res = resultLine();
  const hint = h('p.note', 'Kéo 4 góc cho khớp với mép nệm, hoặc bấm "Vẽ lại" rồi chạm lần lượt 4 góc của nôi.');
  let pts = [];
  let drawing = false;
  let drag = -1;

  function render() {
    poly.setAttribute('points', pts.map(([x, y]) => x * 1000 + ',' + y * 1000).join(' '));
    box.querySelectorAll('.handle').forEach((c) => c.remove());
    pts.forEach(([x, y], i) => {
      // Round handles drawn in the page, not in the stretched drawing, so they stay round.
      const c = h('span.handle', { 'data-i': String(i), title: 'Góc ' + (i + 1) });
      c.style.left = x * 100 + '%';
      c.style.top = y * 100 + '%';
      box.append(c);
    });
  }
  function at(e) {
    const r = svg.getBoundingClientRect();
    const cl = (v) => Math.min(1, Math.max(0, v));
    return [cl((e.clientX - r.left) / r.width), cl((e.clientY - r.top) / r.height)];
  }
  box.addEventListener('pointerdown', (e) => {
    e.preventDefault();
    if (drawing) {
      pts.push(at(e));
      render();
      if (pts.length === 4) { drawing = false; showResult(res, true, 'Đã có đủ 4 góc. Bấm "Lưu khung nôi".'); }
      else showResult(res, true, 'Góc ' + pts.length + '/4. Chạm góc tiếp theo.');
      return;
    }
    if (e.target.classList.contains('handle')) { drag = Number(e.target.dataset.i); box.setPointerCapture(e.pointerId); }
  });
  box.addEventListener('pointermove', (e) => {
    if (drag < 0) return;
    pts[drag] = at(e);
    const c = box.querySelector('.handle[data-i="' + drag + '"]');
    poly.setAttribute('points', pts.map(([x, y]) => x * 1000 + ',' + y * 1000).join(' '));
    c.style.left = pts[drag][0] * 100 + '%';
    c.style.top = pts[drag][1] * 100 + '%';
  });
  box.addEventListener('pointerup', () => { drag = -1; });

  function loadZone() {
    const st = ctx.status.last();
    const zone = st && st.ok && st.data && st.data.vision ? st.data.vision.safe_zone : null;
    const stored = Array.isArray(cfg.safe_zone_polygon) && cfg.safe_zone_polygon.length === 4 ? cfg.safe_zone_polygon : null;
    const p = stored || (zone && Array.isArray(zone.polygon) && zone.polygon.length === 4 ? zone.polygon : null);
    pts = p ? p.map(([x, y]) => [x > 1 ? x / 1280 : x, y > 1 ? y / 720 : y]) : [[0.1, 0.15], [0.9, 0.15], [0.9, 0.9], [0.1, 0.9]];
    render();
  }
  const newFrame = () => { still.src = '/api/current_frame.jpg?t=' + Date.now(); };
  fills.push(() => { loadZone(); if (!still.getAttribute('src')) newFrame(); });

  const redraw = button('zone', 'Vẽ lại', () => {
    pts = []; drawing = true; render();
    showResult(res, true, 'Chạm góc thứ nhất của nôi trên ảnh.');
  }, 'ghost');
  redraw.id = 'zone-redraw';
  const refresh = button('refresh', 'Chụp ảnh mới', newFrame, 'ghost');
  const save = button('check', 'Lưu khung nôi', () => act(save, res, async () => {
    if (pts.length !== 4) return { ok: false, text: 'Khung nôi cần đủ 4 góc.' };
    const polygon = pts.map(([x, y]) => [Math.round(x * 1000) / 1000, Math.round(y * 1000) / 1000]);
    const r = await saveKeys({ safe_zone_polygon: polygon });
    if (r.ok) { newFrame(); r.text = 'Đã lưu khung nôi.'; }
    return r;
  }));
  save.id = 'zone-save';
  const ai = button('refresh', 'Để AI dò khung nôi', () => act(ai, res, async () => {
    const r = await post('/api/gemini/auto-calibrate');
    if (r.ok) { await reload(); newFrame(); }
    return { ok: r.ok, text: r.ok ? r.text || 'AI đã dò xong khung nôi.' : r.text };
  }), 'ghost');
  return card('Khung nôi (vùng an toàn)', 'zone', hint, box, h('div.row', redraw, refresh, save, ai), res);
}

function telegramCard(fills) {
  const enabled = h('input', { type: 'checkbox', id: 'set-telegram_enabled' });
  const token = secretInput('telegram_bot_token');
  const chat = input('telegram_chat_id', { type: 'text', inputmode: 'numeric', spellcheck: 'false' });
  fills.push(() => { enabled.checked = !!value('telegram_enabled'); secretHint(token); chat.value = value('telegram_chat_id'); });
  const res = resultLine();
  const family = h('ul.found', { id: 'telegram-family' });
  const save = button('check', 'Lưu Telegram', () => act(save, res, async () => {
    const body = { telegram_enabled: enabled.checked, telegram_chat_id: chat.value.trim() };
    if (token.value.trim()) body.telegram_bot_token = token.value.trim();
    const r = await saveKeys(body);
    if (r.ok) secretHint(token);
    return r;
  }));
  save.id = 'save-telegram';
  const test = button('send', 'Gửi tin thử', () => act(test, res, async () => {
    const r = await post('/api/test-telegram', { token: token.value.trim(), chat_id: chat.value.trim() });
    return { ok: r.ok, text: r.text || (r.ok ? 'Đã gửi.' : 'Không gửi được.') };
  }), 'ghost');
  test.id = 'telegram-test';
  res.id = 'telegram-result';
  const discover = button('refresh', 'Tìm người nhà đã nhắn bot', () => act(discover, res, async () => {
    const typed = token.value.trim() || (cfg.telegram_bot_token ? cfg.telegram_bot_token : '');
    const r = await post('/api/telegram/discover-family', { token: typed });
    if (!r.ok) return { ok: false, text: r.text };
    const members = r.data.members || [];
    clear(family, members.map((m) => h('li', h('span', plain(m.name) + ' • ' + m.chat_id + (m.last_text ? ' • "' + plain(m.last_text) + '"' : '')),
      button('check', 'Dùng', () => { chat.value = m.chat_id; showResult(res, true, 'Đã điền Chat ID ' + m.chat_id + '. Bấm "Lưu Telegram".'); }, 'ghost small'))));
    return { ok: true, text: members.length ? 'Tìm thấy ' + members.length + ' người.' : 'Chưa ai nhắn tin cho bot. Hãy nhắn bot một câu rồi bấm lại.' };
  }), 'ghost');
  return card('Telegram', 'send',
    h('label.check', enabled, h('span', 'Gửi cảnh báo qua Telegram')),
    h('div.formgrid', field('Bot Token', token, 'Lấy từ @BotFather.'), field('Chat ID', chat, 'Nhắn bot một câu, rồi bấm "Tìm người nhà".')),
    h('div.row', save, test, discover), res, family);
}

function alarmCard(fills) {
  const res = resultLine();
  const switches = SWITCHES.map(([key, label]) => {
    const box = h('input', { type: 'checkbox', id: 'set-' + key, role: 'switch' });
    box.addEventListener('change', () => act(null, res, async () => {
      const r = await post('/api/config/toggle', { key, value: box.checked });
      if (r.ok && r.data.config) cfg = r.data.config;
      else box.checked = !box.checked;
      return { ok: r.ok, text: r.ok ? label + ': ' + (box.checked ? 'bật' : 'tắt') + '.' : r.text };
    }));
    fills.push(() => { box.checked = !!value(key); });
    return h('label.switch', box, h('span', label));
  });
  const nums = THRESHOLDS.map(([key, label, step, min = 0, hint]) => {
    const i = input(key, { type: 'number', step, min });
    fills.push(() => { i.value = value(key); });
    return field(label, i, hint);
  });
  const numResult = resultLine();
  const save = button('check', 'Lưu ngưỡng', () => act(save, numResult, () => {
    const body = {};
    for (const [key] of THRESHOLDS) {
      const v = document.getElementById('set-' + key).value;
      if (v !== '') body[key] = key === 'alert_cooldown_seconds' ? Math.round(Number(v)) : Number(v);
    }
    return saveKeys(body);
  }));
  save.id = 'save-thresholds';
  return card('Cảnh báo', 'alert', h('div.switches', switches), res, h('div.formgrid', nums), save, numResult);
}

function geminiCard(fills) {
  const key = secretInput('gemini_api_key');
  const res = resultLine();
  const switches = [['gemini_enabled', 'Dùng Gemini'], ['gemini_verify_alerts', 'Gemini kiểm tra lại cảnh báo'],
    ['gemini_filter_moments', 'Gemini chọn khoảnh khắc đẹp']].map(([k, label]) => {
    const box = h('input', { type: 'checkbox', id: 'set-' + k, role: 'switch' });
    box.addEventListener('change', () => act(null, res, async () => {
      const r = await post('/api/config/toggle', { key: k, value: box.checked });
      if (!r.ok) box.checked = !box.checked;
      return { ok: r.ok, text: r.ok ? label + ': ' + (box.checked ? 'bật' : 'tắt') + '.' : r.text };
    }));
    fills.push(() => { box.checked = !!value(k); });
    return h('label.switch', box, h('span', label));
  });
  fills.push(() => secretHint(key));
  const save = button('check', 'Lưu khóa', () => act(save, res, async () => {
    if (!key.value.trim()) return { ok: false, text: 'Hãy nhập khóa API mới (để trống là giữ khóa cũ).' };
    const r = await saveKeys({ gemini_api_key: key.value.trim() });
    if (r.ok) secretHint(key);
    return r;
  }));
  const test = button('send', 'Kiểm tra khóa', () => act(test, res, async () => {
    const r = await post('/api/test-gemini', { api_key: key.value.trim() });
    return { ok: r.ok, text: r.text || (r.ok ? 'Khóa dùng được.' : 'Khóa không dùng được.') };
  }), 'ghost');
  test.id = 'gemini-test';
  res.id = 'gemini-result';
  return card('Gemini AI', 'refresh', field('Khóa API Gemini', key), h('div.row', save, test), h('div.switches', switches), res);
}

function cloudCard() {
  const res = resultLine();
  const enabled = h('input', { type: 'checkbox', id: 'cloud-enabled' });
  const path = h('input', { type: 'text', id: 'cloud-path', spellcheck: 'false', placeholder: '/home/ten/Google Drive' });
  const state = h('p.note', { id: 'cloud-state' });
  async function load() {
    const r = await get('/api/settings/google-drive');
    if (!r.ok) { showResult(res, false, r.text); return; }
    const d = r.data;
    enabled.checked = !!d.enabled;
    path.value = d.configured_path || '';
    state.textContent = (d.is_valid ? 'Đang sao chép vào: ' + d.active_path : 'Chưa kết nối thư mục đám mây') + ' • ' + plain(d.example_file_path || '');
  }
  load();
  const save = button('check', 'Lưu thư mục', () => act(save, res, async () => {
    const r = await post('/api/settings/google-drive', { enabled: enabled.checked, path: path.value.trim() });
    if (r.ok) load();
    return { ok: r.ok, text: r.ok ? 'Đã lưu thư mục đám mây.' : r.text };
  }));
  const scan = button('refresh', 'Tìm Google Drive', () => act(scan, res, async () => {
    const r = await post('/api/settings/google-drive/scan');
    if (r.data && r.data.detected_path) path.value = r.data.detected_path;
    return { ok: r.ok, text: r.text };
  }), 'ghost');
  return card('Thư mục đám mây cho ảnh', 'download',
    h('label.check', enabled, h('span', 'Sao chép khoảnh khắc vào thư mục đồng bộ')), field('Thư mục', path), state,
    h('div.row', save, scan), res);
}

function pinCard(fills) {
  const res = resultLine();
  const oldPin = h('input', { type: 'password', id: 'pin-old', inputmode: 'numeric', autocomplete: 'off', maxlength: 8 });
  const newPin = h('input', { type: 'password', id: 'pin-new', inputmode: 'numeric', autocomplete: 'off', maxlength: 8 });
  const oldBox = field('Mã PIN hiện tại', oldPin);
  const state = h('p.note');
  const loadState = async () => {
    const r = await get('/api/auth/status');
    const has = r.ok && r.data && r.data.has_pin_set;
    oldBox.hidden = !has;
    state.textContent = has ? 'Đã có mã PIN. Người ở ngoài nhà cần mã này để xem camera.'
      : 'Chưa có mã PIN: chỉ xem được từ mạng trong nhà. Mã PIN đầu tiên chỉ đặt được từ mạng trong nhà.';
  };
  fills.push(loadState);
  const save = button('lock', 'Đổi mã PIN', () => act(save, res, async () => {
    const r = await post('/api/auth/change-pin', { old_pin: oldPin.value, new_pin: newPin.value });
    oldPin.value = ''; newPin.value = '';
    if (r.ok) loadState();
    return { ok: r.ok, text: r.text };
  }));
  const f = h('div.formgrid', oldBox, field('Mã PIN mới (4–8 chữ số)', newPin));
  return card('Mã PIN gia đình', 'lock', state, f, save, res);
}

function remoteCard(fills) {
  const res = resultLine();
  const state = h('p', { id: 'tunnel-state' });
  const url = input('remote_access_url', { type: 'url', spellcheck: 'false', placeholder: 'https://...' });
  const pairing = h('div', { id: 'pairing-links' });
  async function load() {
    const r = await get('/api/tunnel-status');
    if (!r.ok) { state.textContent = 'Không đọc được trạng thái: ' + r.text; return; }
    const t = r.data;
    state.textContent = t.active && t.url ? 'Đang mở: ' + t.url : t.has_binary === false ? 'Chưa cài cloudflared: chỉ xem được trong mạng nhà.' : 'Chưa có đường truyền từ xa.';
  }
  fills.push(() => { url.value = value('remote_access_url'); load(); });
  const restart = button('refresh', 'Lấy đường truyền mới', () => act(restart, res, async () => {
    const r = await post('/api/tunnel/restart');
    load();
    return { ok: r.ok, text: r.ok ? 'Địa chỉ mới: ' + r.data.url : r.text };
  }), 'ghost');
  const save = button('check', 'Lưu địa chỉ', () => act(save, res, () => saveKeys({ remote_access_url: url.value.trim() })));
  // The pairing links carry the access key: shown only on request, for a phone of the family.
  const reveal = button('key', 'Hiện liên kết ghép nối', () => act(reveal, res, async () => {
    if (pairing.childElementCount) { clear(pairing); return { ok: true, text: 'Đã ẩn liên kết.' }; }
    const r = await get('/api/pairing-info');
    if (!r.ok) return { ok: false, text: r.text };
    const p = r.data;
    clear(pairing, h('p.warn', 'Liên kết chứa mã truy cập: chỉ gửi cho người trong nhà.'),
      h('p', 'Trong nhà: ', h('code', p.local_pair_url)), p.remote_pair_url ? h('p', 'Từ xa: ', h('code', p.remote_pair_url)) : null);
    return { ok: true, text: 'Mở liên kết trên điện thoại để ghép nối.' };
  }), 'ghost');
  return card('Xem từ xa', 'key', state, field('Địa chỉ từ xa (nếu có tên miền riêng)', url), h('div.row', save, restart, reveal), res, pairing);
}

function systemCard(ctx) {
  const res = resultLine();
  const version = h('p', { id: 'system-version' });
  const audit = h('ul.audit', { id: 'system-audit' });
  get('/api/system/version').then((r) => {
    version.textContent = r.ok ? 'Phiên bản ' + r.data.version + (r.data.name ? ' • ' + r.data.name : '') : 'Không đọc được phiên bản: ' + r.text;
  });
  const names = { camera_stream: 'Camera', cryear: 'Micro', ai_models: 'Mô hình AI', breathing_monitor: 'Theo dõi nhịp thở',
    gemini_hybrid_cloud: 'Gemini', telegram_alerts: 'Telegram', medical_rag_protocols: 'Hướng dẫn sơ cứu',
    cloudmirror: 'Thư mục đám mây', folders: 'Thư mục ảnh và video' };
  // The route answers in its own status words; the family reads them in Vietnamese.
  const words = { online: 'đang chạy', offline: 'không chạy', loaded: 'đã nạp', missing: 'chưa có',
    not_loaded: 'có tệp nhưng chưa nạp được', configured: 'đã cài đặt', not_configured: 'chưa cài đặt',
    unpaired: 'chưa kết nối', unreachable: 'không gửi được (mất kết nối tới Telegram)', ready: 'sẵn sàng', watching: 'đang theo dõi', off: 'đã tắt', no_picture: 'không có hình ảnh',
    too_few_frames: 'không theo dõi được: máy phân tích quá ít khung hình/giây',
    breath_unreadable: 'không theo dõi được: hình ảnh không phân biệt được nhịp thở với nhiễu',
    unavailable: 'có thư mục không dùng được (camera và cảnh báo vẫn chạy)' };
  const folders = { moments: 'Khoảnh khắc', recordings: 'Video sự kiện' };
  const models = { pose_network: 'Mạng nhận dạng tư thế', face_detector: 'Bộ dò khuôn mặt',
    sound_classifier: 'Bộ nhận dạng âm thanh (khóc, ho)' };
  const line = (ok, text, sub) => h('li.' + (ok ? 'good' : 'bad') + (sub ? '.sub' : ''), { html: icon(ok ? 'check' : 'alert') },
    h('span', text));
  const check = button('refresh', 'Kiểm tra hệ thống', () => act(check, res, async () => {
    const r = await get('/api/system/audit');
    if (!r.ok) return { ok: false, text: r.text };
    const subs = r.data.subsystems || {};
    clear(audit, Object.entries(subs).map(([k, v]) => {
      const ok = v && (v.healthy === true || v.is_valid === true);
      const said = v && v.status ? words[v.status] || plain(v.status) : v && v.is_valid ? 'sẵn sàng' : 'chưa kết nối';
      // The capture runs while the camera sends nothing: the family reads both.
      const st = ctx.status.last();
      if (k === 'camera_stream' && ok && st && st.ok && st.data && cameraMissing(st.data.vision)) {
        return line(false, 'Camera: đang chạy nhưng chưa nhận được hình');
      }
      const each = k === 'ai_models' && v && Array.isArray(v.models) ? v.models.map((m) =>
        line(!!m.loaded, (models[m.name] || plain(m.name)) + ': ' +
          (m.loaded ? 'đã nạp' : m.present ? 'có tệp nhưng chưa nạp' : 'chưa có') + ' (' + plain(m.file) + ')', true))
        : k === 'folders' && v && Array.isArray(v.problems) ? v.problems.map((p) =>
          line(false, (folders[p.folder] || plain(p.folder)) + ': ' + plain(p.path) + ' (' + plain(p.reason) + ')', true))
        : k === 'cloudmirror' && v && v.problem ? [line(false, plain(v.problem), true)] : [];
      // Why the camera side does not run, where the hub knows (it could not start).
      const why = k === 'camera_stream' && v && v.reason ? ' (' + plain(v.reason) + ')'
        : k === 'telegram_alerts' && v && v.status === 'unreachable'
          ? ' từ ' + plain(v.since) + (v.waiting ? ', ' + v.waiting + ' cảnh báo đang chờ gửi lại' : '') +
            (v.reason ? ' (' + plain(v.reason) + ')' : '') : '';
      const rate = k === 'breathing_monitor' && v && typeof v.frames_per_second === 'number'
        ? ' (' + fmtNumber(v.frames_per_second, 1) + ' khung hình/giây, cần ít nhất 4)' : '';
      return [line(ok, (names[k] || k) + ': ' + said + why + rate), ...each];
    }));
    return { ok: true, text: r.data.overall_healthy ? 'Các phần chính đang chạy.' : 'Có phần chưa chạy, xem danh sách.' };
  }), 'ghost');
  check.id = 'system-check';
  const update = button('download', 'Tìm bản cập nhật', () => act(update, res, async () => {
    const r = await get('/api/system/check_update');
    if (!r.ok) return { ok: false, text: r.text };
    if (!r.data.has_update) return { ok: true, text: 'Đang dùng bản mới nhất (' + r.data.current_version + ').' };
    install.hidden = false;
    return { ok: true, text: 'Có bản ' + r.data.latest_version + (r.data.release_date ? ' (' + r.data.release_date + ')' : '') + '.' };
  }), 'ghost');
  const install = button('download', 'Cài bản cập nhật', () => act(install, res, async () => {
    if (!confirm('Cài bản cập nhật? Dữ liệu của bé được giữ nguyên.')) return { ok: true, text: 'Đã hủy.' };
    const r = await post('/api/system/perform_update');
    return { ok: r.ok, text: r.text };
  }));
  install.hidden = true;
  const c = card('Hệ thống', 'gear', version, h('div.row', check, update, install), res, audit);
  c.id = 'card-system';
  return c;
}
