#!/usr/bin/env bash
# Makes a throwaway CA and a server certificate for localhost, 127.0.0.1 and
# lobby.test in the folder given: ca.pem, server.pem, server.key.
set -euo pipefail
dir=${1:?usage: make_certs.sh DIR}
mkdir -p "$dir"
cd "$dir"
[[ -s server.pem && -s ca.pem ]] && exit 0
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Kestrune test CA" \
  -keyout ca.key -out ca.pem -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout server.key -out server.csr 2>/dev/null
cat > server.ext <<'EXT'
subjectAltName=DNS:localhost,DNS:lobby.test,IP:127.0.0.1
basicConstraints=CA:FALSE
keyUsage=digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
EXT
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
  -extfile server.ext -out server.pem 2>/dev/null
