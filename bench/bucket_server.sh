# Sourced by the mount benchmarks: serves bucket b1 holding one object k1.
# nginx on 127.0.0.1 serves the object file from $work/www and passes the
# bucket's listing and lookups (/b1/objects...) to the fake storage server,
# so a mount and curl read the same bytes from the same server.
#   serve_bucket <fake-storage-server> <pread_driver.py> <size>
# Needs $work (a fresh directory) and $pids (the cleanup's list, appended
# to); sets $base and writes $work/home/.config/ruridez-evu/config.yaml with
# the token "bench-token".
serve_bucket() {
  mkdir -p "$work/www/b1" "$work/home/.config/ruridez-evu" "$work/nginx"
  python3 "$2" make "$work/www/b1/k1" "$3"

  "$1" --object /b1/k1="$3" --bucket b1=1700000000 >"$work/fake.port" &
  pids="$pids $!"
  while [ ! -s "$work/fake.port" ]; do sleep 0.05; done
  fake=$(cat "$work/fake.port")

  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
user root;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/nginx;
  proxy_temp_path $work/nginx;
  fastcgi_temp_path $work/nginx;
  uwsgi_temp_path $work/nginx;
  scgi_temp_path $work/nginx;
  keepalive_requests 100000;
  server {
    listen 127.0.0.1:$port;
    root $work/www;
    location /b1/objects { proxy_pass http://127.0.0.1:$fake; proxy_http_version 1.1; }
  }
}
CONF
  nginx -c "$work/nginx/nginx.conf" -p "$work/nginx" &
  pids="$pids $!"
  base=http://127.0.0.1:$port
  until curl -sf -o /dev/null -r 0-0 "$base/b1/k1"; do sleep 0.05; done
  printf 'qorb:\n  api_endpoint: %s\ntoken: bench-token\n' "$base" >"$work/home/.config/ruridez-evu/config.yaml"
}
