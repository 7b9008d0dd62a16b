// The scripts of the network tools, as Windows PowerShell runs them. Hosts,
// aliases and server lists arrive as the named arguments $Target, $Alias and
// $Servers, never inside the script text.
#include "diagnostics/network/network.h"

namespace velk::diagnostics {

const std::string_view kIpConfigurationScript = R"ps($ErrorActionPreference = 'Stop'
try {
  $all = @(Get-NetIPConfiguration)
  $cfg = $all | Where-Object { $null -ne $_.IPv4DefaultGateway -and $_.NetAdapter.Status -eq 'Up' } | Select-Object -First 1
  if ($null -eq $cfg) { $cfg = $all | Select-Object -First 1 }
  $gateway = $null
  $servers = @()
  $alias = ''
  if ($null -ne $cfg) {
    if ($null -ne $cfg.IPv4DefaultGateway) { $gateway = [string](@($cfg.IPv4DefaultGateway)[0].NextHop) }
    foreach ($d in @($cfg.DNSServer)) { foreach ($a in @($d.ServerAddresses)) { $servers += [string]$a } }
    if ($null -ne $cfg.InterfaceAlias) { $alias = [string]$cfg.InterfaceAlias }
  }
  [pscustomobject]@{ ok = $true; Gateway = $gateway; InterfaceAlias = $alias; DnsServers = @($servers) }
} catch {
  [pscustomobject]@{ ok = $false; __error = [string]$_.Exception.Message }
})ps";

// Two echo requests of at most 3 seconds each, through .NET's Ping: Windows
// PowerShell's Test-Connection has no time-out of its own and names the reply
// time ResponseTime, not Latency.
const std::string_view kReachabilityScript = R"ps($ErrorActionPreference = 'Stop'
try {
  $ping = New-Object -TypeName System.Net.NetworkInformation.Ping
  $times = @()
  try {
    foreach ($i in 1..2) {
      $reply = $ping.Send($Target, 3000)
      if ($null -ne $reply -and [string]$reply.Status -eq 'Success') { $times += [double]$reply.RoundtripTime }
    }
  } finally { $ping.Dispose() }
  if ($times.Count -eq 0) { throw ('No echo reply from ' + $Target) }
  $ms = [double](($times | Measure-Object -Average).Average)
  [pscustomobject]@{ ok = $true; Ms = $ms }
} catch {
  [pscustomobject]@{ ok = $false; __error = [string]$_.Exception.Message }
})ps";

// Resolve-DnsName gives the CNAME records of the chain before the address
// records: the first record that carries an address is the answer.
const std::string_view kDnsLookupScript = R"ps($ErrorActionPreference = 'Stop'
try {
  $r = Resolve-DnsName -Name $Target -Type A -DnsOnly -ErrorAction Stop | Where-Object { $null -ne $_.IPAddress } | Select-Object -First 1
  [pscustomobject]@{ ok = $true; Ip = [string]$r.IPAddress }
} catch {
  [pscustomobject]@{ ok = $false; __error = [string]$_.Exception.Message }
})ps";

const std::string_view kHttpsTestScript = R"ps($ErrorActionPreference = 'Stop'
try {
  $sw = [System.Diagnostics.Stopwatch]::StartNew()
  $t = Test-NetConnection -ComputerName $Target -Port 443 -WarningAction SilentlyContinue
  $sw.Stop()
  [pscustomobject]@{ ok = $true; TcpTestSucceeded = [bool]$t.TcpTestSucceeded; Ms = [double]$sw.Elapsed.TotalMilliseconds; RemoteAddress = [string]$t.RemoteAddress }
} catch {
  [pscustomobject]@{ ok = $false; __error = [string]$_.Exception.Message }
})ps";

const std::string_view kProxyScript = R"ps($ErrorActionPreference = 'Stop'
try {
  $p = Get-ItemProperty -Path 'HKCU:\Software\Microsoft\Windows\CurrentVersion\Internet Settings' -ErrorAction Stop
  $server = [string]$p.ProxyServer
  $auto = [string]$p.AutoConfigURL
  [pscustomobject]@{ ok = $true; ProxyEnable = ([int]$p.ProxyEnable -eq 1); ProxyServer = $server; AutoConfigURL = $auto; Auto = (-not [string]::IsNullOrWhiteSpace($auto)) }
} catch {
  [pscustomobject]@{ ok = $false; __error = [string]$_.Exception.Message }
})ps";

const std::string_view kSetDnsScript = R"ps($ErrorActionPreference = 'Stop'
try {
  $list = @($Servers -split ',')
  Set-DnsClientServerAddress -InterfaceAlias $Alias -ServerAddresses $list -ErrorAction Stop
  [pscustomobject]@{ ok = $true; Detail = ('Set DNS on ' + $Alias + ' to ' + ($list -join ', ')) }
} catch {
  [pscustomobject]@{ ok = $false; __error = [string]$_.Exception.Message }
})ps";

}  // namespace velk::diagnostics

// The scripts this file sends to PowerShell.
velk::ScriptTable velk::diagnostics::network_scripts() {
  return {
      product_script("network.ip_configuration", kIpConfigurationScript, "network_connectivity_ladder, network_dns_info"),
      product_script("network.reachability", kReachabilityScript, "network_connectivity_ladder, network_ping", {{"Target", "192.0.2.1"}}),
      product_script("network.dns_lookup", kDnsLookupScript, "network_connectivity_ladder", {{"Target", "example.com"}}),
      product_script("network.https_test", kHttpsTestScript, "network_connectivity_ladder", {{"Target", "example.com"}}),
      product_script("network.proxy", kProxyScript, "network_proxy_state"),
      product_script("network.set_dns", kSetDnsScript, "network_set_dns", {{"Alias", "Ethernet"}, {"Servers", "1.1.1.1,9.9.9.9"}}),
  };
}
