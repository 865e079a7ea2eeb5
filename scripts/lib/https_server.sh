# Shell helpers (sourced) for a local HTTPS server: nginx on 127.0.0.1 with a certificate from
# a freshly made root. Used by the demo and the benchmarks.
#
#   make_tls_root DIR              -> DIR/root.pem, DIR/root.key
#   make_tls_server DIR            -> DIR/server.pem, DIR/server.key (localhost, 127.0.0.1)
#   start_nginx WORKDIR DOCROOT    -> sets NGINX_PORT and NGINX_PID; stop_nginx stops it
#                                     (NGINX_LIMIT_RATE, e.g. 4m, slows each response down)

make_tls_root() {
  local dir=$1
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 \
    -subj "/CN=Talvermin Local Root" -keyout "$dir/root.key" -out "$dir/root.pem" 2>/dev/null
}

make_tls_server() {
  local dir=$1
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=localhost" \
    -keyout "$dir/server.key" -out "$dir/server.csr" 2>/dev/null
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\nbasicConstraints=critical,CA:FALSE\n' \
    > "$dir/server.ext"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/root.pem" -CAkey "$dir/root.key" -CAcreateserial \
    -days 30 -extfile "$dir/server.ext" -out "$dir/server.pem" 2>/dev/null
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

start_nginx() {
  local work=$1 docroot=$2
  NGINX_PORT=$(free_port)
  mkdir -p "$work/nginx/logs"
  # nginx's workers drop to an unprivileged user when started as root: they must read the files.
  chmod -R a+rX "$docroot" "$work"
  local parent=$docroot
  while [ "$parent" != / ]; do chmod a+x "$parent" 2>/dev/null || true; parent=$(dirname "$parent"); done
  cat > "$work/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  types { application/zip zip; text/yaml yml; }
  default_type application/octet-stream;
  sendfile on;
  server {
    listen 127.0.0.1:$NGINX_PORT ssl;
    ssl_certificate $work/tls/server.pem;
    ssl_certificate_key $work/tls/server.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $docroot;
    ${NGINX_LIMIT_RATE:+limit_rate $NGINX_LIMIT_RATE;}
  }
}
CONF
  nginx -e "$work/nginx/logs/error.log" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
  NGINX_PID=$!
  for _ in $(seq 50); do
    curl -s -o /dev/null --cacert "$work/tls/root.pem" "https://127.0.0.1:$NGINX_PORT/" && return 0
    sleep 0.1
  done
  echo "nginx did not start:" >&2
  cat "$work/nginx/logs/error.log" >&2
  return 1
}

stop_nginx() {
  [ -n "${NGINX_PID:-}" ] && kill "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null
  NGINX_PID=
}
