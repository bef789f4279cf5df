// The one-command installers for macOS and Windows. Both fetch their package from the public site
// into a fresh private temporary folder and install it only when its SHA-256 equals the checksum
// the site publishes beside it, so a truncated, corrupted or swapped download never runs.
#include "hubgate/pages_media.hpp"

namespace somnara {

namespace {

std::string with_site_root(std::string text) {
  static const std::string kMarker = "@SITE@";
  for (size_t at = text.find(kMarker); at != std::string::npos; at = text.find(kMarker, at))
    text.replace(at, kMarker.size(), kPublicSiteRoot);
  return text;
}

}  // namespace

const std::string& mac_installer_script() {
  static const std::string script = with_site_root(R"SH(#!/bin/bash
set -e
echo "=========================================================="
echo "🍼 CÀI ĐẶT TỰ ĐỘNG SOMNARA AI CHO MACOS (1-CLICK NATIVE)"
echo "=========================================================="
TARGET_DIR="/Applications"
DEST_APP="$TARGET_DIR/Somnara AI.app"
WORK_DIR="$(mktemp -d "${TMPDIR:-/tmp}/somnara_install.XXXXXX")"
trap 'rm -rf "$WORK_DIR"' EXIT
TEMP_ZIP="$WORK_DIR/Somnara_Mac.zip"
echo "⬇️ Đang tải Somnara AI từ @SITE@..."
curl -fsSL -o "$TEMP_ZIP" "@SITE@/download/Somnara_Mac.zip"
EXPECTED_SHA256="$(curl -fsSL "@SITE@/download/Somnara_Mac.zip.sha256" | awk 'NR==1 {print tolower($1)}')"
ACTUAL_SHA256="$(shasum -a 256 "$TEMP_ZIP" | awk '{print tolower($1)}')"
if [ "${#EXPECTED_SHA256}" -ne 64 ] || [ "$EXPECTED_SHA256" != "$ACTUAL_SHA256" ]; then
  echo "❌ Gói tải về không khớp mã kiểm tra SHA-256 nên chưa được cài đặt. Vui lòng thử lại sau giây lát!" >&2
  exit 1
fi
echo "📦 Đang cài đặt vào Thư mục Ứng dụng (/Applications)..."
if [ -d "$DEST_APP" ]; then
  rm -rf "$DEST_APP"
fi
unzip -q -o "$TEMP_ZIP" -d "$TARGET_DIR"
rm -f "$TEMP_ZIP"
echo "🛡️ Đang gỡ bỏ cờ cách ly macOS Gatekeeper..."
xattr -cr "$DEST_APP" 2>/dev/null || true
xattr -dr com.apple.quarantine "$DEST_APP" 2>/dev/null || true
chmod -R 755 "$DEST_APP" 2>/dev/null || true
echo "🎉 Cài đặt hoàn tất! Đang khởi chạy Somnara AI..."
open "$DEST_APP"
)SH");
  return script;
}

const std::string& windows_installer_script() {
  static const std::string script = with_site_root(R"PS(Write-Host "==========================================================" -ForegroundColor Green
Write-Host "🍼 CÀI ĐẶT TỰ ĐỘNG SOMNARA AI CHO WINDOWS (1-CLICK)" -ForegroundColor Green
Write-Host "==========================================================" -ForegroundColor Green
$destDir = "$env:LOCALAPPDATA\Somnara_Windows"
$workDir = Join-Path ([System.IO.Path]::GetTempPath()) ("somnara_install_" + [System.IO.Path]::GetRandomFileName())
New-Item -ItemType Directory -Path $workDir -ErrorAction Stop | Out-Null
$zipPath = Join-Path $workDir "Somnara_Windows.zip"
$sumPath = Join-Path $workDir "Somnara_Windows.zip.sha256"
try {
    Write-Host "⬇️ Đang tải Somnara AI từ máy chủ @SITE@..." -ForegroundColor Cyan
    Invoke-WebRequest -UseBasicParsing -Uri "@SITE@/download/Somnara_Windows.zip" -OutFile $zipPath -ErrorAction Stop
    Invoke-WebRequest -UseBasicParsing -Uri "@SITE@/download/Somnara_Windows.zip.sha256" -OutFile $sumPath -ErrorAction Stop
    $expected = "$(Get-Content -Raw -Path $sumPath -ErrorAction Stop)".Trim().Split()[0].ToLower()
    $actual = (Get-FileHash -Algorithm SHA256 -Path $zipPath -ErrorAction Stop).Hash.ToLower()
    if ($expected.Length -ne 64 -or $expected -ne $actual) {
        throw "❌ Gói tải về không khớp mã kiểm tra SHA-256 nên chưa được cài đặt. Vui lòng thử lại sau giây lát!"
    }
    Write-Host "📦 Đang giải nén cài đặt..." -ForegroundColor Cyan
    if (Test-Path $destDir) { Remove-Item -Recurse -Force $destDir -ErrorAction Stop }
    Expand-Archive -Path $zipPath -DestinationPath $env:LOCALAPPDATA -Force -ErrorAction Stop
    Remove-Item -Force $zipPath
} finally {
    Remove-Item -Recurse -Force $workDir -ErrorAction SilentlyContinue
}
Write-Host "🛡️ Gỡ bỏ cờ bảo mật SmartScreen..." -ForegroundColor Cyan
Get-ChildItem -Path "$destDir" -Recurse | Unblock-File -ErrorAction SilentlyContinue
Write-Host "📌 Đang tạo lối tắt Desktop..." -ForegroundColor Cyan
$shell = New-Object -ComObject WScript.Shell
$shortcut = $shell.CreateShortcut("$env:USERPROFILE\Desktop\Somnara AI.lnk")
$shortcut.TargetPath = "$destDir\Somnara AI.bat"
$shortcut.WorkingDirectory = "$destDir"
$shortcut.Save()
Write-Host "🎉 Cài đặt thành công! Đang khởi động Somnara AI..." -ForegroundColor Green
Start-Process "$destDir\Somnara AI.bat"
)PS");
  return script;
}

}  // namespace somnara
