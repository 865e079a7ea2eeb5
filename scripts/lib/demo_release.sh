# Shell helpers (sourced) that make a signed demo release of "Talvermin IDE" and its update
# server folder. Used by the demo and the end-to-end benchmark.
#
#   make_codesign_pki DIR               -> DIR/root.pem (anchor), DIR/vendor.pem + vendor.key (OU DEMOTEAM01)
#   make_demo_app DIR APP_BINARY VERSION CODESIGN PKI [EXTRA_MiB]  -> DIR/Talvermin IDE.app, sealed and signed
#   publish_release APP_DIR CHANNEL_DIR VERSION  -> zips for x64 and arm64 and latest-mac.yml
#   serve_signed_release WORK BUILD_BIN VERSION EXTRA_MiB -> all of it, served by nginx (below)
#   serve_app_release WORK BUILD_BIN VERSION FILES MiB GENERATOR -> the same, application-shaped
#   make_signed_installer WORK BUILD_BIN -> WORK/Talvermin IDE Installer.app, signed by the vendor

make_codesign_pki() {
  local dir=$1
  mkdir -p "$dir"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 \
    -subj "/CN=Talvermin Demo Code Signing Root" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" -keyout "$dir/root.key" -out "$dir/root.pem" 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes \
    -subj "/CN=Developer ID Application: Talvermin Demo/OU=DEMOTEAM01/O=Talvermin Demo" \
    -keyout "$dir/vendor.key" -out "$dir/vendor.csr" 2>/dev/null
  printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' \
    > "$dir/vendor.ext"
  openssl x509 -req -in "$dir/vendor.csr" -CA "$dir/root.pem" -CAkey "$dir/root.key" -CAcreateserial \
    -days 30 -extfile "$dir/vendor.ext" -out "$dir/vendor.pem" 2>/dev/null
}

make_demo_app() {
  local dir=$1 binary=$2 version=$3 codesign=$4 pki=$5 extra=${6:-0}
  local app="$dir/Talvermin IDE.app"
  rm -rf "$app"
  mkdir -p "$app/Contents/MacOS" "$app/Contents/Resources"
  cat > "$app/Contents/Info.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>CFBundleIdentifier</key>
	<string>com.talvermin.ide</string>
	<key>CFBundleName</key>
	<string>Talvermin IDE</string>
	<key>CFBundleExecutable</key>
	<string>talvermin-ide</string>
	<key>CFBundleShortVersionString</key>
	<string>$version</string>
</dict>
</plist>
PLIST
  cp "$binary" "$app/Contents/MacOS/talvermin-ide"
  chmod 755 "$app/Contents/MacOS/talvermin-ide"
  echo "Talvermin IDE $version (demo build)" > "$app/Contents/Resources/README.txt"
  if [ "$extra" -gt 0 ]; then
    head -c $((extra << 20)) /dev/urandom > "$app/Contents/Resources/payload.bin"
  fi
  "$codesign" --sign "$pki/vendor.pem" --key "$pki/vendor.key" "$app"
}

publish_release() {
  local appdir=$1 channel_dir=$2 version=$3
  mkdir -p "$channel_dir"
  local arch zip sha size files="" first="Talvermin-IDE-$version-mac-x64.zip"
  for arch in x64 arm64; do
    zip="Talvermin-IDE-$version-mac-$arch.zip"
    rm -f "$channel_dir/$zip"
    if [ "$arch" = x64 ]; then
      (cd "$appdir" && bsdtar --format zip -cf "$channel_dir/$zip" "Talvermin IDE.app")
      sha=$(openssl dgst -sha512 -binary "$channel_dir/$zip" | base64 -w0)
    else
      ln "$channel_dir/$first" "$channel_dir/$zip" # the same bytes for both: zip and hash once
    fi
    size=$(stat -c %s "$channel_dir/$zip")
    files+="  - url: $zip"$'\n'"    sha512: $sha"$'\n'"    size: $size"$'\n'
  done
  {
    echo "version: $version"
    echo "files:"
    printf '%s' "$files"
    echo "path: Talvermin-IDE-$version-mac-x64.zip"
    echo "sha512: $sha"
    echo "releaseDate: '$(date -u +%Y-%m-%dT%H:%M:%S.000Z)'"
  } > "$channel_dir/latest-mac.yml"
}

# A signed release of VERSION (about EXTRA_MiB larger than the bare app) served by nginx over
# HTTPS on 127.0.0.1 from WORK/www/updates/stable: TLS root and server, code-signing PKI,
# app, zips and manifest. Sets NGINX_PORT; WORK/tls/root.pem is the certificate to trust.
#   serve_signed_release WORK BUILD_BIN VERSION EXTRA_MiB
serve_signed_release() {
  local work=$1 bin=$2 version=$3 extra=$4
  make_release_keys "$work"
  make_demo_app "$work/app" "$bin/demo-app" "$version" "$bin/codesign" "$work/codesign" "$extra"
  publish_and_serve "$work" "$version"
}

# The same with a bundle shaped like a real IDE (FILES files of MiB together, frameworks sealed
# on their own; bench/app_generator.cpp), made by GENERATOR.
#   serve_app_release WORK BUILD_BIN VERSION FILES MiB GENERATOR
serve_app_release() {
  local work=$1 bin=$2 version=$3 files=$4 mib=$5 generator=$6 framework
  local pki="$work/codesign"
  make_release_keys "$work"
  make_demo_app "$work/app" "$bin/demo-app" "$version" "$bin/codesign" "$pki" 0
  "$generator" "$work/app/Talvermin IDE.app" "$files" "$mib" > "$work/frameworks.txt" # all written before sealing
  while IFS= read -r framework; do
    "$bin/codesign" --sign "$pki/vendor.pem" --key "$pki/vendor.key" "$framework"
  done < "$work/frameworks.txt"
  "$bin/codesign" --sign "$pki/vendor.pem" --key "$pki/vendor.key" "$work/app/Talvermin IDE.app"
  publish_and_serve "$work" "$version"
}

make_release_keys() {
  local work=$1
  mkdir -p "$work/tls" "$work/www/updates/stable"
  make_tls_root "$work/tls"
  make_tls_server "$work/tls"
  make_codesign_pki "$work/codesign"
}

publish_and_serve() {
  local work=$1 version=$2
  publish_release "$work/app" "$work/www/updates/stable" "$version"
  rm -rf "$work/app"
  start_nginx "$work" "$work/www"
}

# The installer bundle, signed by the vendor and trusting the vendor's root (WORK/codesign).
make_signed_installer() {
  local work=$1 bin=$2
  local bundle="$work/Talvermin IDE Installer.app/Contents"
  mkdir -p "$bundle/MacOS" "$bundle/Helpers"
  cp "$bin/talvermin-installer" "$bundle/MacOS/"
  cp "$bin/ditto" "$bin/codesign" "$bin/spctl" "$bin/xattr" "$bundle/Helpers/"
  cp "$work/codesign/root.pem" "$bundle/Helpers/trust-anchors.pem"
  printf '<?xml version="1.0"?><plist version="1.0"><dict><key>CFBundleIdentifier</key><string>com.talvermin.installer</string><key>CFBundleExecutable</key><string>talvermin-installer</string></dict></plist>' > "$bundle/Info.plist"
  "$bin/codesign" --sign "$work/codesign/vendor.pem" --key "$work/codesign/vendor.key" "$work/Talvermin IDE Installer.app"
}
