# Shared by the scripts in this folder: package installation and the build.
# shellcheck shell=bash

OMBRISCA_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
OMBRISCA_BUILD_DIR="${OMBRISCA_BUILD_DIR:-$OMBRISCA_ROOT/build/release}"

# What the build needs. GCC 12 miscompiles the coroutines the program is made
# of, so the build uses clang.
OMBRISCA_BUILD_PACKAGES=(
  cmake ninja-build clang pkg-config
  qt6-base-dev qt6-base-dev-tools qt6-httpserver-dev libgl-dev
  qt6-webengine-dev qt6-webchannel-dev
  qcoro-qt6-dev nlohmann-json3-dev libsqlite3-dev libssl-dev libexiv2-dev
  libvips-dev libqrencode-dev libzip-dev libdeflate-dev
)
# What the window needs at run time (X11/Wayland platform plugins, SVG icons).
# The idle check asks the desktop over D-Bus, else the X11 screen saver
# extension (loaded at run time).
# The map is a page in QtWebEngine, which draws through OpenGL (Mesa's
# software drivers where there is no GPU). The mirror folders are copied by
# rsync.
OMBRISCA_RUN_PACKAGES=(qt6-qpa-plugins qt6-wayland libqt6svg6 libxss1 libx11-6 ffmpeg fonts-noto-color-emoji rsync
  libqt6webenginecore6-bin libgl1-mesa-dri libzip4 libdeflate0)
# What the tests need besides the build.
# Test fixtures are made at test time by real tools: exiftool writes EXIF and
# GPS, ImageMagick and heif-enc make pictures, ffmpeg makes videos; a small
# Python server stands in for the map's tile service; 7-Zip checks that the
# catalogue's archives open elsewhere and makes archives for it to import. The backup smoke mounts
# disk images (ext4, FAT32), FAT32 through FUSE's fusefat where the kernel
# has no vfat of its own.
OMBRISCA_TEST_PACKAGES=(
  libgtest-dev libgmock-dev xvfb xauth dbus-daemon
  libimage-exiftool-perl imagemagick libheif-examples ffmpeg poppler-utils zbar-tools
  python3 e2fsprogs dosfstools mount sqlite3 fusefat p7zip-full
)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif command -v sudo >/dev/null 2>&1; then
    sudo "$@"
  else
    echo "ombrisca: installing packages needs root (or sudo): $*" >&2
    return 1
  fi
}

# Installs the Debian packages that are missing; does nothing when all are
# there, so it is cheap to run every time.
install_packages() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$pkg")
    fi
  done
  if [ "${#missing[@]}" -eq 0 ]; then
    return 0
  fi
  echo "ombrisca: installing ${missing[*]}"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

# The map library (Leaflet) comes from npm at the version package-lock.json
# pins; the build copies it into the program. Node and npm are installed from
# Debian only when npm is missing (a Node.js installed otherwise is kept).
install_map_library() {
  if ! command -v npm >/dev/null 2>&1; then
    install_packages nodejs npm
  fi
  local leaflet="$OMBRISCA_ROOT/node_modules/leaflet"
  if [ ! -d "$leaflet" ] || [ "$OMBRISCA_ROOT/package-lock.json" -nt "$leaflet" ]; then
    echo "ombrisca: installing the map library (npm ci)"
    (cd "$OMBRISCA_ROOT" && npm ci --silent --no-audit --no-fund)
  fi
}

# Configures (once) and builds. Extra arguments go to the configure step.
build_ombrisca() {
  local build_type="${OMBRISCA_BUILD_TYPE:-RelWithDebInfo}"
  install_map_library
  cmake -S "$OMBRISCA_ROOT" -B "$OMBRISCA_BUILD_DIR" -G Ninja \
    -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE="$build_type" "$@"
  cmake --build "$OMBRISCA_BUILD_DIR" --parallel "$(nproc)"
}
