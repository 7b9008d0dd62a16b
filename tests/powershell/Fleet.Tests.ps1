# The fleet store's readings of this PC: identity, addresses, remote access
# and, for a capture, the identity and security state, under mocked Windows
# answers, read by the fleet workers.
BeforeAll {
  . (Join-Path $PSScriptRoot 'VelkScripts.ps1')
  New-WindowsStub Get-CimInstance @('ClassName', 'Namespace', 'Filter', 'Property')
  New-WindowsStub Get-NetIPAddress @('AddressFamily')
  New-WindowsStub Get-Service @('Name')
  New-WindowsStub Get-BitLockerVolume @('MountPoint')
  New-WindowsStub Get-NetFirewallProfile @('Name')
  function Get-Answer($Name) { Invoke-VelkScriptBlock (Get-VelkScriptBlock $Name) }
  $script:Cim = @{
    Win32_ComputerSystem = [pscustomobject]@{ Name = 'DESK-7'; Model = ''; SystemFamily = 'OptiPlex' }
    Win32_BIOS = [pscustomobject]@{ SerialNumber = 'ABC123' }
    Win32_OperatingSystem = [pscustomobject]@{ Caption = 'Microsoft Windows 11 Pro'; Version = '10.0.22631' }
  }
}

Describe 'fleet remote status' {
  It 'reads the host, its IPv4 addresses and whether Remote Desktop and OpenSSH are on' {
    Mock Get-CimInstance { $script:Cim[$ClassName] }
    Mock Get-NetIPAddress -ParameterFilter { $AddressFamily -eq 'IPv4' } {
      [pscustomobject]@{ IPAddress = '127.0.0.1'; PrefixOrigin = 'WellKnown' }
      [pscustomobject]@{ IPAddress = '169.254.10.2'; PrefixOrigin = 'WellKnown' }
      [pscustomobject]@{ IPAddress = '192.168.1.40'; PrefixOrigin = 'Dhcp' }
    }
    Mock Get-ItemProperty -ParameterFilter { $Path -eq 'HKLM:\SYSTEM\CurrentControlSet\Control\Terminal Server' } { [pscustomobject]@{ fDenyTSConnections = 0 } }
    Mock Get-Service -ParameterFilter { $Name -eq 'sshd' } { }
    $saved = $env:COMPUTERNAME
    $env:COMPUTERNAME = 'DESK-7'
    try {
      $answers = @{}
      foreach ($n in 'fleet.status_identity', 'fleet.addresses', 'fleet.remote_access') { $answers[$n] = Get-Answer $n }
    } finally { $env:COMPUTERNAME = $saved }
    $r = Invoke-VelkCommand fleet_remote_status -Answers $answers
    $r.hostName | Should -Be 'DESK-7'
    $r.localHostname | Should -Be 'DESK-7'
    $r.ipAddresses | Should -Be @('192.168.1.40')
    @($r.services | ForEach-Object { "$($_.id)=$($_.enabled): $($_.detail)" }) | Should -Be @(
      'rdp=True: Remote Desktop connections allowed (fDenyTSConnections=0).', 'ssh=False: OpenSSH Server (sshd) not installed / not present.')
  }
}

Describe 'fleet capture' {
  It 'captures this PC with its BitLocker and firewall state' {
    Mock Get-CimInstance { $script:Cim[$ClassName] }
    Mock Get-BitLockerVolume { [pscustomobject]@{ MountPoint = 'C:'; ProtectionStatus = 'On' } }
    Mock Get-NetFirewallProfile { [pscustomobject]@{ Name = 'Domain'; Enabled = 1 }; [pscustomobject]@{ Name = 'Public'; Enabled = 0 } }
    $answers = @{ 'fleet.capture_identity' = (Get-Answer 'fleet.capture_identity'); 'fleet.security_state' = (Get-Answer 'fleet.security_state') }
    $r = Invoke-VelkCommand fleet_capture_this_device -Arguments '{"site":"Main office","notes":""}' -Answers $answers
    $r.ok | Should -BeTrue
    $r.summary | Should -Be 'Captured DESK-7 into site fleet.'
    $r.detail | Should -BeLike '*encryption=on firewall=on*'
  }
}
