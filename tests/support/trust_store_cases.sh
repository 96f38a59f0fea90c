# Sourced by the .deb's and the RPM's packaging tests: the trust store cases
# both packages' install scripts must tell alike. The caller defines
# trust_warnings FILE-LINE DIR-LINE, which writes the two lines to the
# environment file, runs the installed script and prints its warnings
# without their "kvm-daemon: warning: " head.
# check_trust_store_cases ENV-FILE ETC: ENV-FILE is the environment file's
# path as the script names it, ETC the folder seen as /etc there (the user
# kvm-daemon in its passwd).
check_trust_store_cases() {
  local env_file=$1 etc=$2 file_line dir_line want got
  touch "$etc/panel-ca.pem" "$etc/open-ca.pem"
  chmod 600 "$etc/panel-ca.pem"
  chmod 644 "$etc/open-ca.pem"
  mkdir -p "$etc/cas"
  local hidden_home="is hidden from the daemon by its unit (ProtectHome=yes)"
  local hidden_tmp="is hidden from the daemon by its unit (PrivateTmp=yes)"
  local unreadable="is not readable by the user kvm-daemon (permission)"
  # file line | dir line | warnings (the file's, then the directory's; "" none)
  while IFS='|' read -r file_line dir_line want; do
    want=${want//@/$env_file}
    got=$(trust_warnings "$file_line" "$dir_line" | tr '\n' '#' | sed 's/#$//')
    [ "$got" = "$want" ] || fail "trust store $file_line, $dir_line: got \"$got\", want \"$want\""
  done <<CASES
SSL_CERT_FILE="/etc/open-ca.pem"|SSL_CERT_DIR=/etc/cas|
SSL_CERT_FILE=/etc/open-ca.pem|SSL_CERT_DIR="/etc/cas"|
SSL_CERT_FILE='/etc/open-ca.pem'|SSL_CERT_DIR='/etc/cas'|
SSL_CERT_FILE="/etc/panel-ca.pem"|SSL_CERT_DIR=/root/cas|SSL_CERT_FILE=/etc/panel-ca.pem in @ $unreadable: heartbeats over HTTPS will fail#SSL_CERT_DIR=/root/cas in @ $hidden_home: heartbeats over HTTPS will fail
SSL_CERT_FILE=/etc/panel-ca.pem|SSL_CERT_DIR="/tmp/cas"|SSL_CERT_FILE=/etc/panel-ca.pem in @ $unreadable: heartbeats over HTTPS will fail#SSL_CERT_DIR=/tmp/cas in @ $hidden_tmp: heartbeats over HTTPS will fail
SSL_CERT_FILE="/etc/missing.pem"|SSL_CERT_DIR=/etc/missing|SSL_CERT_FILE=/etc/missing.pem in @ is missing: heartbeats over HTTPS will fail#SSL_CERT_DIR=/etc/missing in @ is missing: heartbeats over HTTPS will fail
CASES
}
