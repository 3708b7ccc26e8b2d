# Sourced by the build scripts: installs the Debian packages named in the
# arguments when they are missing (apt-get update only when one is not found).
kov_need_packages() {
  local missing=()
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  if ! $sudo apt-get install -y --no-install-recommends "${missing[@]}"; then
    $sudo apt-get update
    $sudo apt-get install -y --no-install-recommends "${missing[@]}"
  fi
}

KOV_BUILD_PACKAGES=(ca-certificates cmake ninja-build g++ make pkg-config
  libssl-dev zlib1g-dev libgtest-dev libgmock-dev libbenchmark-dev libtomlplusplus-dev libsocksd0-dev)
KOV_TEST_PACKAGES=(clang libclang-rt-14-dev passwd openssl tzdata crashmail binkd dante-server exim4-daemon-light sharutils uudeview mpack zip unzip arj arc p7zip-full unar lhasa dovecot-pop3d python3 curl swaks)
KOV_TEST_PACKAGES+=(vsftpd python3-pyftpdlib lftp libhiredis0.14 libmemcached11 libmemcachedutil2)  # FTP tests: vsftpd, pyftpdlib, lftp; the libraries of proftpd, which the tests unpack (it conflicts with vsftpd)
KOV_BUILD_PACKAGES+=(libncurses-dev)  # the console's terminal capabilities (termcap through libtinfo)
KOV_TEST_PACKAGES+=(tmux)  # the console's system tests drive kovaline in a tmux pane
KOV_TEST_PACKAGES+=(msmtp dnsmasq-base bind9-dnsutils)  # the mail server tests: msmtp as a client, dnsmasq and dig for MX answers
KOV_TEST_PACKAGES+=(suck)  # news import bench anchor
# The news gateway's tests run a private INN (tests/support/inn.h). inn2 is
# installed on its own: its configuration step refuses a host whose name
# has no domain, and that must not fail the other packages. Then the step
# is run again with a copy of inn.conf that names a domain; when INN still
# cannot be set up, its tests skip.
kov_need_inn() {
  dpkg-query -W -f='${Status}' inn2 2>/dev/null | grep -q "install ok installed" && return 0
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get install -y --no-install-recommends inn2 || true
  dpkg-query -W -f='${Status}' inn2 2>/dev/null | grep -q "install ok installed" && return 0
  [ -f /etc/news/inn.conf ] || return 0
  local conf
  conf=$(mktemp /tmp/inn.conf.XXXXXX)
  cp /etc/news/inn.conf "$conf"
  echo "domain: localdomain" >>"$conf"
  $sudo env INNCONF="$conf" dpkg --configure inn2 || echo "inn2 could not be set up: the news tests skip" >&2
  rm -f "$conf"
  return 0
}
