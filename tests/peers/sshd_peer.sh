#!/bin/sh
# A throw-away sshd for tests: sshd_peer.sh DIR PORT USER PASSWORD [EXTRA_LISTEN_ADDRESS [AUTH]]
# AUTH "password" (the default) takes the password through the password method alone;
# "keyboard-interactive" refuses that method and asks for the password through PAM's
# keyboard-interactive prompt instead, as many distributions' servers do.
# Prepares DIR (an ed25519 host key, a config, a passwd/shadow pair holding the test user)
# and runs sshd in the foreground on 127.0.0.1:PORT. The passwd and shadow files are bound
# over the system's inside a private mount namespace, so the test user exists for this sshd
# alone and the machine's own account files are never touched. Needs root.
set -eu
dir=$1 port=$2 user=$3 pass=$4 extra=${5:-} auth=${6:-password}
case $auth in
  password) pam=no password=yes kbdint=no ;;
  keyboard-interactive) pam=yes password=no kbdint=yes ;;
  *) echo "sshd_peer.sh: unknown AUTH $auth" >&2; exit 2 ;;
esac

mkdir -p /run/sshd "$dir/home"
# sshd reads authorized_keys as the test user, who must be able to reach it.
chmod 755 "$dir"
[ -f "$dir/host_ed25519" ] || ssh-keygen -q -t ed25519 -N '' -C '' -f "$dir/host_ed25519"
: > "$dir/authorized_keys"

{
  grep '^root:' /etc/passwd
  grep '^sshd:' /etc/passwd
  echo "$user:x:4242:4242:probe test user:$dir/home:/bin/sh"
} > "$dir/passwd"
hash=$(openssl passwd -6 "$pass")
umask 077
echo "root:*:19000:0:99999:7:::" > "$dir/shadow"
echo "$user:$hash:19000:0:99999:7:::" >> "$dir/shadow"

{
  echo "ListenAddress 127.0.0.1:$port"
  [ -n "$extra" ] && echo "ListenAddress $extra"
  echo "HostKey $dir/host_ed25519"
  # Without PAM a wrong password fails at once; PAM (reading the bound shadow file) is what
  # serves keyboard-interactive.
  echo "UsePAM $pam"
  echo "PasswordAuthentication $password"
  echo "KbdInteractiveAuthentication $kbdint"
  echo "PubkeyAuthentication yes"
  echo "AuthorizedKeysFile $dir/authorized_keys"
  echo "StrictModes no"
  echo "PidFile none"
  echo "LogLevel ERROR"
  echo "MaxStartups 64"
} > "$dir/sshd_config"

exec unshare --mount --propagation private sh -c '
  mount --bind "$1/passwd" /etc/passwd &&
  mount --bind "$1/shadow" /etc/shadow &&
  exec /usr/sbin/sshd -D -e -f "$1/sshd_config"' sshd_peer "$dir"
