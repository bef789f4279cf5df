// Sleep: today's summary, the analysis table (the AI's when it has written one today), the
// AI report on demand and its pin to the family's Telegram, and the story of the day.
import { get, post } from './api.js';
import { h, clear, plain, button, resultLine, act, card, empty, fmtNumber } from './ui.js';

let load = null;
const STATE = { ASLEEP: 'Đang ngủ', AWAKE: 'Đang thức', OUT: 'Không ở trong nôi' };

function stat(label, value) {
  return h('div.stat', h('small', label), h('strong', value));
}

// A figure with its unit, or a dash when the hub measured none (null).
function amount(v, digits, unit) {
  return typeof v === 'number' && isFinite(v) ? fmtNumber(v, digits) + unit : '—';
}

function paragraphs(title, text) {
  if (!text) return null;
  return h('div.para', h('h4', title), h('p', plain(text)));
}

export function mount(el) {
  const summary = h('div.stats', { id: 'sleep-stats' });
  const table = h('div.tablewrap');
  const report = h('div', { id: 'sleep-report' });
  const loadResult = resultLine();
  const story = h('div', { id: 'story' });

  function showReport(a) {
    const tips = Array.isArray(a.tips_vi) ? a.tips_vi : [];
    const parts = [paragraphs('Tóm tắt', a.summary_vi), paragraphs('Hô hấp & trào ngược', a.respiratory_and_reflux_vi),
      paragraphs('Tăng trưởng', a.growth_analysis_vi), paragraphs('Lịch sinh hoạt', a.schedule_advice_vi),
      tips.length ? h('div.para', h('h4', 'Lời khuyên'), h('ul', tips.map((t) => h('li', plain(t))))) : null].filter(Boolean);
    clear(report, a.headline_vi ? h('p.headline', plain(a.headline_vi)) : null,
      parts.length ? parts : empty('Chưa có báo cáo AI hôm nay.'));
  }

  load = async () => {
    const r = await get('/api/sleep_summary');
    if (!r.ok || !r.data) {
      loadResult.textContent = 'Không tải được báo cáo giấc ngủ: ' + r.text;
      loadResult.className = 'result err';
      return;
    }
    loadResult.textContent = '';
    const s = r.data;
    // The hub leaves the figures of a day nobody watched null (its score among them): the page says
    // so instead of showing a day that did not happen.
    const watched = typeof s.sleep_score === 'number';
    const age = s.age_display ? stat('Tuổi', plain(s.age_display))
      : h('div.stat', h('small', 'Tuổi'), h('a', { href: '#settings/baby' }, 'Nhập ngày sinh của bé'));
    const breathing = stat('Nhịp thở TB', typeof s.avg_bpm === 'number' ? fmtNumber(s.avg_bpm, 0) + ' lần/phút' : 'chưa đo');
    if (!watched) {
      clear(summary, h('p.empty.wide', { id: 'sleep-unwatched' },
        'Chưa có số liệu giấc ngủ hôm nay: camera chưa thấy bé đủ lâu để ghi nhận.'), breathing, age);
    } else {
      clear(summary,
        stat('Trạng thái', STATE[s.current_state] || 'Chưa thấy bé'),
        stat('Giai đoạn', plain(s.sleep_stage) || '—'),
        stat('Điểm giấc ngủ', String(s.sleep_score)),
        stat('Tổng ngủ hôm nay', amount(s.total_sleep_today_hours, 1, ' giờ')),
        stat('Cữ dài nhất', typeof s.longest_nap_minutes === 'number' ? amount(s.longest_nap_minutes, 0, ' phút') : 'chưa có'),
        stat('Số lần thức', typeof s.wake_count_today === 'number' ? String(s.wake_count_today) : '—'),
        breathing, age);
    }
    const ww = s.wake_window || {};
    if (ww.status_text) summary.append(h('p.note.wide', plain(ww.status_text) + (ww.hint ? ' — ' + plain(ww.hint) : '')));
    const da = s.daily_analysis || {};
    const rows = Array.isArray(da.rows) ? da.rows : [];
    clear(table, h('p.note', 'Nguồn: ' + plain(da.source || '') + (da.generated_at ? ' • lúc ' + da.generated_at : '')),
      rows.length ? h('table.analysis', { id: 'analysis-table' },
        h('thead', h('tr', h('th', 'Chỉ số'), h('th', 'Đo được'), h('th', 'Chuẩn'), h('th', 'Đánh giá'))),
        h('tbody', rows.map((row) => h('tr', h('td', plain(row.metric)), h('td', plain(row.measured)),
          h('td', plain(row.standard)), h('td', h('span.badge.' + (row.badge_color || 'slate'), plain(row.status))))))) : empty('Chưa có số liệu.'));
    showReport(da);
    if (s.vaccine_alert_text) summary.append(h('p.warn.wide', plain(s.vaccine_alert_text)));
    const st = s.daily_story;
    if (st && st.title) {
      clear(story, h('h4', plain(st.title)), st.quote ? h('blockquote', plain(st.quote)) : null,
        h('p.story', plain(st.content || '')));
    } else clear(story, empty('Chưa có câu chuyện hôm nay.'));
  };

  const aiResult = resultLine();
  const analyze = button('refresh', 'Phân tích bằng AI', () => act(analyze, aiResult, async () => {
    const r = await post('/api/sleep/analyze-ai');
    if (r.ok && r.data.report) showReport(r.data.report);
    return { ok: r.ok, text: r.ok ? 'Đã tạo báo cáo AI và gửi cho gia đình.' : r.text || 'Không tạo được báo cáo.' };
  }));
  const pin = button('pin', 'Ghim báo cáo lên Telegram', () => act(pin, aiResult, async () => {
    const r = await post('/api/sleep/pin-telegram');
    return { ok: r.ok, text: r.text || (r.ok ? 'Đã ghim.' : 'Không ghim được.') };
  }), 'ghost');
  const storyResult = resultLine();
  const pinStory = button('pin', 'Ghim câu chuyện lên Telegram', () => act(pinStory, storyResult, async () => {
    const r = await post('/api/daily-story/pin-telegram');
    return { ok: r.ok, text: r.text || (r.ok ? 'Đã ghim.' : 'Không ghim được.') };
  }), 'ghost');

  clear(el, el.querySelector('h2'), loadResult,
    card('Hôm nay', 'moon', summary),
    card('Bảng phân tích trong ngày', 'list', table),
    card('Báo cáo AI', 'bed', report, h('div.row', analyze, pin), aiResult),
    card('Câu chuyện hôm nay', 'moon', story, pinStory, storyResult));
  load();
}

export function show() {
  if (load) load();
}
