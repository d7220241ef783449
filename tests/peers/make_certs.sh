#!/usr/bin/env bash
# Makes a throwaway CA and a server certificate for localhost, 127.0.0.1,
# ::ffff:127.0.0.1 (the same host, but not a loopback name to a client) and
# lobby.test in the folder given: ca.pem, server.pem, server.key. Tests running
# side by side may call it at once: the files are made in a folder of their
# own and moved into place in one step, and the first to arrive wins.
set -euo pipefail
dir=${1:?usage: make_certs.sh DIR}
if [[ -s "$dir/server.pem" && -s "$dir/ca.pem" ]]; then
  # Still good for a day and naming every address: keep them. Otherwise make
  # new ones in their place.
  openssl x509 -checkend 86400 -noout -in "$dir/server.pem" >/dev/null &&
    openssl x509 -noout -ext subjectAltName -in "$dir/server.pem" | grep -q 'FFFF:7F00:1' && exit 0
  rm -rf "$dir"
fi
mkdir -p "$(dirname "$dir")"
tmp=$(mktemp -d "$dir.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=Kestrune test CA" \
  -keyout ca.key -out ca.pem -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" -keyout server.key -out server.csr 2>/dev/null
cat > server.ext <<'EXT'
subjectAltName=DNS:localhost,DNS:lobby.test,IP:127.0.0.1,IP:::ffff:127.0.0.1
basicConstraints=CA:FALSE
keyUsage=digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
EXT
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 \
  -extfile server.ext -out server.pem 2>/dev/null
cd /
# Fails when another run got there first; its certificates serve as well.
mv -T "$tmp" "$dir" 2>/dev/null || true
