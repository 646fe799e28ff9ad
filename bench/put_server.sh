# Sourced by the object benchmarks: nginx on 127.0.0.1 storing WebDAV PUTs
# under $work/www (bucket bench is $work/www/bench).
#   serve_puts <nginx> <mktemp-template> [<http-directive>]
# Makes $work from the template with www/bench, body and home in it, and a
# trap that stops nginx and removes $work on exit; sets $pid and $base.
# Root, temporary bodies and the source files sit on one file system, so
# nginx stores an upload by renaming it.
serve_puts() {
  work=$(mktemp -d "$2")
  pid=
  cleanup() {
    [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
    rm -rf "$work"
  }
  trap cleanup EXIT INT TERM
  mkdir -p "$work/www/bench" "$work/body" "$work/home"
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  cat >"$work/nginx.conf" <<CONF
user root;
worker_processes 1;
daemon off;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 64; }
http {
  access_log off;${3:+
  $3}
  client_body_temp_path $work/body;
  proxy_temp_path $work/body;
  fastcgi_temp_path $work/body;
  uwsgi_temp_path $work/body;
  scgi_temp_path $work/body;
  server {
    listen 127.0.0.1:$port;
    root $work/www;
    location / {
      dav_methods PUT;
      create_full_put_path on;
      client_max_body_size 0;
    }
  }
}
CONF
  "$1" -c "$work/nginx.conf" -p "$work" &
  pid=$!
  base=http://127.0.0.1:$port
  until curl -s -o /dev/null "$base/"; do sleep 0.05; done
}
