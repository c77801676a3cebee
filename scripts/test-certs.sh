#!/usr/bin/env bash
# Makes the certificates the TLS tests use, with openssl, in DIR (created; existing files are replaced):
#   ca.pem ca.key              the test CA
#   server.pem server.key      a server certificate for 127.0.0.1 (IP address only, no DNS name), by the test CA
#   client.pem client.key      a client certificate ("gbt-test-client"), by the test CA
#   other-ca.pem other-ca.key  a second CA
#   other-server.pem other-server.key  a server certificate for 127.0.0.1 by the second CA
#   mismatch.key               a key that belongs to no certificate here
#   garbage.pem                a file that holds no certificate or key
# Keys are unencrypted and readable by their owner only. Certificates last 30 days: made for each run.
#   test-certs.sh DIR
set -euo pipefail
dir=${1:?usage: test-certs.sh DIR}
mkdir -p "$dir"
cd "$dir"
umask 077

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }

# ca NAME SUBJECT
ca() {
  key "$1.key"
  openssl req -x509 -new -key "$1.key" -sha256 -days 30 -subj "$2" -out "$1.pem" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
}

# leaf NAME CA SUBJECT EXTENSIONS
leaf() {
  key "$1.key"
  openssl req -new -key "$1.key" -subj "$3" -out "$1.csr" 2>/dev/null
  printf '%s\n' "$4" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -sha256 -days 30 \
    -extfile "$1.ext" -out "$1.pem" 2>/dev/null
  rm -f "$1.csr" "$1.ext"
}

server_ext='basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
subjectAltName=IP:127.0.0.1'
client_ext='basicConstraints=CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=clientAuth'

ca ca "/CN=gbt test CA"
leaf server ca "/CN=127.0.0.1" "$server_ext"
leaf client ca "/CN=gbt-test-client" "$client_ext"
ca other-ca "/CN=gbt other test CA"
leaf other-server other-ca "/CN=127.0.0.1" "$server_ext"
key mismatch.key
echo "not a certificate" > garbage.pem
rm -f ./*.srl
# Certificates are public; the brokers (other users) read them and the server keys.
chmod 644 ./*.pem
chmod 644 server.key other-server.key
