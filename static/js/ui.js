// Small DOM helpers shared by every section: element building, inline icons, result lines and
// text cleaning. No framework: the page is a handful of forms and lists.

// Icons drawn as inline SVG so they show on any machine (colour-emoji fonts are often missing).
const PATHS = {
  moon: '<path d="M21 12.8A9 9 0 1 1 11.2 3a7 7 0 0 0 9.8 9.8z"/>',
  video: '<rect x="2" y="6" width="14" height="12" rx="2"/><path d="M16 10l6-3v10l-6-3z"/>',
  list: '<path d="M8 6h13M8 12h13M8 18h13"/><circle cx="3.5" cy="6" r="1"/><circle cx="3.5" cy="12" r="1"/><circle cx="3.5" cy="18" r="1"/>',
  film: '<rect x="3" y="3" width="18" height="18" rx="2"/><path d="M7 3v18M17 3v18M3 8h4M3 16h4M17 8h4M17 16h4"/>',
  bed: '<path d="M2 18V6M2 14h20v4M22 14v-3a3 3 0 0 0-3-3h-8v6"/><circle cx="6.5" cy="10.5" r="2"/>',
  image: '<rect x="3" y="3" width="18" height="18" rx="2"/><circle cx="8.5" cy="8.5" r="1.5"/><path d="M21 15l-5-5L5 21"/>',
  growth: '<path d="M3 21h18M6 17V11M11 17V7M16 17v-4M21 17V4"/>',
  music: '<path d="M9 18V5l12-2v13"/><circle cx="6" cy="18" r="3"/><circle cx="18" cy="16" r="3"/>',
  gear: '<circle cx="12" cy="12" r="3"/><path d="M19.4 15a1.7 1.7 0 0 0 .3 1.8l.1.1a2 2 0 1 1-2.8 2.8l-.1-.1a1.7 1.7 0 0 0-1.8-.3 1.7 1.7 0 0 0-1 1.5V21a2 2 0 1 1-4 0v-.1a1.7 1.7 0 0 0-1.1-1.5 1.7 1.7 0 0 0-1.8.3l-.1.1a2 2 0 1 1-2.8-2.8l.1-.1a1.7 1.7 0 0 0 .3-1.8 1.7 1.7 0 0 0-1.5-1H3a2 2 0 1 1 0-4h.1a1.7 1.7 0 0 0 1.5-1.1 1.7 1.7 0 0 0-.3-1.8l-.1-.1a2 2 0 1 1 2.8-2.8l.1.1a1.7 1.7 0 0 0 1.8.3H9a1.7 1.7 0 0 0 1-1.5V3a2 2 0 1 1 4 0v.1a1.7 1.7 0 0 0 1 1.5 1.7 1.7 0 0 0 1.8-.3l.1-.1a2 2 0 1 1 2.8 2.8l-.1.1a1.7 1.7 0 0 0-.3 1.8V9a1.7 1.7 0 0 0 1.5 1H21a2 2 0 1 1 0 4h-.1a1.7 1.7 0 0 0-1.5 1z"/>',
  sound: '<path d="M11 5L6 9H2v6h4l5 4z"/><path d="M15.5 8.5a5 5 0 0 1 0 7M19 5a10 10 0 0 1 0 14"/>',
  mute: '<path d="M11 5L6 9H2v6h4l5 4z"/><path d="M23 9l-6 6M17 9l6 6"/>',
  mic: '<rect x="9" y="2" width="6" height="12" rx="3"/><path d="M5 10a7 7 0 0 0 14 0M12 17v5M8 22h8"/>',
  camera: '<path d="M23 19a2 2 0 0 1-2 2H3a2 2 0 0 1-2-2V8a2 2 0 0 1 2-2h4l2-3h6l2 3h4a2 2 0 0 1 2 2z"/><circle cx="12" cy="13" r="4"/>',
  trash: '<path d="M3 6h18M8 6V4h8v2M19 6l-1 14H6L5 6"/>',
  send: '<path d="M22 2L11 13M22 2l-7 20-4-9-9-4z"/>',
  download: '<path d="M21 15v4a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2v-4M7 10l5 5 5-5M12 15V3"/>',
  play: '<path d="M6 4l14 8-14 8z"/>',
  stop: '<rect x="5" y="5" width="14" height="14" rx="1"/>',
  lock: '<rect x="4" y="11" width="16" height="10" rx="2"/><path d="M8 11V7a4 4 0 0 1 8 0v4"/>',
  key: '<circle cx="7.5" cy="15.5" r="4.5"/><path d="M10.7 12.3L21 2M16 7l3 3M18 5l2 2"/>',
  alert: '<path d="M10.3 3.9L1.8 18a2 2 0 0 0 1.7 3h17a2 2 0 0 0 1.7-3L13.7 3.9a2 2 0 0 0-3.4 0z"/><path d="M12 9v4M12 17h.01"/>',
  refresh: '<path d="M23 4v6h-6M1 20v-6h6"/><path d="M3.5 9a9 9 0 0 1 14.9-3.4L23 10M1 14l4.6 4.4A9 9 0 0 0 20.5 15"/>',
  check: '<path d="M20 6L9 17l-5-5"/>',
  plus: '<path d="M12 5v14M5 12h14"/>',
  pin: '<path d="M12 17v5M5 17h14l-2-4V4H7v9z"/>',
  zone: '<path d="M4 7l6-3 10 3-2 11-12 2z"/>',
};

