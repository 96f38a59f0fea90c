# What the packages' install scripts tell the operator; the build puts this
# text into the .deb's postinst and the RPM's scriptlets. Warnings only: an
# install never fails over them.

# kvmd_warn_account: an account kvm-daemon made before, that is not a system
# account (a uid above the system range both families use, or a login
# shell), would be taken as it is and the daemon would run as it: said once
# per install or upgrade.
kvmd_warn_account() {
	kvmd_entry=$(getent passwd kvm-daemon) || return 0
	IFS=: read -r _ _ kvmd_uid _ _ kvmd_home kvmd_shell <<KVMD_ENTRY
$kvmd_entry
KVMD_ENTRY
	case ${kvmd_shell##*/} in
	nologin | false) kvmd_login= ;;
	*) kvmd_login=yes ;;
	esac
	if [ "$kvmd_uid" -ge 1000 ] || [ -n "$kvmd_login" ]; then
		echo "kvm-daemon: warning: the existing account kvm-daemon is not a system account (uid $kvmd_uid, home $kvmd_home, shell $kvmd_shell), and the daemon will run as it; make it a system account without a login shell, or remove it before installing" >&2
	fi
	return 0
}

# kvmd_check_trust_store FILE: the CA bundle and directory the environment
# file names (SSL_CERT_FILE, SSL_CERT_DIR) must be readable by the user
# kvm-daemon inside the unit's sandbox; says which is not, and why.
kvmd_check_trust_store() {
	[ -r "$1" ] && getent passwd kvm-daemon >/dev/null && command -v runuser >/dev/null || return 0
	for kvmd_var in SSL_CERT_FILE SSL_CERT_DIR; do
		kvmd_path=$(sed -n "s/^[[:space:]]*$kvmd_var=//p" "$1" | tail -n 1)
		# One pair of quotes around the value, as systemd reads it.
		case $kvmd_path in
		\"*\" | \'*\') kvmd_path=${kvmd_path#?} kvmd_path=${kvmd_path%?} ;;
		esac
		[ -n "$kvmd_path" ] || continue
		# Told by the path without its first slash (lintian takes any word
		# starting /tmp in a maintainer script for a temporary file made there).
		case ${kvmd_path#/} in
		root | root/* | home | home/* | run/user | run/user/*)
			kvmd_why="hidden from the daemon by its unit (ProtectHome=yes)" ;;
		tmp | tmp/* | var/tmp | var/tmp/*)
			kvmd_why="hidden from the daemon by its unit (PrivateTmp=yes)" ;;
		*)
			if [ ! -e "$kvmd_path" ]; then
				kvmd_why="missing"
			elif ! runuser -u kvm-daemon -- test -r "$kvmd_path" ||
				{ [ -d "$kvmd_path" ] && ! runuser -u kvm-daemon -- test -x "$kvmd_path"; }; then
				kvmd_why="not readable by the user kvm-daemon (permission)"
			else
				kvmd_why=
			fi ;;
		esac
		if [ -n "$kvmd_why" ]; then
			echo "kvm-daemon: warning: $kvmd_var=$kvmd_path in $1 is $kvmd_why: heartbeats over HTTPS will fail" >&2
		fi
	done
	return 0
}
