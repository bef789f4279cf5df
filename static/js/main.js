// The dashboard's start: picks the face the hub rendered (dashboard or pairing), builds the
// navigation, and keeps the shared status and event feeds that the live view and the alarm banner
// read.
import { api, get } from './api.js';
import { h, icon, clear, plain, eventTitle } from './ui.js';
import { mountPairing } from './pairing.js';
import * as live from './live.js';
import * as events from './events.js';
import * as recordings from './recordings.js';
import * as sleep from './sleep.js';
import * as moments from './moments.js';
import * as growth from './growth.js';
import * as music from './music.js';
import * as settings from './settings.js';

// On a phone the bar holds the primary sections and a "Thêm" button that opens the others, so every
// section has a visible control without knowing that a bar scrolls.
const SECTIONS = [
  { id: 'live', label: 'Trực tiếp', icon: 'video', mod: live, primary: true },
  { id: 'events', label: 'Sự kiện', icon: 'list', mod: events, primary: true },
  { id: 'recordings', label: 'Video', icon: 'film', mod: recordings },
  { id: 'sleep', label: 'Giấc ngủ', icon: 'bed', mod: sleep, primary: true },
  { id: 'moments', label: 'Khoảnh khắc', icon: 'image', mod: moments },
  { id: 'growth', label: 'Tăng trưởng', icon: 'growth', mod: growth },
  { id: 'music', label: 'Nhạc & nói', icon: 'music', mod: music },
  { id: 'settings', label: 'Cài đặt', icon: 'gear', mod: settings, primary: true },
];

// Event types that put the alarm banner up while they are recent.
export const DANGER_TYPES = new Set(['prone', 'covered_face', 'covered', 'danger_zone', 'danger', 'apnea', 'choke']);
const BANNER_WINDOW_S = 300;
const STATUS_EVERY_MS = 3000;
const EVENTS_EVERY_MS = 5000;

// Shared feeds: sections subscribe and get the newest answer.
function feed(path, every) {
  const listeners = new Set();
  let last = null;
  let timer = null;
  const f = {
    last: () => last,
    on(fn) { listeners.add(fn); if (last) fn(last); return () => listeners.delete(fn); },
    async refresh() {
      const r = await get(path);
      last = r;
      listeners.forEach((fn) => fn(r));
      return r;
    },
    start() {
      if (timer) return;
      const tick = async () => {
        if (!document.hidden) await f.refresh();
        timer = setTimeout(tick, every);
      };
      tick();
    },
  };
  return f;
}

