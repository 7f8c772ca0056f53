# shellcheck shell=bash
# Shared by scripts/build-windows.sh, scripts/bench-windows.sh and the Windows stage of
# scripts/test.sh: the MinGW-w64 tools, FFTW3 cross-built once per build tree, and Wine.
# Sourced, not run.

windows_triplet=x86_64-w64-mingw32

# install_packages PKG...: installs the Debian packages that are missing (needs root).
install_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "windows: these packages are missing and installing them needs root: ${missing[*]}" >&2
    return 1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 update -qq
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -qq "${missing[@]}"
}

# enable_source_packages: adds deb-src entries for the suites already configured, so
# that `apt-get source` reaches the same archive as the binary packages.
enable_source_packages() {
  if grep -rqs '^deb-src \|^Types:.*deb-src' /etc/apt/sources.list /etc/apt/sources.list.d/; then
    return 0
  fi
  if [ "$(id -u)" -ne 0 ]; then
    echo "windows: fetching FFTW3's source needs a deb-src entry, and adding it needs root" >&2
    return 1
  fi
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    grep -q '^Types:.*\bdeb\b' "$f" || continue
    sed 's/^Types:.*/Types: deb-src/' "$f" > "/etc/apt/sources.list.d/sorane-src-$(basename "$f")"
  done
  if [ -f /etc/apt/sources.list ]; then
    grep '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' > /etc/apt/sources.list.d/sorane-src.list || true
  fi
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 update -qq
}

# build_fftw DIR JOBS: cross-builds FFTW3 (double precision, SSE2 and AVX kernels) as a
# static library installed under DIR/prefix. Does nothing when DIR already holds it.
build_fftw() {
  local dir jobs=$2
  dir=$(mkdir -p "$1" && cd "$1" && pwd)
  local prefix=$dir/prefix
  if [ -f "$prefix/lib/libfftw3.a" ] && [ -f "$prefix/lib/pkgconfig/fftw3.pc" ]; then
    return 0
  fi
  install_packages dpkg-dev
  enable_source_packages
  rm -rf "$dir"
  mkdir -p "$dir/src"
  (cd "$dir/src" && apt-get source --download-only -qq fftw3)
  local orig src
  orig=$(find "$dir/src" -maxdepth 1 -name 'fftw3_*.orig.tar.*' | sort | head -n1)
  tar -xf "$orig" -C "$dir/src"
  src=$(find "$dir/src" -maxdepth 1 -type d -name 'fftw-*' | head -n1)
  # Windows has no aligned malloc that FFTW's configure recognises: it aligns its own.
  (cd "$src" && ./configure -q --host=$windows_triplet --prefix="$prefix" \
      --enable-static --disable-shared --enable-sse2 --enable-avx --with-our-malloc \
      --disable-fortran --disable-doc \
      CC=$windows_triplet-gcc-posix CFLAGS="-O3" >/dev/null)
  # The library alone: its tests, tools and benchmark are not needed here.
  local d
  for d in kernel simd-support dft rdft reodft api; do make -C "$src/$d" -j "$jobs" -s >/dev/null; done
  make -C "$src" -j "$jobs" -s libfftw3.la SUBDIRS= >/dev/null
  make -C "$src" -s install-libLTLIBRARIES install-pkgconfigDATA SUBDIRS= >/dev/null
  make -C "$src/api" -s install-includeHEADERS >/dev/null
  rm -rf "$dir/src"
}

# wine_program: the wine64 loader, which Debian installs outside PATH.
wine_program() { dpkg -L wine64 | grep '/wine64$' | head -n1; }

# start_wine DIR: a headless Wine prefix of the run's own in DIR/prefix, its home in
# DIR/home with ALSA's null device as the default (the wave output opens without a sound
# card), and one persistent wineserver for every program run, stopped when the script
# exits. Sets $wine and the environment the programs run in.
start_wine() {
  local dir
  dir=$(mkdir -p "$1" && cd "$1" && pwd)
  wine=$(wine_program)
  wineserver=$(dirname "$wine")/wineserver
  mkdir -p "$dir/home" "$dir/prefix"
  echo 'pcm.!default { type null }' > "$dir/home/.asoundrc"
  export HOME=$dir/home WINEPREFIX=$dir/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  # Persistent before anything starts a server that would leave on its own; the
  # prefix's services then belong to wineboot, whose output goes nowhere, and not to
  # the first test, whose output ctest would wait on for as long as they run.
  "$wineserver" -p
  trap '"$wineserver" -k 2>/dev/null || true' EXIT
  "$wine" wineboot -i >/dev/null 2>&1
}

