// Recordings: event clips and montages, played in the page and sent to the family's Telegram.
import { get, post } from './api.js';
import { h, clear, plain, button, resultLine, act, card, field, empty, icon } from './ui.js';

let load = null;
let timer = null;
const REFRESH_MS = 20000;  // a new alarm's clip appears without a reload

export function mount(el, ctx) {
  const list = h('div.grid', { id: 'recording-list' });
  const listResult = resultLine();
  const player = h('video', { id: 'recording-player', controls: true, preload: 'none', playsinline: true, hidden: true });
  const playing = h('p.note');

  load = async () => {
    const r = await get('/api/recordings');
    if (!r.ok || !Array.isArray(r.data)) {
      listResult.textContent = 'Không tải được danh sách video: ' + r.text;
      listResult.className = 'result err';
      return;
    }
    listResult.textContent = '';
    if (!r.data.length) { clear(list, empty('Chưa có video nào. Video được ghi tự động khi có cảnh báo.')); return; }
    clear(list, r.data.map((rec) => {
      const res = resultLine();
      const thumb = rec.thumbnail_url
        ? h('img', { src: rec.thumbnail_url, alt: 'Ảnh xem trước video', loading: 'lazy' })
        : h('div.thumb.none', { html: icon('film') });
      const play = button('play', 'Xem', () => {
        player.hidden = false;
        playerCard.hidden = false;
        player.src = rec.video_url;
        playing.textContent = 'Đang xem: ' + plain(rec.title) + ' • ' + (rec.date_display || '') + ' ' + (rec.time_range || '');
        player.play().catch(() => {});
        player.scrollIntoView({ behavior: 'smooth', block: 'center' });
      });
      const send = button('send', 'Gửi Telegram', () => act(send, res, async () => {
        const a = await post('/api/recordings/send-telegram', { filename: rec.filename });
        // The hub hands the video to its Telegram sender and answers at once: it is being sent.
        return { ok: a.ok, text: a.text || (a.ok ? 'Đang gửi video qua Telegram...' : 'Không gửi được.') };
      }), 'ghost');
      return h('article.tile', { 'data-file': rec.filename }, thumb,
        h('div.tbody', h('strong', plain(rec.title) || rec.name),
          h('small.note', [rec.date_display, rec.time_range, rec.size_mb !== undefined ? rec.size_mb + ' MB' : ''].filter(Boolean).join(' • ')),
          h('div.row', play, send), res));
    }));
  };

  const title = h('input', { id: 'montage-title', type: 'text', maxlength: 120, placeholder: 'Tiêu đề (không bắt buộc)' });
  const sendToo = h('input', { id: 'montage-send', type: 'checkbox' });
  const montageResult = resultLine();
  const makeMontage = button('film', 'Tạo video kỷ niệm', () => act(makeMontage, montageResult, async () => {
    const body = { send_telegram: sendToo.checked };
    if (title.value.trim()) body.title = title.value.trim();
    const r = await post('/api/moments/create-video', body);
    if (r.ok) load();
    let text = r.text;
    if (r.ok) {
      text = 'Đã tạo video từ ' + (r.data.count || 0) + ' ảnh' + (r.data.duration ? ' (' + r.data.duration + ' giây)' : '') + '.';
      // telegram_sent: handed to the hub's Telegram sender, which uploads it after this answer.
      if (body.send_telegram) text += r.data.telegram_sent ? ' Đang gửi lên Telegram...' : ' Chưa gửi Telegram (chưa cấu hình).';
    }
    return { ok: r.ok, text: text || 'Không tạo được video.' };
  }));

  const playerCard = card('Đang xem', 'play', player, playing);
  playerCard.hidden = true;
  clear(el, el.querySelector('h2'), playerCard,
    card('Video sự kiện', 'film', listResult, list, button('refresh', 'Tải lại', () => load(), 'ghost')),
    card('Video kỷ niệm từ ảnh', 'image',
      h('p.note', 'Ghép tối đa 24 ảnh khoảnh khắc mới nhất thành một video có nhạc ru.'),
      field('Tiêu đề', title), h('label.check', sendToo, h('span', 'Gửi lên Telegram khi xong')),
      makeMontage, montageResult));
  show();
}

export function show() {
  if (load) load();
  clearInterval(timer);
  timer = setInterval(() => { if (!document.hidden) load(); }, REFRESH_MS);
}

export function hide() {
  clearInterval(timer);
  timer = null;
}
