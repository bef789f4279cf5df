// Events: the hub's event log with snapshots, filters by kind, and the parents' own health log.
import { post } from './api.js';
import { h, icon, clear, plain, eventTitle, button, resultLine, act, card, field, empty } from './ui.js';

const KINDS = [
  { id: 'all', label: 'Tất cả', match: () => true },
  { id: 'danger', label: 'Nguy hiểm', match: (e, ctx) => ctx.dangerTypes.has(e.type) },
  { id: 'cry', label: 'Khóc', match: (e) => e.type === 'cry' || e.type === 'whimper' },
  { id: 'cough', label: 'Ho / sặc', match: (e) => ['cough', 'choke', 'spit_up'].includes(e.type) },
  { id: 'motion', label: 'Cử động', match: (e) => e.type === 'motion' },
  { id: 'manual', label: 'Ba mẹ ghi', match: (e) => e.extra && e.extra.source === 'manual_parent_log' },
];

const MANUAL = [
  ['feed', 'Cữ bú'], ['diaper', 'Thay tã'], ['burp', 'Ợ hơi'],
  ['spit_up', 'Trớ sữa'], ['cough', 'Ho'], ['choke', 'Sặc'],
];

let refreshList = null;

export function mount(el, ctx) {
  let kind = 'all';
  let last = [];
  const chips = h('div.chips', { role: 'group', 'aria-label': 'Lọc theo loại' });
  const list = h('ul.events', { id: 'event-list' });
  const listResult = resultLine();

  for (const k of KINDS) {
    const b = h('button.chip', { type: 'button', 'data-kind': k.id, 'aria-pressed': String(k.id === kind),
      onclick: () => {
        kind = k.id;
        chips.querySelectorAll('.chip').forEach((c) => c.setAttribute('aria-pressed', String(c.dataset.kind === kind)));
        render();
      } }, k.label);
    chips.append(b);
  }

  function render() {
    const k = KINDS.find((x) => x.id === kind);
    const shown = last.filter((e) => k.match(e, ctx));
    if (!shown.length) { clear(list, empty('Chưa có sự kiện nào' + (kind === 'all' ? '.' : ' thuộc loại này.'))); return; }
    clear(list, shown.map((e) => {
      const danger = ctx.dangerTypes.has(e.type) && !(e.extra && e.extra.source === 'manual_parent_log');
      const snap = e.snapshot_url
        ? h('a.thumb', { href: e.snapshot_url, target: '_blank', rel: 'noopener' },
            h('img', { src: e.snapshot_url, alt: 'Ảnh lúc xảy ra sự kiện', loading: 'lazy' }))
        : h('div.thumb.none', { html: icon(danger ? 'alert' : 'list') });
      return h('li.event' + (danger ? '.danger' : ''), { 'data-type': e.type || '' }, snap,
        h('div', h('strong', eventTitle(e.title) || e.type), h('p', plain(e.message)), h('small.note', e.timestamp || '')));
    }));
  }

  function take(r) {
    if (!r.ok || !Array.isArray(r.data)) {
      listResult.textContent = 'Không tải được danh sách sự kiện: ' + r.text;
      listResult.className = 'result err';
      return;
    }
    listResult.textContent = '';
    last = r.data;
    render();
  }
  ctx.events.on(take);
  refreshList = () => ctx.events.refresh();

  // The parents' own log.
  const note = h('input', { id: 'health-note', type: 'text', maxlength: 200, placeholder: 'Ghi chú (không bắt buộc)' });
  const logResult = resultLine();
  const buttons = h('div.row', MANUAL.map(([type, label]) => {
    const b = button('plus', label, () => act(b, logResult, async () => {
      const r = await post('/api/health/log-event', { event_type: type, note: note.value.trim() });
      if (r.ok) { note.value = ''; ctx.events.refresh(); }
      return { ok: r.ok, text: r.text || (r.ok ? 'Đã ghi nhận.' : 'Không ghi được.') };
    }), 'ghost');
    b.dataset.log = type;
    return b;
  }));

  clear(el, el.querySelector('h2'),
    card('Ghi nhận sức khỏe', 'plus', h('p.note', 'Ghi lại cữ bú, thay tã, ho... để báo cáo giấc ngủ tính cả những gì ba mẹ thấy.'),
      field('Ghi chú', note), buttons, logResult),
    card('Nhật ký sự kiện', 'list', chips, listResult, list,
      button('refresh', 'Tải lại', () => ctx.events.refresh(), 'ghost')));
}

export function show() {
  if (refreshList) refreshList();
}