function startDashboard(root) {
  const status = feed('/api/status', STATUS_EVERY_MS);
  const eventFeed = feed('/api/events', EVENTS_EVERY_MS);
  // The page arrives with the live picture already streaming (it shows even without scripts).
  // The live section adopts the page's own picture and sound controls.
  const page = {
    img: root.querySelector('#live-video'), toggle: root.querySelector('#sound-toggle'),
    state: root.querySelector('#sound-state'), audio: root.querySelector('#live-sound'),
  };
  const liveImg = page.img;
  const ctx = { status, events: eventFeed, dangerTypes: DANGER_TYPES, page };

  const banner = h('div.banner', { id: 'alarm-banner', role: 'alert', hidden: true });
  const nav = h('nav.tabs', { 'aria-label': 'Các mục' });
  const main = h('div.sections');
  clear(root, banner, nav, main);
  document.body.classList.add('hub');

  const tabLink = (s, cls) => {
    const link = h('a.tab' + cls, { href: '#' + s.id, 'data-section': s.id, html: icon(s.icon) + '<span></span>' });
    link.querySelector('span').textContent = s.label;
    return link;
  };
  const moreMenu = h('div.moremenu', { id: 'more-menu', role: 'menu', hidden: true });
  const more = h('button.tab.more', { type: 'button', id: 'more-button', 'aria-haspopup': 'true', 'aria-expanded': 'false',
    'aria-controls': 'more-menu', html: icon('plus') + '<span>Thêm</span>' });
  const closeMore = () => { moreMenu.hidden = true; more.setAttribute('aria-expanded', 'false'); };
  more.addEventListener('click', (e) => {
    e.stopPropagation();
    moreMenu.hidden = !moreMenu.hidden;
    more.setAttribute('aria-expanded', String(!moreMenu.hidden));
  });
  document.addEventListener('click', closeMore);  // a choice in the menu, or anywhere else
  document.addEventListener('keydown', (e) => { if (e.key === 'Escape') closeMore(); });

  const views = new Map();
  for (const s of SECTIONS) {
    const link = tabLink(s, s.primary ? '' : '.secondary');
    nav.append(link);
    const links = [link];
    if (!s.primary) {
      const item = tabLink(s, '');
      item.setAttribute('role', 'menuitem');
      moreMenu.append(item);
      links.push(item);
    }
    const el = h('section.view', { id: 'view-' + s.id, 'aria-labelledby': 'title-' + s.id, hidden: true });
    el.append(h('h2', { id: 'title-' + s.id }, s.label));
    main.append(el);
    views.set(s.id, { s, el, links, ready: false });
  }
  nav.append(more, moreMenu);

  // "#settings/camera" opens a section at one of its cards (the set-up guide links there).
  const target = () => {
    const [id, part] = location.hash.slice(1).split('/');
    return { id: views.has(id) ? id : 'live', part };
  };
  let current = null;
  function show(id, part) {
    closeMore();
    if (current !== id) {
      const prev = current && views.get(current);
      if (prev) {
        prev.el.hidden = true;
        prev.links.forEach((l) => l.removeAttribute('aria-current'));
        if (prev.s.mod.hide) prev.s.mod.hide();
      }
      const v = views.get(id);
      v.el.hidden = false;
      v.links.forEach((l) => l.setAttribute('aria-current', 'page'));
      more.classList.toggle('current', !v.s.primary);
      if (!v.ready) {
        v.s.mod.mount(v.el, ctx);
        v.ready = true;
      } else if (v.s.mod.show) {
        v.s.mod.show();
      }
      current = id;
    }
    const card = part && views.get(id).el.querySelector('#card-' + CSS.escape(part));
    if (card) {
      card.scrollIntoView({ block: 'start' });
      const input = card.querySelector('input, select');
      if (input) input.focus({ preventScroll: true });
    }
  }
  window.addEventListener('hashchange', () => { const t = target(); show(t.id, t.part); });
  const first = target();
  if (liveImg && first.id !== 'live') liveImg.removeAttribute('src');
  show(first.id, first.part);

  // The banner: the newest danger event of the last minutes that the family has not dismissed.
  let dismissed = Number(sessionStorage.getItem('somnara_banner_seen') || 0);
  eventFeed.on((r) => {
    if (!r.ok || !Array.isArray(r.data)) return;
    const now = Date.now() / 1000;
    const alarm = r.data.find((e) => DANGER_TYPES.has(e.type) && !(e.extra && e.extra.source === 'manual_parent_log') &&
                                     typeof e.epoch === 'number' && now - e.epoch < BANNER_WINDOW_S);
    if (!alarm || alarm.epoch <= dismissed) { banner.hidden = true; return; }
    const seen = h('button.ghost', { type: 'button', onclick: () => {
      dismissed = alarm.epoch;
      sessionStorage.setItem('somnara_banner_seen', String(dismissed));
      banner.hidden = true;
    } }, 'Đã xem');
    const look = h('a.btnlink', { href: '#live' }, 'Xem camera');
    clear(banner, h('span.bicon', { html: icon('alert') }),
      h('div.btext', h('strong', eventTitle(alarm.title) || 'Cảnh báo'), h('span', plain(alarm.message) + ' • ' + (alarm.timestamp || ''))),
      look, seen);
    banner.hidden = false;
  });
  status.start();
  eventFeed.start();
}

async function boot() {
  const root = document.getElementById('app');
  if (!root) return;
  if (root.dataset.face === 'hub') {
    startDashboard(root);
  } else if (root.dataset.face === 'pairing') {
    // A family device that already holds a session (PIN) sees the dashboard at once.
    const st = await api('/api/auth/status');
    if (st.ok && st.data && st.data.authenticated) startDashboard(root);
    else mountPairing(root, () => startDashboard(root));
  }
  if ('serviceWorker' in navigator) navigator.serviceWorker.register('/sw.js').catch(() => {});
}

boot();
