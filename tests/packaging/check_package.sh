#!/usr/bin/env bash
# Checks the Debian package that `make package` built:
#   check_package.sh BUILD_DIR     (the newest quillet_*.deb in it)
# It must hold every installed piece, run from an unpacked root with its own
# page files (not the source tree's), and pass lintian, desktop-file-validate
# and appstreamcli validate.
set -u
deb=$(ls -t "$1"/quillet_*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || { echo "no quillet_*.deb in $1"; exit 1; }
root=$(mktemp -d)
home=$(mktemp -d)
trap 'rm -rf "$root" "$home"' EXIT
fail() {
  echo "FAIL: $*"
  exit 1
}
echo "checking $deb"
dpkg-deb -x "$deb" "$root" || fail "dpkg-deb -x"

id=io.github.quillet.Quillet
for path in usr/bin/quillet usr/bin/quillet-cli \
  usr/share/quillet/assets/shell.js usr/share/quillet/assets/search.html \
  usr/share/applications/$id.desktop usr/share/metainfo/$id.metainfo.xml \
  usr/share/icons/hicolor/scalable/apps/$id.svg \
  usr/share/man/man1/quillet.1.gz usr/share/man/man1/quillet-cli.1.gz \
  usr/share/bash-completion/completions/quillet-cli \
  usr/share/doc/quillet/copyright usr/share/doc/quillet/changelog.gz; do
  [ -s "$root/$path" ] || fail "missing /$path"
done
[ -d "$root/usr/libexec/quillet" ] || fail "missing /usr/libexec/quillet/"
for size in 48 128 256; do
  png=$root/usr/share/icons/hicolor/${size}x${size}/apps/$id.png
  [ -s "$png" ] || fail "missing the $size px icon"
  # Width and height are the big-endian words at offsets 16 and 20 of a PNG.
  dims=$(od -An -tu1 -j16 -N8 "$png" | awk '{print $3*256+$4 "x" $7*256+$8}')
  [ "$dims" = "${size}x${size}" ] || fail "the $size px icon is $dims"
done
# Every file-manager action script of the source tree, runnable when it has
# a "#!" line; the developers' install-deps.sh stays out.
for source in "$(dirname "$0")"/../../scripts/*.sh; do
  name=$(basename "$source")
  script=$root/usr/share/quillet/scripts/$name
  if [ "$name" = install-deps.sh ]; then
    [ ! -e "$script" ] || fail "install-deps.sh is for developers only"
    continue
  fi
  cmp -s "$source" "$script" || fail "missing or different: /usr/share/quillet/scripts/$name"
  if [ "$(head -c 2 "$source")" = "#!" ]; then
    [ -x "$script" ] || fail "$name is not executable"
  fi
done
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libgtk-3-0 libwebkit2gtk-4.1-0 libvips42 libsqlite3-0; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
echo "ok: contents and dependencies"

export HOME=$home
version=$("$root/usr/bin/quillet-cli" --version) || fail "quillet-cli --version"
[ "$version" = "quillet $(dpkg-deb -f "$deb" Version)" ] || fail "quillet-cli --version says $version"
echo "ok: $version"

# The packaged installers find the packaged quillet-cli beside them and put
# the actions where each file manager looks.
for installer in install_rename_quick_action.sh install_watch_quick_action.sh; do
  env -u QUILLET_CLI bash "$root/usr/share/quillet/scripts/$installer" || fail "$installer"
done
grep -qxF "cli=$(cd "$root/usr/bin" && pwd -P)/quillet-cli" \
  "$home/.local/share/nautilus/scripts/Rename in Quillet" ||
  fail "the installed action does not run the packaged quillet-cli"
for file in "nautilus/scripts/Watch in Quillet" nemo/actions/quillet-rename.nemo_action \
  nemo/actions/quillet-watch.nemo_action kio/servicemenus/quillet-rename.desktop \
  kio/servicemenus/quillet-watch.desktop; do
  [ -s "$home/.local/share/$file" ] || fail "the installers left out ~/.local/share/$file"
done
echo "ok: file-manager actions from the package"

# The window must load the package's own page files: a broken copy of one of
# them in the unpacked root must show in the self-test, and the intact one pass.
here=$(dirname "$0")
assets=$root/usr/share/quillet/assets
cp "$assets/settings.js" "$home/settings.js"
{ printf 'throw new Error("deliberately broken settings page");\n'; cat "$home/settings.js"; } >"$assets/settings.js"
out=$(bash "$here/../platform/run_selftest.sh" "$root/usr/bin/quillet" pass 2>&1)
grep -q "deliberately broken settings page" <<<"$out" ||
  fail "the unpacked quillet did not load its own page files: $out"
cp "$home/settings.js" "$assets/settings.js"
bash "$here/../platform/run_selftest.sh" "$root/usr/bin/quillet" pass >"$home/selftest.log" 2>&1 ||
  fail "quillet --selftest from the package: $(cat "$home/selftest.log")"
echo "ok: quillet --selftest from the unpacked package"

# The installed completion offers the commands and each option's values.
complete_words() {
  bash -c 'source /usr/share/bash-completion/bash_completion
    source "$0"
    COMP_WORDS=("${@}"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMPREPLY=()
    COMP_LINE="${COMP_WORDS[*]}"; COMP_POINT=${#COMP_LINE}
    _quillet_cli; echo "${COMPREPLY[*]}"' "$root/usr/share/bash-completion/completions/quillet-cli" "$@"
}
[ "$(complete_words quillet-cli re)" = rename ] || fail "completion of a command: $(complete_words quillet-cli re)"
[ "$(complete_words quillet-cli rename /tmp --date '')" = "none prefix suffix" ] ||
  fail "completion of --date: $(complete_words quillet-cli rename /tmp --date '')"
echo "ok: bash completion"

desktop-file-validate "$root/usr/share/applications/$id.desktop" || fail "desktop-file-validate"
appstreamcli validate --no-net "$root/usr/share/metainfo/$id.metainfo.xml" >"$home/as.log" 2>&1 ||
  fail "appstreamcli validate: $(cat "$home/as.log")"
echo "ok: desktop entry and metainfo"

# Warnings kept on purpose are listed in packaging/lintian-kept.txt.
lintian --allow-root --fail-on error --tag-display-limit 0 --display-info "$deb" >"$home/lintian.log" 2>&1
status=$?
cat "$home/lintian.log"
[ $status -eq 0 ] || fail "lintian reports errors"
kept=$(dirname "$0")/../../packaging/lintian-kept.txt
unexpected=$(grep -E '^W: ' "$home/lintian.log" | awk '{print $3}' | sort -u | grep -vxF -f <(grep -v '^#' "$kept") || true)
[ -z "$unexpected" ] || fail "lintian warnings not in packaging/lintian-kept.txt: $unexpected"
echo "ok: lintian"
echo "package ok"
