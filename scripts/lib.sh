# Shared by the scripts: installs Debian packages that are missing.
# Usage: ensure_packages pkg...
ensure_packages() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# What every build needs.
BUILD_PACKAGES=(g++ cmake make libgtest-dev googletest)
# The window module and its tone.
WINDOW_PACKAGES=(libwxgtk3.2-dev libgtk-3-dev libxcb1-dev libpulse-dev)

jobs_for_build() { nproc 2>/dev/null || echo 2; }
