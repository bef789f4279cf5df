// Talks to the hub's routes. Every call resolves to {ok, status, data, text}: `text` is the route's
// own message (success or refusal) so the page can always say what happened.

// The refusal text of an answer, whichever shape the route uses: {"error"}, {"message"},
// {"detail": text} or the list of field problems {"detail": [{"loc", "msg"}]}.
export function answerText(data, status) {
  if (data && typeof data === 'object') {
    if (typeof data.error === 'string' && data.error) return data.error;
    if (data.error && typeof data.error === 'object' && data.error.message) return String(data.error.message);
    if (typeof data.message === 'string' && data.message) return data.message;
    if (typeof data.detail === 'string' && data.detail) return data.detail;
    if (Array.isArray(data.detail) && data.detail.length) {
      return data.detail.map((d) => {
        const loc = Array.isArray(d.loc) ? d.loc.filter((p) => p !== 'body').join('.') : '';
        return (loc ? loc + ': ' : '') + (d.msg || '');
      }).join('; ');
    }
  }
  if (typeof data === 'string' && data.trim()) return data.trim().slice(0, 300);
  return status ? 'Máy chủ trả lời mã ' + status : '';
}

// A route answered and meant success: 2xx and not {"success": false} / {"status": "error"}.
function succeeded(res, data) {
  if (!res.ok) return false;
  if (data && typeof data === 'object' && !Array.isArray(data)) {
    if (data.success === false) return false;
    if (data.status === 'error') return false;
  }
  return true;
}

export async function api(path, { method = 'GET', json, form, raw = false } = {}) {
  const opts = { method, credentials: 'same-origin', headers: {} };
  if (json !== undefined) {
    opts.headers['Content-Type'] = 'application/json';
    opts.body = JSON.stringify(json);
  } else if (form) {
    opts.body = form;
  }
  let res;
  try {
    res = await fetch(path, opts);
  } catch (e) {
    return { ok: false, status: 0, data: null, text: 'Không kết nối được với Somnara. Kiểm tra mạng rồi thử lại.' };
  }
  if (raw && res.ok) return { ok: true, status: res.status, data: null, res, text: '' };
  const body = await res.text();
  let data = body;
  try {
    data = body ? JSON.parse(body) : null;
  } catch (e) { /* not JSON: keep the text */ }
  const ok = succeeded(res, data);
  return { ok, status: res.status, data, res, text: answerText(data, ok ? 0 : res.status) };
}

export const get = (path) => api(path);
export const post = (path, json) => api(path, { method: 'POST', json: json === undefined ? {} : json });
export const del = (path) => api(path, { method: 'DELETE' });

// Encodes each segment of a stored relative name ("2026-12-14/moment_1.jpg") for a path.
export function pathOf(name) {
  return String(name).split('/').map(encodeURIComponent).join('/');
}
