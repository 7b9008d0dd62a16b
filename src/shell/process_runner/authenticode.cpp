/*
 * Finds out whether a file carries a valid Authenticode signature and whether Microsoft signed it.
 * The path goes to a PowerShell script as $Target, the script's JSON answer is read into a
 * SignatureInfo, and the signer's subject is split into attributes to look for the organisation. A
 * failed check gives nothing, which callers must keep apart from an unsigned file.
 */
#include "shell/process_runner/authenticode.h"

#include <string>
#include <utility>
#include <vector>

#include "velk/base/strings.h"

namespace velk {

// With the preference set to Stop, errors that would only be printed reach the catch block and
// come back as ok = false. The cast of Status to a string matters because ConvertTo-Json would
// write the enumeration as a number.
const std::string_view kAuthenticodeScript =
    "\n"
    "$ErrorActionPreference = 'Stop'\n"
    "try {\n"
    "  $s = Get-AuthenticodeSignature -FilePath $Target\n"
    "  [pscustomobject]@{\n"
    "    ok = $true\n"
    "    Status = [string]$s.Status\n"
    "    Publisher = if ($s.SignerCertificate) { [string]$s.SignerCertificate.Subject } else { $null }\n"
    "  }\n"
    "} catch {\n"
    "  [pscustomobject]@{ ok = $false; __error = $_.Exception.Message }\n"
    "}\n";

namespace {

// Splits a distinguished name into (attribute, value) pairs. Separators are
// "," and "+" (and ";") outside double quotes; a quoted value keeps its
// separators and writes a double quote as two. Nothing on malformed quoting.
std::optional<std::vector<std::pair<std::string, std::string>>> parse_dn(std::string_view dn) {
  // Splitting by attribute keeps quoted text from posing as another attribute: CN="x, O=Microsoft
  // Corporation" gives the single pair CN, not an O.
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t i = 0;
  while (i < dn.size()) {
    const std::size_t eq = dn.find('=', i);
    if (eq == std::string_view::npos) return std::nullopt;
    std::string key(trim_ascii(dn.substr(i, eq - i), " \t"));
    i = eq + 1;
    while (i < dn.size() && dn[i] == ' ') ++i;
    std::string value;
    if (i < dn.size() && dn[i] == '"') {
      ++i;
      bool closed = false;
      while (i < dn.size()) {
        if (dn[i] == '"') {
          // A doubled quote is one literal quote, so "a""b" yields a"b; a single one ends the
          // value.
          if (i + 1 < dn.size() && dn[i + 1] == '"') {
            value.push_back('"');
            i += 2;
            continue;
          }
          ++i;
          closed = true;
          break;
        }
        value.push_back(dn[i++]);
      }
      if (!closed) return std::nullopt;
      while (i < dn.size() && dn[i] == ' ') ++i;
      if (i < dn.size() && dn[i] != ',' && dn[i] != '+' && dn[i] != ';') return std::nullopt;
    } else {
      const std::size_t end = dn.find_first_of(",+;", i);
      const std::size_t stop = end == std::string_view::npos ? dn.size() : end;
      if (dn.substr(i, stop - i).find('"') != std::string_view::npos) return std::nullopt;
      value = std::string(trim_ascii(dn.substr(i, stop - i), " \t"));
      i = stop;
    }
    if (i < dn.size()) ++i;  // the separator
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

}  // namespace

bool subject_names_microsoft(std::string_view subject) {
  const auto parts = parse_dn(subject);
  if (!parts) return false;
  for (const auto& [key, value] : *parts) {
    if (to_lower_ascii(key) == "o" && to_lower_ascii(value) == "microsoft corporation") return true;
  }
  return false;
}

std::optional<SignatureInfo> signature_info_from_json(const JsonValue& value) {
  if (!value.is_object()) return std::nullopt;
  const JsonValue* ok = value.find("ok");
  // Both the script's catch block and the runner's envelope for an empty pipeline answer with ok =
  // false, and both end here.
  if (!ok || !ok->is_bool() || !ok->as_bool()) return std::nullopt;
  SignatureInfo info;
  // The publisher is filled in whatever the status is, so it proves nothing unless is_signed is
  // true as well.
  if (const JsonValue* p = value.find("Publisher"); p && p->is_string()) info.publisher = p->as_string();
  std::string status;
  if (const JsonValue* s = value.find("Status"); s && s->is_string()) status = s->as_string();
  info.is_signed = to_lower_ascii(status) == "valid";
  info.microsoft_signed = info.is_signed && info.publisher && subject_names_microsoft(*info.publisher);
  return info;
}

std::optional<SignatureInfo> authenticode_signature(std::string_view path, std::uint64_t timeout_secs) {
  // The runner's error text is dropped here; the caller learns only that there is no answer.
  auto value = powershell_run(kAuthenticodeScript, {ScriptArg{"Target", std::string(path)}}, timeout_secs);
  if (!value) return std::nullopt;
  return signature_info_from_json(*value);
}

}  // namespace velk

// The scripts this file sends to PowerShell.
velk::ScriptTable velk::authenticode_scripts() {
  return {
      product_script("shell.authenticode", kAuthenticodeScript, "threat_deep_scan, security_persistence_audit", {{"Target", "C:\\Windows\\explorer.exe"}}),
  };
}
