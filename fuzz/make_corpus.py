#!/usr/bin/env python3
"""Writes the seed inputs of every fuzz target into fuzz/corpus/<target>/seed-<name>.

The seeds are the requests, bodies and files the tests send, in each target's input format (see
the comment at the top of each target). Run again after changing a seed; the fuzzer's own finds
are not committed, only reproducers of faults it found (named after what they show).
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")


def write(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("utf-8")
    with open(os.path.join(folder, "seed-" + name), "wb") as f:
        f.write(data)


LINE = "GET /api/pairing-info HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
HEADS = {
    "clean": LINE + "\r\n",
    "relay": LINE + "X-Forwarded-For: 203.0.113.9\r\n\r\n",
    "empty-relay": LINE + "X-Forwarded-For:\r\n\r\n",
    "relay-spaces": LINE + "CF-Connecting-IP:   \r\n\r\n",
    "space-before-colon": LINE + "X-Forwarded-For : 203.0.113.9\r\n\r\n",
    "bare-lf-line": LINE + "X-Forwarded-For: 203.0.113.9\n\r\n",
    "bare-lf-head": "GET /api/pairing-info HTTP/1.1\nHost: 127.0.0.1\nX-Forwarded-For: 203.0.113.9\n\n",
    "folded": LINE + "X-Other: a\r\n X-Forwarded-For: 203.0.113.9\r\n\r\n",
    "control-byte": LINE + "X-Other: a\x01b\r\n\r\n",
    "lone-cr": LINE + "X-Other: a\rX-Forwarded-For: 1.2.3.4\r\n\r\n",
    "absolute-target": "GET http://127.0.0.1/api/pairing-info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
    "unknown-version": "GET /api/pairing-info HTTP/2.0\r\nHost: 127.0.0.1\r\n\r\n",
    "public-host": "GET / HTTP/1.1\r\nHost: cam.somnara-ai.com\r\nCF-Ray: 1\r\nForwarded: for=1.2.3.4\r\n\r\n",
    "v6-host": "HEAD /api/auth/status HTTP/1.0\r\nHost: [::1]:8080\r\nX-Real-IP: ::1\r\n\r\n",
    "local-name": "GET / HTTP/1.1\r\nHost: Nursery.Local:8080\r\nCookie: somnara_auth=sx_1; a=b\r\n\r\n",
}
for name, head in HEADS.items():
    write("request_head", name, head)


def head(method, path, extra=""):
    return f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n{extra}"


JSON = "Content-Type: application/json\r\n"


def chunked(data, piece):
    out = ""
    for at in range(0, len(data), piece):
        part = data[at:at + piece]
        out += f"{len(part):x}\r\n{part}\r\n"
    return out + "0\r\n\r\n"


FORM = ('--b0\r\nContent-Disposition: form-data; name="file"; filename="ru.mp3"\r\n'
        'Content-Type: audio/mpeg\r\n\r\n' + "abcdefghij" * 3 + '\r\n--b0--\r\n')
STREAMS = {
    "echo": head("GET", "/t/echo/7?n=5&flag=yes&q=a%20b", "Cookie: sid=abc; other=1\r\n\r\n"),
    "record": head("POST", "/t/record", JSON + 'Content-Length: 37\r\n\r\n{"baby_name":"An","baby_age_months":5}'),
    "object": head("POST", "/t/object", JSON + "Transfer-Encoding: chunked\r\n\r\n" + chunked('{"a":1,"b":[2]}', 4)),
    "form": head("POST", "/t/form", "Content-Type: multipart/form-data; boundary=b0\r\n"
                 f"Content-Length: {len(FORM)}\r\n\r\n" + FORM),
    "form-chunked": head("POST", "/t/form", "Content-Type: multipart/form-data; boundary=b0\r\n"
                         "Transfer-Encoding: chunked\r\n\r\n" + chunked(FORM, 16)),
    "stream": head("GET", "/t/stream", "\r\n"),
    "range": head("GET", "/files/a.bin", "Range: bytes=10-20\r\n\r\n") + head("GET", "/files/a.bin", "Range: bytes=-5\r\n\r\n"),
    "range-bad": head("GET", "/files/a.bin", "Range: bytes=5000-\r\n\r\n") + head("GET", "/static/sub/b.txt", "Range: bytes=0-0,2-3\r\n\r\n"),
    "pipelined": head("POST", "/t/record", JSON + "Content-Length: 2\r\n\r\n{}") + head("GET", "/t/echo", "\r\n")
    + head("HEAD", "/t/echo", "Connection: close\r\n\r\n"),
    "expect": head("POST", "/t/object", JSON + "Expect: 100-continue\r\nContent-Length: 2\r\n\r\n{}"),
    "guarded": head("POST", "/t/guarded", "X-Forwarded-For: 203.0.113.9\r\nContent-Length: 0\r\n\r\n"),
    "cors": head("OPTIONS", "/t/record", "Origin: http://127.0.0.1\r\nAccess-Control-Request-Method: POST\r\n\r\n")
    + head("POST", "/t/object", "Origin: http://evil.example\r\n" + JSON + "Content-Length: 2\r\n\r\n{}"),
    "too-large": head("POST", "/t/record", JSON + "Content-Length: 125829120\r\n\r\n"),
    "two-lengths": head("POST", "/t/record", JSON + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n"),
    "bad-chunk": head("POST", "/t/object", JSON + "Transfer-Encoding: chunked\r\n\r\nzz\r\n"),
    "huge-chunk": head("POST", "/t/object", JSON + "Transfer-Encoding: chunked\r\n\r\nfffffffffffffff\r\n"),
    "gzip": head("POST", "/t/object", JSON + "Transfer-Encoding: gzip\r\n\r\n"),
    "stray-line-ends": "\r\n\r\n" + head("GET", "/t/echo", "\r\n"),
    "early-close": head("POST", "/t/record", JSON + "Content-Length: 100\r\n\r\n{\"baby"),
    "mount-escape": head("GET", "/static/%2e%2e/%2e%2e/etc/passwd", "\r\n") + head("GET", "/files/out%2fsecret", "\r\n"),
}
for name, stream in STREAMS.items():
    write("server_loop", name, b"\x00" + stream.encode("latin-1"))
    write("server_loop", name + "-cut", b"\x07" + stream.encode("latin-1"))
# Every head the head target knows, through the whole server too.
for name, h in HEADS.items():
    write("server_loop", "head-" + name, b"\x00" + h.encode("latin-1"))

PARTS = {
    "plain": "bytes=0-10\nn=3&b=yes&t=x\nsid=abc; x=1\n/files/sub/inner",
    "suffix": "bytes=-500\nn=-12&n=4\nsomnara_auth=\"sx_1\"; sid=\n/files/f2",
    "several": "bytes=0-0,5-9,-1\nb=maybe\n a = b ;sid = v \n/t/7/x",
    "past-end": "bytes=3000-\nn=99999999999999999999\n;;=;\n/a/b/c",
    "escape": "bytes=5-3\nt=%00%ff\nsid\n/files/out/secret",
    "dots": "bytes=\n\n\n/files/sub/../../outside/secret",
    "link": "bytes=0-\nk=sx_abc&pin=1234\nsid=a;sid=b\n/files/sub/link",
    "encoded": "bytes=-0\nn=%2B5\nx\n/files/%2e%2e/f1",
}
for name, p in PARTS.items():
    write("request_parts", name, p)

FORMS = {
    "upload": ("boundary=b0", FORM),
    "two-fields": ('boundary="----x"', '------x\r\nContent-Disposition: form-data; name="a"\r\n\r\n1\r\n'
                   '------x\r\nContent-Disposition: form-data; name="file"; filename="a b.wav"\r\n'
                   'Content-Type: audio/wav\r\n\r\nRIFF\r\n------x--\r\n'),
    "preamble": ("boundary=zz; charset=utf-8", 'junk\r\n--zz\r\ncontent-disposition: form-data; filename="f"; name="n"\r\n\r\n\r\n--zz--'),
    "unnamed": ("boundary=b", '--b\r\nContent-Disposition: form-data\r\n\r\nx\r\n--b--\r\n'),
    "unterminated": ("boundary=b", '--b\r\nContent-Disposition: form-data; name="a"\r\n\r\nx'),
}
for name, (params, body) in FORMS.items():
    write("multipart_form", name, params + "\n" + body)

BODIES = {
    "play": (0, '{"filename":"ru.wav","loop":"yes","volume":0.5}'),
    "music": (1, '{"max_volume_pct":"80","target_mic_pct":40.0,"adaptive_mic_mode":1}'),
    "toggle": (2, '{"key":"gemini_enabled","value":"off"}'),
    "growth": (3, '{"weight_kg":3.5,"height_cm":"50.5","note":null}'),
    "vaccine": (4, '{"vaccine_id":"bcg","completed":true,"injected_date":"2026-01-02"}'),
    "vaccine-add": (5, '{"name":"X","completed":0}'),
    "config": (6, '{"baby_name":"An","baby_age_months":"5","gemini_enabled":"yes","safe_zone_polygon":[[0.1,0.2]]}'),
    "camera": (7, '{"rtsp_url":"rtsp://127.0.0.1:8554/x"}'),
    "telegram": (8, '{"bot_token":"1:a","chat_id":"5"}'),
    "discover": (9, '{"bot_token":"1:a"}'),
    "gemini": (10, '{"api_key":"k"}'),
    "object": (11, '{"a":{"b":[1,2,{"c":null}]}}'),
    "not-object": (2, '[1,2]'),
    "bad-json": (6, '{"baby_name":'),
    "float-int": (1, '{"max_volume_pct":80.0,"target_mic_pct":1e3}'),
}
for name, (row, body) in BODIES.items():
    write("json_bodies", name, bytes([row, 0]) + body.encode())
write("json_bodies", "text-plain", bytes([2, 2]) + b'{"key":"a","value":true}')


def wav(fmt, bits, channels, data, extensible=False, rate=8000):
    f = struct.pack("<HHIIHH", 0xFFFE if extensible else fmt, channels, rate, (rate * channels * bits // 8) % 2**32,
                    (channels * bits // 8) % 2**16, bits)
    if extensible:
        f += struct.pack("<HHIH", 22, bits, 0, fmt) + b"\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71"
    body = b"WAVEfmt " + struct.pack("<I", len(f)) + f + b"LIST" + struct.pack("<I", 4) + b"INFO"
    body += b"data" + struct.pack("<I", len(data)) + data
    return b"RIFF" + struct.pack("<I", len(body)) + body


write("wav_reader", "u8", wav(1, 8, 1, bytes([0, 128, 255, 64])))
write("wav_reader", "s16-stereo", wav(1, 16, 2, struct.pack("<4h", -32768, 0, 32767, 100)))
write("wav_reader", "s24", wav(1, 24, 1, b"\x00\x00\x80\xff\xff\x7f"))
write("wav_reader", "s32-extensible", wav(1, 32, 1, struct.pack("<2i", -2**31, 2**31 - 1), extensible=True))
write("wav_reader", "f32", wav(3, 32, 1, struct.pack("<3f", -1.0, 0.25, 1.0)))
write("wav_reader", "f64-refused", wav(3, 64, 1, bytes(16)))
write("wav_reader", "truncated", wav(1, 16, 1, struct.pack("<4h", 1, 2, 3, 4))[:-3])
write("wav_reader", "absurd-rate", wav(1, 16, 1, bytes(8), rate=2000000000))
write("wav_reader", "absurd-channels", wav(1, 16, 65535, bytes(8)))

# The block reader: one byte of block size (frames, plus one), then the file.
write("wav_stream", "s16-stereo-3", bytes([2]) + wav(1, 16, 2, struct.pack("<8h", -32768, 0, 32767, 100, 5, 6, 7, 8)))
write("wav_stream", "u8-1", bytes([0]) + wav(1, 8, 1, bytes([0, 128, 255, 64, 9])))
write("wav_stream", "s24-ext-2", bytes([1]) + wav(1, 24, 1, b"\x00\x00\x80\xff\xff\x7f\x01\x02\x03", extensible=True))
write("wav_stream", "f32-44k", bytes([255]) + wav(3, 32, 2, struct.pack("<6f", -1.0, 0.25, 1.0, 2.0, -7.0, 0.0), rate=44100))
write("wav_stream", "truncated", bytes([3]) + wav(1, 16, 1, struct.pack("<6h", 1, 2, 3, 4, 5, 6))[:-3])
write("wav_stream", "absurd-rate", bytes([0]) + wav(1, 16, 1, bytes(8), rate=2000000000))

CHALLENGE = ('RTSP/1.0 401 Unauthorized\r\nCSeq: 1\r\nWWW-Authenticate: Digest realm="Login to ABCDEFGHIJ", '
             'nonce="cc148005536bac5f"\r\n\r\n')
REPLIES = {
    "challenge": CHALLENGE,
    "ok": "RTSP/1.0 200 OK\r\nCSeq: 1\r\nPublic: OPTIONS, DESCRIBE\r\n\r\n",
    "denied": "RTSP/1.0 401 Unauthorized\r\nCSeq: 2\r\n\r\n",
    "basic": 'RTSP/1.0 401 Unauthorized\r\nCSeq: 1\r\nWWW-Authenticate: Basic realm="cam"\r\n\r\n',
    "short-serial": 'RTSP/1.0 401 Unauthorized\r\nWWW-Authenticate: Digest realm="Login to AB123", nonce="1"\r\n\r\n',
    "described": "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n\nRTSP/1.0 401 Unauthorized\r\nWWW-Authenticate: Digest "
                 'realm="Login to XYZ987654321", nonce="2"\r\n\r\n',
    "hikvision": "RTSP/1.0 200 OK\r\nServer: Hikvision-Webs\r\n\r\n",
    "tplink": "RTSP/1.0 200 OK\r\nServer: TP-LINK\r\n\r\n",
    "upper-case": 'RTSP/1.0 401 Unauthorized\r\nWWW-Authenticate: DIGEST REALM="IPC", NONCE="abc"\r\n\r\n',
}
for name, reply in REPLIES.items():
    write("camera_replies", name, reply)
write("camera_replies", "broken-utf8", b"RTSP/1.0 200 OK\r\nServer: Dahua \xc3\x28\xe2\x82 \xf0\x9f\x98\x80\r\n\r\n")

GEMINI_OK = '{"candidates":[{"content":{"parts":[{"text":"{\\"is_dangerous\\": false}"},{"text":" more"}]}}]}'
GEMINI_ERR = ('{"error":{"code":429,"status":"RESOURCE_EXHAUSTED","message":"Quota exceeded for key '
              'AIzaSyFuzzKeyThatMustNeverShow0123456789","details":[{"reason":"RATE_LIMIT_EXCEEDED"}]}}')
VERDICT = ('{"is_dangerous": true, "airway_clear": false, "confidence": "85", "diagnosis_vi": "Bé nằm sấp",'
           ' "corrected_safe_zone_polygon": [[0.1, 0.2], [640, 0.2], [0.9, 700], ["0.1", 0.9]]}')
MOMENT = ('{"baby_present": true, "aesthetic_score": 8.7, "clean_crop_box": [0.1, 0.1, 0.9, 0.9],'
          ' "caption_vi": "Bé cười", "approved": 1}')
UPDATES = ('{"ok":true,"result":[{"update_id":5,"message":{"chat":{"id":1001,"first_name":"Ba","last_name":"Minh"},'
           '"text":"hi"}},{"update_id":7,"edited_message":{"chat":{"id":-2002,"username":"an_ba"},"text":"chào"}},'
           '{"update_id":10,"my_chat_member":{"chat":{"id":9}}}]}')
ANSWERS = {
    "gemini-text": (0, GEMINI_OK),
    "gemini-empty": (0, '{"candidates":[]}'),
    "gemini-quota": (1 + 4 * 29, GEMINI_ERR),
    "gemini-html-error": (1, "<html>Bad gateway AIzaSyFuzzKeyThatMustNeverShow0123456789</html>"),
    "verdict": (2, VERDICT),
    "moment": (2, MOMENT),
    "verdict-not-object": (2, "[true]"),
    "updates": (3, UPDATES),
    "updates-huge-id": (3, '{"result":[{"update_id":9223372036854775807,"message":{"chat":{"id":"  7 "}}},'
                           '{"update_id":1e300}]}'),
    "updates-not-list": (3, '{"result":{"a":1}}'),
}
for name, (selector, body) in ANSWERS.items():
    write("outside_answers", name, bytes([selector]) + body.encode())

MANIFEST = ('{"version": "2.2.0", "release_date": "2026-12-01", "features": ["Nhanh hơn", "Sửa lỗi"],'
            ' "package_sha256": "' + "a" * 64 + '", "git_commit": "' + "b" * 40 + '"}')
MANIFESTS = {
    "signed-shape": "Zm9v https://somnara-ai.com/version.json\n" + MANIFEST,
    "v-prefix": "AAAA http://127.0.0.1:8080/version.json\n" + '{"version": " V3.0.1-beta "}',
    "number": "=== http://[::1]:9/v\n" + '{"version": 2.1}',
    "at-sign": " http://127.0.0.1@evil.example/\n" + '{"version": "18446744073709551616.1"}',
    "not-object": "x http://localhost\n[1,2,3]",
}
for name, m in MANIFESTS.items():
    write("update_manifest", name, m)


# A camera's side of an RTSP session, as the tracker reads it: one byte of read size, then the
# stream (answers to OPTIONS, DESCRIBE, SETUP and PLAY, then interleaved RTP).
def rtp_packet(seq, ts, marker, payload, pt=96):
    return struct.pack(">BBHII", 0x80, (0x80 if marker else 0) | pt, seq, ts, 0x12345678) + payload


def interleaved(channel, payload):
    return b"$" + bytes([channel]) + struct.pack(">H", len(payload)) + payload


SDP = ("v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=cam\r\na=control:*\r\nm=video 0 RTP/AVP 96\r\n"
       "a=rtpmap:96 H264/90000\r\na=fmtp:96 packetization-mode=1;sprop-parameter-sets=Z0IAH5WoFAFuQA==,aM48gA==\r\n"
       "a=control:trackID=1\r\n").encode()
SESSION = (b"RTSP/1.0 200 OK\r\nCSeq: 1\r\nPublic: OPTIONS, DESCRIBE, SETUP, PLAY, GET_PARAMETER\r\n\r\n"
           b"RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Base: rtsp://127.0.0.1:8554/cam/\r\nContent-Type: application/sdp\r\n"
           b"Content-Length: " + str(len(SDP)).encode() + b"\r\n\r\n" + SDP +
           b"RTSP/1.0 200 OK\r\nCSeq: 3\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\nSession: 1A2B;timeout=60\r\n\r\n"
           b"RTSP/1.0 200 OK\r\nCSeq: 4\r\nSession: 1A2B\r\n\r\n")
PICTURE = (interleaved(0, rtp_packet(1, 100, False, b"\x18" + struct.pack(">H", 3) + b"\x67\x11\x22" + struct.pack(">H", 2) + b"\x68\x33")) +
           interleaved(0, rtp_packet(2, 100, False, b"\x7c\x85" + b"a" * 40)) +
           interleaved(0, rtp_packet(3, 100, True, b"\x7c\x45" + b"b" * 40)) +
           interleaved(1, b"\x80\xc8\x00\x06" + bytes(24)))
write("rtsp_answers", "session-whole", bytes([255]) + SESSION + PICTURE)
write("rtsp_answers", "session-byte-by-byte", bytes([0]) + SESSION + PICTURE)
write("rtsp_answers", "login", bytes([63]) + (b'RTSP/1.0 401 Unauthorized\r\nCSeq: 1\r\nWWW-Authenticate: Digest realm="IP Camera", '
                                             b'nonce="cc148005536bac5f", qop="auth", opaque="xyz"\r\nWWW-Authenticate: Basic realm="x"\r\n\r\n'))
write("rtsp_answers", "huge-description", bytes([31]) + b"RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Length: 500000000\r\n\r\n" + bytes(64))
write("rtsp_answers", "h265", bytes([127]) + b"RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Length: 77\r\n\r\n" +
      b"m=video 0 RTP/AVP 98\r\na=rtpmap:98 H265/90000\r\na=fmtp:98 sprop-vps=QAE=;sprop-sps=QgE=\r\n" +
      interleaved(0, rtp_packet(1, 10, True, b"\x62\x01\x93ab", pt=98)))
