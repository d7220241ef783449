#!/usr/bin/env bash
# Makes a throwaway CA and a server certificate for localhost, 127.0.0.1,
# ::ffff:127.0.0.1 (the same host, but not a loopback name to a client),
# lobby.test and f*.lobby.test (a partial wildcard, which a client must not
# take for fx.lobby.test) in the folder given: ca.pem, server.pem,
# server.key. Beside them, one folder per certificate a client must refuse,
# each with server.pem and server.key for lobby.js: wrong-name (names only
# other.test), unknown-ca-sent (from another CA, which the server sends
# along), unknown-ca-unsent (from another CA, which the server keeps to
# itself) and expired. Tests running
# side by side may call it at once: the files are made in a folder of their
# own and moved into place in one step, and the first to arrive wins.
set -euo pipefail
dir=${1:?usage: make_certs.sh DIR}
if [[ -s "$dir/server.pem" && -s "$dir/ca.pem" && -s "$dir/expired/server.pem" ]]; then
  # Still good for a day and naming every address: keep them. Otherwise make
  # new ones in their place.
  openssl x509 -checkend 86400 -noout -in "$dir/server.pem" >/dev/null &&
    openssl x509 -noout -ext subjectAltName -in "$dir/server.pem" | grep 'FFFF:7F00:1' | grep -qF 'f*.lobby.test' &&
    exit 0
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
subjectAltName=DNS:localhost,DNS:lobby.test,DNS:f*.lobby.test,IP:127.0.0.1,IP:::ffff:127.0.0.1
basicConstraints=CA:FALSE
keyUsage=digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
EXT
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 \
  -extfile server.ext -out server.pem 2>/dev/null

# The certificates to refuse.
openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=Unknown test CA" \
  -keyout other-ca.key -out other-ca.pem -addext "basicConstraints=critical,CA:TRUE" \
  -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
sed 's/^subjectAltName=.*/subjectAltName=DNS:other.test/' server.ext > wrong.ext
mkdir wrong-name unknown-ca-sent unknown-ca-unsent expired
for d in wrong-name unknown-ca-sent unknown-ca-unsent expired; do cp server.key "$d/"; done
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 \
  -extfile wrong.ext -out wrong-name/server.pem 2>/dev/null
openssl x509 -req -in server.csr -CA other-ca.pem -CAkey other-ca.key -CAcreateserial -days 30 \
  -extfile server.ext -out unknown-ca-unsent/server.pem 2>/dev/null
cat unknown-ca-unsent/server.pem other-ca.pem > unknown-ca-sent/server.pem
cat > ca.cnf <<'CNF'
[ca]
default_ca = test
[test]
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = any
copy_extensions = none
[any]
commonName = supplied
CNF
touch index.txt
echo 1000 > serial
openssl ca -batch -config ca.cnf -cert ca.pem -keyfile ca.key -in server.csr -notext \
  -startdate 20200101000000Z -enddate 20200201000000Z -extfile server.ext -out expired/server.pem 2>/dev/null
cd /
# Fails when another run got there first; its certificates serve as well.
mv -T "$tmp" "$dir" 2>/dev/null || true
