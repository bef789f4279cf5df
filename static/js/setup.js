// The set-up guide at the top of the first page: what the installation still lacks for watching the
// baby (the birth date, a camera that sends pictures), each with a link to its card in Cài đặt. It
// is gone once nothing is missing.
import { get } from './api.js';
import { h, clear, plain, card } from './ui.js';

// A birth date the hub can use: a date in one of the forms it reads, not in the future.
export function birthDateKnown(text) {
  if (typeof text !== 'string') return false;
  const t = text.trim();
  let m = /^(\d{4})-(\d{1,2})-(\d{1,2})$/.exec(t);
  let y, mo, d;
  if (m) [y, mo, d] = [m[1], m[2], m[3]].map(Number);
  else if ((m = /^(\d{1,2})[/-](\d{1,2})[/-](\d{4})$/.exec(t))) [d, mo, y] = [m[1], m[2], m[3]].map(Number);
  else return false;
  const date = new Date(y, mo - 1, d);
  if (date.getFullYear() !== y || date.getMonth() !== mo - 1 || date.getDate() !== d) return false;
  return date <= new Date();
}

// The camera gives no picture: no camera side at all, or a status that says the camera is lost.
export function cameraMissing(vision) {
  if (!vision || !Object.keys(vision).length || vision.unavailable) return true;
  if (vision.camera_connected === false || vision.camera_lost === true) return true;
  return /camera/i.test(plain(vision.baby_status));
}

export function setupGuide(ctx) {
  const list = h('ul', { id: 'setup-steps' });
  const el = card('Cần cài đặt để theo dõi bé', 'gear',
    h('p.note', 'Somnara chưa có đủ thông tin để theo dõi bé. Làm các bước sau trong Cài đặt:'), list);
  el.id = 'setup-guide';
  el.classList.add('setup');
  el.hidden = true;
  let cfg = null;
  let vision = null;

  function step(id, text, action) {
    return h('li', { 'data-step': id }, h('span', text), h('a.btnlink', { href: '#settings/' + id }, action));
  }
  function render() {
    const steps = [];
    if (cfg && !birthDateKnown(cfg.baby_birth_date)) {
      steps.push(step('baby', 'Chưa có ngày sinh của bé: cần để tính tuổi, chuẩn giấc ngủ, tăng trưởng và lịch tiêm.',
        'Nhập thông tin bé'));
    }
    if (vision && vision.unavailable) {
      steps.push(step('system', 'Camera không theo dõi bé: ' + plain(vision.unavailable) + '.', 'Kiểm tra hệ thống'));
    } else if (vision && cameraMissing(vision)) {
      steps.push(step('camera', 'Camera chưa gửi hình về: cần để theo dõi giấc ngủ, tư thế và nhịp thở của bé.',
        'Cài camera'));
    }
    clear(list, steps);
    el.hidden = steps.length === 0;
  }

  ctx.status.on((r) => {
    if (!r.ok || !r.data) return;
    vision = r.data.vision || {};
    render();
  });
  async function refresh() {
    const r = await get('/api/config');
    if (r.ok && r.data) cfg = r.data;
    render();
  }
  refresh();
  return { el, refresh };
}
