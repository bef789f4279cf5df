// Growth and vaccines: the measurements with their WHO evaluation, and the vaccination schedule
// with what is due or overdue.
import { get, post, del, pathOf } from './api.js';
import { h, clear, plain, button, resultLine, act, card, field, empty, showResult } from './ui.js';

let load = null;

function badge(color, text) {
  return h('span.badge.' + (color || 'slate'), plain(text));
}

// What the page says, with a way to it, until the parents have entered the baby's birth date.
function needBirthDate(id, what) {
  return h('p.warn', { id }, 'Chưa có ngày sinh của bé nên chưa ' + what + '. ',
    h('a', { href: '#settings/baby' }, 'Nhập ngày sinh trong Cài đặt'), '.');
}

export function mount(el) {
  const evalBox = h('div', { id: 'growth-eval' });
  const history = h('div.tablewrap', { id: 'growth-history' });
  const growthResult = resultLine();
  const vaccBox = h('div', { id: 'vaccines' });
  const vaccResult = resultLine();

  const inputs = {
    weight_kg: h('input', { type: 'number', step: '0.01', min: '0', inputmode: 'decimal', required: true, id: 'g-weight' }),
    height_cm: h('input', { type: 'number', step: '0.1', min: '0', inputmode: 'decimal', required: true, id: 'g-height' }),
    head_circ_cm: h('input', { type: 'number', step: '0.1', min: '0', inputmode: 'decimal', id: 'g-head' }),
    date: h('input', { type: 'date', id: 'g-date' }),
    note: h('input', { type: 'text', maxlength: 200, id: 'g-note' }),
  };

  async function loadGrowth() {
    const r = await get('/api/growth');
    if (!r.ok) { showResult(growthResult, false, 'Không tải được số đo: ' + r.text); return; }
    const g = r.data.growth_evaluation || {};
    const who = g.who_standards || {};
    const ai = r.data.ai_analysis || g.ai_analysis || null;
    const rem = r.data.monthly_reminder || {};
    // Without the birth date the hub gives the measurements as entered, with no band or verdict.
    const ageKnown = !!r.data.age_info && !g.needs_birth_date;
    const latest = g.latest_record || {};
    clear(evalBox,
      h('p', h('strong', plain(r.data.baby_name) || 'Bé'), ageKnown ? ' • ' + plain(r.data.age_info.age_display || '') : ''),
      ageKnown ? null : needBirthDate('growth-needs-birth', 'so được số đo với chuẩn WHO'),
      g.has_data ? h('div.stats',
        h('div.stat', h('small', 'Cân nặng'), h('strong', latest.weight_kg + ' kg'), ageKnown ? badge(g.weight_color, g.weight_status) : null),
        h('div.stat', h('small', 'Chiều dài'), h('strong', latest.height_cm + ' cm'), ageKnown ? badge(g.length_color, g.length_status) : null),
        ageKnown ? h('div.stat', h('small', 'Chuẩn WHO (tháng ' + (who.month ?? '—') + ')'), h('strong', (who.weight_range || '—')), h('small', who.length_range || '')) : null)
        : empty('Chưa có số đo nào. Nhập số đo đầu tiên của bé ở thẻ "Thêm số đo".'),
      g.growth_velocity ? h('p.note', plain(g.growth_velocity)) : null,
      ai && ai.velocity_evaluation_vi ? h('div.para', h('h4', plain(ai.status_badge || 'Nhận xét')), h('p', plain(ai.velocity_evaluation_vi))) : null,
      rem.needs_reminder ? h('p.warn', plain(rem.reason)) : null);
    const rows = Array.isArray(g.history) ? g.history.slice().reverse() : [];
    clear(history, rows.length ? h('table', h('thead', h('tr', h('th', 'Ngày'), h('th', 'Cân nặng'), h('th', 'Chiều dài'), h('th', 'Vòng đầu'), h('th', 'Ghi chú'), h('th', ''))),
      h('tbody', rows.map((rec) => {
        const rm = button('trash', 'Xóa', () => act(rm, growthResult, async () => {
          if (!confirm('Xóa số đo ngày ' + rec.date + '?')) return { ok: true, text: 'Đã hủy.' };
          const a = await del('/api/growth/' + pathOf(rec.date));
          if (a.ok) loadGrowth();
          return { ok: a.ok, text: a.ok ? 'Đã xóa số đo ngày ' + rec.date + '.' : a.text || 'Không tìm thấy số đo này.' };
        }), 'ghost small');
        return h('tr', h('td', rec.date), h('td', rec.weight_kg + ' kg'), h('td', rec.height_cm + ' cm'),
          h('td', rec.head_circ_cm ? rec.head_circ_cm + ' cm' : '—'), h('td', plain(rec.note)), h('td', rm));
      }))) : empty('Chưa có số đo.'));
  }

  const add = button('plus', 'Lưu số đo', () => act(add, growthResult, async () => {
    const body = { weight_kg: inputs.weight_kg.value, height_cm: inputs.height_cm.value };
    if (!body.weight_kg || !body.height_cm) return { ok: false, text: 'Hãy nhập cân nặng và chiều dài.' };
    if (inputs.head_circ_cm.value) body.head_circ_cm = inputs.head_circ_cm.value;
    if (inputs.date.value) body.date = inputs.date.value;
    body.note = inputs.note.value.trim();
    const r = await post('/api/growth', body);
    if (r.ok) { Object.values(inputs).forEach((i) => { i.value = ''; }); loadGrowth(); }
    return { ok: r.ok, text: r.ok ? 'Đã lưu số đo.' : r.text || 'Không lưu được.' };
  }));

  async function loadVaccines() {
    const r = await get('/api/vaccines');
    if (!r.ok) { showResult(vaccResult, false, 'Không tải được lịch tiêm: ' + r.text); return; }
    const v = r.data;
    const due = Array.isArray(v.due_or_overdue_vaccines) ? v.due_or_overdue_vaccines : [];
    const milestones = Array.isArray(v.milestones) ? v.milestones : [];
    // Without the birth date nothing is due yet: the doses can still be marked as given.
    const dated = !v.needs_birth_date;
    clear(vaccBox,
      dated ? null : needBirthDate('vaccines-needs-birth', 'tính được ngày tiêm'),
      h('p', 'Đã tiêm ' + (v.total_completed ?? 0) + '/' + (v.total_vaccines ?? 0) + ' mũi (' + (v.completion_pct ?? 0) + '%)'),
      due.length ? h('div.para', h('h4', 'Cần tiêm'), h('ul.due', due.map((d) => h('li.' + (d.status === 'overdue' ? 'bad' : 'soon'),
        h('strong', plain(d.name)), ' — ', d.status === 'overdue' ? 'quá hạn ' + d.days_overdue + ' ngày' : 'đến hạn ' + d.due_date))))
        : dated ? h('p.ok', 'Không có mũi nào đến hạn.') : null,
      milestones.map((m) => h('details.milestone', { open: m.status === 'overdue' || m.status === 'due' },
        h('summary', h('span', plain(m.name)), ' ', badge(m.badge_color, m.status_text), h('small.note', ' ' + (m.due_date || ''))),
        h('ul.vaccines', (m.vaccines || []).map((x) => vaccineRow(x))))));
  }

  function vaccineRow(x) {
    const box = h('input', { type: 'checkbox', checked: !!x.completed, 'aria-label': 'Đã tiêm' });
    box.addEventListener('change', () => act(null, vaccResult, async () => {
      const today = new Date();
      const iso = today.getFullYear() + '-' + String(today.getMonth() + 1).padStart(2, '0') + '-' + String(today.getDate()).padStart(2, '0');
      const r = await post('/api/vaccines/update', { vaccine_id: x.id, completed: box.checked, injected_date: box.checked ? (x.injected_date || iso) : '' });
      if (!r.ok) box.checked = !box.checked;
      else loadVaccines();
      return { ok: r.ok, text: r.ok ? (box.checked ? 'Đã đánh dấu đã tiêm: ' : 'Đã bỏ đánh dấu: ') + plain(x.name) : r.text || 'Không lưu được.' };
    }));
    const rm = x.is_custom ? button('trash', 'Xóa', () => act(rm, vaccResult, async () => {
      const r = await del('/api/vaccines/' + encodeURIComponent(x.id));
      if (r.ok) loadVaccines();
      return { ok: r.ok, text: r.ok ? 'Đã xóa mũi tự thêm.' : r.text || 'Không xóa được.' };
    }), 'ghost small') : null;
    return h('li', h('label.check', box, h('span', plain(x.name))),
      h('small.note', plain(x.disease) + (x.injected_date ? ' • tiêm ngày ' + x.injected_date : '')), rm);
  }

  const vName = h('input', { type: 'text', maxlength: 120, id: 'v-name' });
  const vDisease = h('input', { type: 'text', maxlength: 200, id: 'v-disease' });
  const vDate = h('input', { type: 'date', id: 'v-date' });
  const addVaccine = button('plus', 'Thêm mũi tiêm', () => act(addVaccine, vaccResult, async () => {
    if (!vName.value.trim()) return { ok: false, text: 'Hãy nhập tên vắc-xin.' };
    const r = await post('/api/vaccines/add', { name: vName.value.trim(), disease: vDisease.value.trim(),
      injected_date: vDate.value, completed: !!vDate.value });
    if (r.ok) { vName.value = ''; vDisease.value = ''; vDate.value = ''; loadVaccines(); }
    return { ok: r.ok, text: r.ok ? 'Đã thêm mũi tiêm.' : r.text || 'Không thêm được.' };
  }), 'ghost');

  clear(el, el.querySelector('h2'),
    card('Tăng trưởng', 'growth', evalBox, history, growthResult),
    card('Thêm số đo', 'plus', h('div.formgrid',
      field('Cân nặng (kg)', inputs.weight_kg), field('Chiều dài (cm)', inputs.height_cm),
      field('Vòng đầu (cm)', inputs.head_circ_cm), field('Ngày đo', inputs.date), field('Ghi chú', inputs.note)), add),
    card('Lịch tiêm chủng', 'check', vaccBox, vaccResult,
      h('details', h('summary', 'Thêm mũi tiêm khác'), h('div.formgrid', field('Tên vắc-xin', vName),
        field('Phòng bệnh', vDisease), field('Ngày đã tiêm (nếu có)', vDate)), addVaccine)));
  load = () => { loadGrowth(); loadVaccines(); };
  load();
}

export function show() {
  if (load) load();
}
