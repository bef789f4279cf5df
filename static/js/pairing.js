// The face a visitor from outside sees until the family lets them in: the family PIN (which gives
// this browser a session) or the access key from a pairing link. Nothing here ever shows the key.
import { post } from './api.js';
import { showResult } from './ui.js';

export function mountPairing(root, onAccess) {
  const pinForm = root.querySelector('#pin-form');
  const pinInput = root.querySelector('#pin-input');
  const pinResult = root.querySelector('#pin-result');
  const keyForm = root.querySelector('#pair-form');
  const keyInput = root.querySelector('#pair-key');
  const keyResult = root.querySelector('#pair-result');

  if (pinForm) {
    pinForm.addEventListener('submit', async (e) => {
      e.preventDefault();
      const pin = pinInput.value.trim();
      if (!/^\d{4,8}$/.test(pin)) {
        showResult(pinResult, false, 'Mã PIN gồm 4 đến 8 chữ số.');
        return;
      }
      const btn = pinForm.querySelector('button');
      btn.disabled = true;
      showResult(pinResult, true, 'Đang kiểm tra...');
      const r = await post('/api/auth/verify-pin', { pin });
      btn.disabled = false;
      pinInput.value = '';
      if (!r.ok) {
        showResult(pinResult, false, r.text || 'Mã PIN không đúng.');
        return;
      }
      showResult(pinResult, true, r.text || 'Đã xác thực.');
      onAccess();
    });
  }
  if (keyForm) {
    keyForm.addEventListener('submit', (e) => {
      e.preventDefault();
      const key = keyInput.value.trim();
      if (!key) {
        showResult(keyResult, false, 'Hãy dán mã truy cập từ liên kết ghép nối.');
        return;
      }
      // The hub checks the key and, when it is right, keeps it in this browser as a cookie.
      location.href = '/app?key=' + encodeURIComponent(key);
    });
  }
}