# The notices of what is linked into the Windows products, as Debian ships them: FFTW,
# the MinGW-w64 runtime with winpthreads, and GCC's runtime (libgcc, libstdc++).
windows_notice_files=(
  /usr/share/doc/libfftw3-dev/copyright
  /usr/share/doc/mingw-w64-common/copyright
  /usr/share/doc/gcc-mingw-w64-base/copyright
)

# crlf FILE...: gives text files Windows' line ends (Notepad of Windows 10 before 1809
# shows LF-only text as one line); a file that has them already is left as it is.
crlf() {
  local f
  for f in "$@"; do sed -i 's/\r$//; s/$/\r/' "$f"; done
}

# package_windows BUILD OUT-DIR: the release zip of the products built in BUILD, as
# OUT-DIR/sorane-<version>-windows-x64.zip, its programs stripped. Prints its path. The zip is reproducible: entries sorted, every
# time and mode fixed, so the same products give the same bytes.
package_windows() {
  local build=$1 out=$2 version name stage f
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
  [ -n "$version" ] || { echo "windows: no project version in $build/CMakeCache.txt" >&2; return 1; }
  name=sorane-$version-windows-x64
  stage=$out/$name
  for f in "${windows_notice_files[@]}"; do
    [ -f "$f" ] || { echo "windows: the notice $f is missing (its package is not installed)" >&2; return 1; }
  done
  rm -rf "$stage" "$out/$name.zip" && mkdir -p "$stage/include" "$stage/Sorane.vst3/Contents/x86_64-win" || return 1
  cp "$build/bin/sorane.exe" "$build/bin/sorlib.dll" "$build/sorlib.lib" "$build/sorlib.def" "$stage/" &&
    cp include/sorlib.h "$stage/include/" &&
    cp "$build/Sorane.vst3/Contents/x86_64-win/Sorane.vst3" "$stage/Sorane.vst3/Contents/x86_64-win/" &&
    # strip writes its own time into a PE header unless told which to write.
    SOURCE_DATE_EPOCH=0 $windows_triplet-strip --strip-all "$stage/sorane.exe" "$stage/sorlib.dll" \
      "$stage/Sorane.vst3/Contents/x86_64-win/Sorane.vst3" || return 1
  sed "s/@PROJECT_VERSION@/$version/g" cmake/windows/README-Windows.txt > "$stage/README-Windows.txt" &&
    cp LICENSE "$stage/LICENSE.txt" || return 1
  {
    echo "Sorane's programs and library have these works linked in, under the terms below."
    echo "Each section is the notice as Debian ships it with the package the work was built from."
    for f in "${windows_notice_files[@]}"; do
      printf '\n\n==== %s ====\n\n' "$(basename "$(dirname "$f")")"
      cat "$f"
    done
  } > "$stage/THIRD-PARTY-NOTICES.txt" || return 1
  crlf "$stage/README-Windows.txt" "$stage/LICENSE.txt" "$stage/THIRD-PARTY-NOTICES.txt" || return 1
  python3 - "$out" "$name" <<'PY' || return 1
import os, sys, zipfile
out, name = sys.argv[1], sys.argv[2]
paths = []
for top, dirs, files in os.walk(os.path.join(out, name)):
    rel = os.path.relpath(top, out).replace(os.sep, "/")
    paths.append(rel + "/")
    paths += [rel + "/" + f for f in files]
with zipfile.ZipFile(os.path.join(out, name + ".zip"), "w") as z:
    for p in sorted(paths):
        info = zipfile.ZipInfo(p, date_time=(1980, 1, 1, 0, 0, 0))
        info.create_system = 0  # MS-DOS attributes: no Unix owner or mode from this machine
        if p.endswith("/"):
            info.external_attr = 0x10
            z.writestr(info, b"")
        else:
            info.compress_type = zipfile.ZIP_DEFLATED
            with open(os.path.join(out, p), "rb") as f:
                z.writestr(info, f.read(), compresslevel=9)
PY
  rm -rf "$stage"
  echo "$out/$name.zip"
}
