# The Wi-Fi reading under mocked Windows answers, read by the Wi-Fi worker.
BeforeAll {
  . (Join-Path $PSScriptRoot 'VelkScripts.ps1')
  New-WindowsStub Get-NetAdapter
  New-WindowsStub Get-NetConnectionProfile @('InterfaceAlias')
  function Invoke-WifiScan { Invoke-VelkCommand network_wifi_scan -Answers @{ 'wifi.scan' = (Invoke-VelkScriptBlock (Get-VelkScriptBlock 'wifi.scan')) } }
}

Describe 'Wi-Fi' {
  BeforeEach {
    Mock Get-NetAdapter {
      [pscustomobject]@{ Name = 'Ethernet'; Status = 'Up'; InterfaceDescription = 'Intel(R) Ethernet Connection I219-LM'; LinkSpeed = '1 Gbps' }
      [pscustomobject]@{ Name = 'Wi-Fi'; Status = 'Up'; InterfaceDescription = 'Intel(R) Wi-Fi 6 AX201 160MHz'; LinkSpeed = '866.7 Mbps' }
    }
    Mock Get-NetConnectionProfile -ParameterFilter { $InterfaceAlias -eq 'Wi-Fi' } { [pscustomobject]@{ Name = 'Home'; InterfaceAlias = 'Wi-Fi'; NetworkCategory = 'Private' } }
  }

  It 'names the profile of the wireless adapter that is up' {
    $r = Invoke-WifiScan
    $r.supported | Should -BeTrue
    $r.currentSsid | Should -Be 'Home'
    $r.note | Should -Be 'Current profile “Home” on Wi-Fi (Intel(R) Wi-Fi 6 AX201 160MHz, link 866.7 Mbps). Signal strength, channel, and nearby networks were not checked.'
  }

  It 'says so when the wireless adapter is up without a profile name' {
    Mock Get-NetConnectionProfile -ParameterFilter { $true } { }
    $r = Invoke-WifiScan
    $r.supported | Should -BeFalse
    $r.note | Should -BeLike 'Wireless adapter Wi-Fi is up (Intel(R) Wi-Fi 6 AX201 160MHz) but no profile name was returned.*'
  }

  It 'finds no wireless adapter on a wired desktop' {
    Mock Get-NetAdapter { [pscustomobject]@{ Name = 'Ethernet'; Status = 'Up'; InterfaceDescription = 'Realtek PCIe GbE Family Controller'; LinkSpeed = '1 Gbps' } }
    $r = Invoke-WifiScan
    $r.supported | Should -BeFalse
    $r.note | Should -Be 'No active wireless adapter was found. Nearby networks were not checked.'
  }
}