export function icon(name, cls = '') {
  return `<svg class="ico ${cls}" viewBox="0 0 24 24" aria-hidden="true" focusable="false" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round">${PATHS[name] || ''}</svg>`;
}

// h('div.card', {onclick}, child, ...): tag with optional classes, attributes, then children
// (strings become text, never HTML).
export function h(selector, attrs, ...children) {
  const [tag, ...classes] = selector.split('.');
  const el = document.createElement(tag || 'div');
  if (classes.length) el.className = classes.join(' ');
  if (attrs && (typeof attrs !== 'object' || attrs instanceof Node || Array.isArray(attrs))) {
    children.unshift(attrs);
    attrs = null;
  }
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k.startsWith('on')) el.addEventListener(k.slice(2), v);
    else if (k === 'html') el.innerHTML = v;  // only for our own icon markup
    else if (k in el && typeof v !== 'string') el[k] = v;
    else el.setAttribute(k, v === true ? '' : v);
  }
  append(el, children);
  return el;
}

function append(el, children) {
  for (const c of children.flat(Infinity)) {
    if (c === null || c === undefined || c === false) continue;
    el.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
}

// A button with an icon and a label.
export function button(iconName, label, onclick, cls = '') {
  const b = h('button' + (cls ? '.' + cls.split(' ').join('.') : ''), { type: 'button', onclick });
  b.innerHTML = (iconName ? icon(iconName) : '') + '<span></span>';
  b.querySelector('span').textContent = label;
  return b;
}

// The one line under a group of controls that says what the last action did.
export function resultLine() {
  return h('p.result', { role: 'status', 'aria-live': 'polite' });
}

export function showResult(line, ok, text) {
  line.textContent = text || '';
  line.classList.toggle('ok', !!ok);
  line.classList.toggle('err', !ok);
}

// Runs an action from a button: the button is busy meanwhile and the outcome goes to `line`.
// `fn` returns {ok, text}; anything thrown is shown as an error.
export async function act(btn, line, fn) {
  if (btn) btn.disabled = true;
  showResult(line, true, 'Đang xử lý...');
  line.classList.remove('ok');
  try {
    const r = await fn();
    if (r) showResult(line, r.ok, r.text);
    return r;
  } catch (e) {
    showResult(line, false, 'Lỗi: ' + (e && e.message ? e.message : e));
    return null;
  } finally {
    if (btn) btn.disabled = false;
  }
}

// Texts from the hub carry pictographs for Telegram; the page draws its own icons, so they go.
const PICTO = /[\p{Extended_Pictographic}\u{1F1E6}-\u{1F1FF}\u{FE0F}\u{200D}\u{20E3}]/gu;
// Texts written for Telegram also carry its few formatting tags; the page shows them as plain text.
const TAGS = /<\/?(b|i|u|s|em|strong|code|pre|a)(\s[^>]*)?>/gi;
export function plain(text) {
  if (text === null || text === undefined) return '';
  return String(text).replace(TAGS, '').replace(PICTO, '').replace(/[ \t]{2,}/g, ' ').trim();
}

export function card(title, iconName, ...children) {
  const head = h('h3');
  head.innerHTML = iconName ? icon(iconName) : '';
  head.append(document.createTextNode(title));
  return h('section.card', head, ...children);
}

export function field(label, input, hint) {
  return h('label.field', h('span.lbl', label), input, hint ? h('small.hint', hint) : null);
}

export function empty(text) {
  return h('p.empty', text);
}

export function clear(el, ...children) {
  el.replaceChildren();
  append(el, children);
  return el;
}

export function fmtNumber(v, digits = 1) {
  return typeof v === 'number' && isFinite(v) ? v.toFixed(digits).replace(/\.0+$/, '') : '—';
}

// An event title as the hub stores it ("🍼 [CỬ BÚ SỮA]") read as plain words.
export function eventTitle(text) {
  return plain(text).replace(/^\[(.*)\]$/, '$1').trim();
}
