// Moments: the album of photos the hub keeps, with their captions; one or several can be deleted or
// downloaded as a ZIP, and a photo can be taken now.
import { get, post, del, api, pathOf } from './api.js';
import { h, clear, plain, button, resultLine, act, card, empty, showResult } from './ui.js';

let load = null;

export function mount(el) {
  const gallery = h('div.gallery', { id: 'moment-gallery' });
  const result = resultLine();
  const picked = new Set();
  const count = h('span.note', { id: 'moment-picked' });

  function updateCount() {
    count.textContent = picked.size ? 'Đã chọn ' + picked.size + ' ảnh' : 'Chưa chọn ảnh nào';
  }

  load = async () => {
    const r = await get('/api/moments');
    if (!r.ok || !Array.isArray(r.data)) { showResult(result, false, 'Không tải được album: ' + r.text); return; }
    const names = new Set(r.data.map((m) => m.filename));
    for (const n of [...picked]) if (!names.has(n)) picked.delete(n);
    updateCount();
    if (!r.data.length) { clear(gallery, empty('Chưa có khoảnh khắc nào. Bấm "Chụp ảnh ngay" để lưu một tấm.')); return; }
    clear(gallery, r.data.map((m) => {
      const box = h('input', { type: 'checkbox', checked: picked.has(m.filename), 'aria-label': 'Chọn ảnh',
        onchange: () => { box.checked ? picked.add(m.filename) : picked.delete(m.filename); updateCount(); } });
      const remove = button('trash', 'Xóa', () => act(remove, result, async () => {
        if (!confirm('Xóa ảnh này?')) return { ok: true, text: 'Đã hủy.' };
        const a = await del('/api/moments/' + pathOf(m.filename));
        if (a.ok) { picked.delete(m.filename); load(); }
        return { ok: a.ok, text: a.ok ? 'Đã xóa ảnh.' : a.text || 'Không xóa được.' };
      }), 'ghost small');
      return h('figure.moment', { 'data-file': m.filename },
        h('a', { href: m.url, target: '_blank', rel: 'noopener' }, h('img', { src: m.url, alt: plain(m.caption_vi) || 'Khoảnh khắc của bé', loading: 'lazy' })),
        h('figcaption', h('span', plain(m.caption_vi)), h('small.note', (m.date_display || '') + ' ' + (m.time_str || ''))),
        h('div.row', h('label.check', box, h('span', 'Chọn')), remove));
    }));
  };

  const snap = button('camera', 'Chụp ảnh ngay', () => act(snap, result, async () => {
    const r = await post('/api/take-snapshot');
    if (r.ok) load();
    return { ok: r.ok, text: r.ok ? 'Đã lưu ảnh: ' + plain(r.data.caption_vi) : r.text || 'Không chụp được.' };
  }));
  const download = button('download', 'Tải ảnh đã chọn', () => act(download, result, async () => {
    if (!picked.size) return { ok: false, text: 'Hãy chọn ít nhất một ảnh.' };
    const r = await api('/api/moments/batch-download', { method: 'POST', json: { filenames: [...picked] }, raw: true });
    if (!r.ok) return { ok: false, text: r.text || 'Không tải được.' };
    const blob = await r.res.blob();
    const cd = r.res.headers.get('Content-Disposition') || '';
    const m = /filename="([^"]+)"/.exec(cd);
    const a = h('a', { href: URL.createObjectURL(blob), download: m ? m[1] : 'khoanh_khac.zip' });
    document.body.append(a);
    a.click();
    setTimeout(() => { URL.revokeObjectURL(a.href); a.remove(); }, 1000);
    return { ok: true, text: 'Đã tải ' + picked.size + ' ảnh (tệp ZIP).' };
  }), 'ghost');
  const removeMany = button('trash', 'Xóa ảnh đã chọn', () => act(removeMany, result, async () => {
    if (!picked.size) return { ok: false, text: 'Hãy chọn ít nhất một ảnh.' };
    if (!confirm('Xóa ' + picked.size + ' ảnh đã chọn?')) return { ok: true, text: 'Đã hủy.' };
    const r = await post('/api/moments/batch-delete', { filenames: [...picked] });
    if (r.ok) { picked.clear(); load(); }
    return { ok: r.ok, text: r.ok ? 'Đã xóa ' + r.data.deleted_count + ' ảnh.' : r.text || 'Không xóa được.' };
  }), 'ghost danger');

  clear(el, el.querySelector('h2'),
    card('Album khoảnh khắc', 'image', h('div.row', snap, download, removeMany), count, result, gallery));
  updateCount();
  load();
}

export function show() {
  if (load) load();
}
