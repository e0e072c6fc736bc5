#!/bin/bash
# The RTSP server of the real binary, fed by the simulated capture and the
# encoders: ffprobe, ffmpeg and GStreamer play the video and TS sessions of
# both channels over UDP and TCP; users added by the web form make Digest
# authentication required (a wrong password refused) without dropping a
# playing client, and Restore defaults, which removes them, lets anonymous
# players in at once; a new port drops the clients; SIGINT ends it all.
. "$(dirname "$0")/common.sh"
new_root
export M7391_HTTP_PORT=${M7391_HTTP_PORT:-80}
B=http://127.0.0.1:$M7391_HTTP_PORT
C="curl -s -g --max-time 20"
form() { $C -o /dev/null -w "%{http_code}" -d redirect=/index.htm "$@" $B/controls; }

start_box "$ROOT/run/a.log"
wait_log "$ROOT/run/a.log" "RTSP server created on port 554"
wait_log "$ROOT/run/a.log" "httpd: started"
U=rtsp://127.0.0.1:554

# probe <url> <transport>: "codec,width,height" lines.
probe() {
  timeout 60 ffprobe -v error -timeout 15000000 -rtsp_transport "$2" \
    -show_entries stream=codec_name,width,height -of csv=p=0 "$1" 2>&1 || true
}
# decode <url> <transport> <seconds>: ffmpeg's complaints, "" when none.
# Over UDP a client held off the CPU may lose datagrams from its socket
# buffer; the complaints about the gap are the client's, not the stream's.
decode() {
  local rc log=$ROOT/run/decode.err
  timeout 90 ffmpeg -nostdin -v level+warning -timeout 15000000 -rtsp_transport "$2" -i "$1" \
    -t "$3" -fps_mode passthrough -f null - 2>"$log" && rc=0 || rc=$?
  ffmpeg_errors "$log"
  [ "$rc" = 0 ] || echo "ffmpeg failed: $(tail -3 "$log")"
}

for t in tcp udp; do
  for s in streamA.h264 streamB.h264; do
    out=$(probe "$U/$s" $t)
    grep -q "^h264,[0-9]*,[0-9]*" <<<"$out" || fail "ffprobe $s over $t: $out"
  done
  out=$(probe "$U/streamA.ts" $t)
  grep -q "^h264," <<<"$out" || fail "ffprobe streamA.ts over $t: $out"
  echo "ok: ffprobe over $t"
done

for args in "streamA.h264 tcp 5" "streamB.h264 udp 5" "streamA.ts tcp 5" \
            "streamB.h264 tcp 3" "streamA.h264 udp 3" "streamB.ts udp 3"; do
  set -- $args
  err=$(decode "$U/$1" $2 $3)
  [ -z "$err" ] || fail "ffmpeg $1 over $2: $err"
done
echo "ok: ffmpeg decodes"

if command -v gst-launch-1.0 >/dev/null; then
  for p in tcp udp; do
    out=$(timeout 40 gst-launch-1.0 rtspsrc location=$U/streamB.h264 protocols=$p ! \
      rtph264depay ! fakesink num-buffers=50 2>&1 || true)
    grep -q 'Got EOS from element "pipeline0"' <<<"$out" || fail "GStreamer over $p: $out"
  done
  echo "ok: GStreamer"
fi

# A raw client that plays over TCP and keeps reading: it must survive the
# users' reload and be dropped by a port change.
exec 3<>/dev/tcp/127.0.0.1/554
# read_reply: reads one reply's headers from fd 3; sets SESSION.
read_reply() {
  local line
  while IFS= read -r -t 15 line <&3; do
    line=${line%$'\r'}
    [ -z "$line" ] && return 0
    case "$line" in Session:*) SESSION=$(echo "$line" | sed 's/^Session: *\([0-9A-Fa-f]*\).*/\1/') ;; esac
  done
  return 1
}
printf 'SETUP %s/streamA.h264/track1 RTSP/1.0\r\nCSeq: 1\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n' "$U" >&3
SESSION=
read_reply || fail "no reply to SETUP"
[ -n "$SESSION" ] || fail "no session from SETUP"
printf 'PLAY %s/streamA.h264/ RTSP/1.0\r\nCSeq: 2\r\nSession: %s\r\n\r\n' "$U" "$SESSION" >&3
read_reply || fail "no reply to PLAY"
timeout 3 cat <&3 >"$ROOT/run/raw.bin" || true
[ "$(stat -c %s "$ROOT/run/raw.bin")" -gt 20000 ] || fail "the raw client got no stream"

code=$(form -d User[0].Name=admin -d User[0].Password=secret -d User[0].Permission=5)
[ "$code" = 303 ] || fail "user form: $code"
wait_log "$ROOT/run/a.log" "rtp reload users" 10
out=$(probe "$U/streamA.h264" tcp)
grep -q "401" <<<"$out" || fail "no authentication asked: $out"
out=$(probe "rtsp://admin:wrong@127.0.0.1:554/streamA.h264" tcp)
grep -q "^h264" <<<"$out" && fail "a wrong password was let in"
out=$(probe "rtsp://admin:secret@127.0.0.1:554/streamB.h264" udp)
grep -q "^h264," <<<"$out" || fail "Digest refused: $out"
# This client joins a stream that already runs (the raw client above keeps
# it going): it begins at a key frame, so ffmpeg has nothing to say.
err=$(decode "rtsp://admin:secret@127.0.0.1:554/streamA.h264" tcp 3)
[ -z "$err" ] || fail "ffmpeg joining a running stream: $err"
timeout 3 cat <&3 >"$ROOT/run/raw2.bin" || true
[ "$(stat -c %s "$ROOT/run/raw2.bin")" -gt 20000 ] || fail "the user reload dropped a client"
echo "ok: Digest authentication, reload keeps clients"

# Restore defaults removes the user: the server forgets it at once, and an
# anonymous player is served.
reloads=$(grep -c "rtp reload users" "$ROOT/run/a.log")
$C -u admin:secret -o /dev/null "$B/load_default_params" || fail "restore defaults not answered"
for _ in $(seq 1 100); do
  [ "$(grep -c "rtp reload users" "$ROOT/run/a.log")" -gt "$reloads" ] && break
  sleep 0.1
done
out=$(probe "$U/streamA.h264" tcp)
grep -q "^h264," <<<"$out" || fail "an anonymous player after Restore defaults: $out"
echo "ok: Restore defaults reaches the RTSP server"

code=$(form -d RTSP_Port=8554)
[ "$code" = 303 ] || fail "port form: $code"
wait_log "$ROOT/run/a.log" "RTSP server created on port 8554" 15
rc=0
timeout 10 cat <&3 >/dev/null || rc=$?
[ "$rc" != 124 ] || fail "a client of the old port was not dropped"
exec 3<&-
out=$(probe "rtsp://admin:secret@127.0.0.1:8554/streamA.h264" tcp)
grep -q "^h264," <<<"$out" || fail "not served on the new port: $out"
echo "ok: port change"

kill -INT "$BOX_PID"
wait_exit "$BOX_PID" 30
grep -q "main cleanup rendezvous met" "$ROOT/run/a.log" || fail "no clean quit"
echo PASS
