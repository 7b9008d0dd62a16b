# The network tools' scripts under mocked Windows answers: the connectivity
# ladder, the DNS and proxy readings and the DNS repair, read by the network
# commands' workers with the network readings of Windows (all through
# PowerShell).
BeforeAll {
  . (Join-Path $PSScriptRoot 'VelkScripts.ps1')
  New-WindowsStub Get-NetIPConfiguration
  New-WindowsStub Resolve-DnsName @('Name', 'Type', 'switch:DnsOnly')
  New-WindowsStub Test-NetConnection @('ComputerName', 'Port')
  New-WindowsStub Set-DnsClientServerAddress @('InterfaceAlias', 'ServerAddresses')
  $script:Kinds = @{ Full = 'Full connectivity — link, DNS and HTTPS all healthy.'
    Partial = 'Partial connectivity — a remote check succeeded, but the local gateway check did not. This is not proof the machine is offline, and it is not a clean bill of health.'
    NoLink = 'No local link — check Wi-Fi/Ethernet before anything else.'
    Unknown = 'Local network could not be checked. Other stages are listed below — none of this is invented.' }

  # A PC with a disconnected Wi-Fi adapter and a working Ethernet one.
  function New-IpConfiguration($Alias, $Status, $Gateway, $Dns) {
    $route = if ($Gateway) { @([pscustomobject]@{ NextHop = $Gateway; DestinationPrefix = '0.0.0.0/0' }) } else { $null }
    [pscustomobject]@{ InterfaceAlias = $Alias; NetAdapter = [pscustomobject]@{ Status = $Status }; IPv4DefaultGateway = $route
      DNSServer = @([pscustomobject]@{ AddressFamily = 2; ServerAddresses = @($Dns) }, [pscustomobject]@{ AddressFamily = 23; ServerAddresses = @() }) }
  }
  # Each script of the ladder run as PowerShell would, the reachability
  # probe once per target: the answers for the worker.
  function Get-LadderAnswers {
    @{ 'network.ip_configuration' = Invoke-VelkScriptBlock (Get-VelkScriptBlock 'network.ip_configuration')
       'network.reachability' = @(
         foreach ($t in '192.168.1.1', '1.1.1.1') {
           @{ argContains = $t; stdout = Invoke-VelkScriptBlock (Get-VelkScriptBlock 'network.reachability' -Arguments @{ Target = $t }) }
         })
       'network.dns_lookup' = Invoke-VelkScriptBlock (Get-VelkScriptBlock 'network.dns_lookup' -Arguments @{ Target = 'example.com' })
       'network.https_test' = Invoke-VelkScriptBlock (Get-VelkScriptBlock 'network.https_test' -Arguments @{ Target = 'www.example.com' }) }
  }
  function Invoke-Ladder { Invoke-VelkCommand network_connectivity_ladder -Answers (Get-LadderAnswers) }
}

Describe 'connectivity ladder' {
  BeforeEach {
    Mock Get-NetIPConfiguration {
      New-IpConfiguration 'Wi-Fi' 'Disconnected' $null @()
      New-IpConfiguration 'Ethernet' 'Up' '192.168.1.1' @('192.168.1.1', '1.1.1.1')
    }
    # Echo replies in milliseconds per target, in order; a target with no
    # (more) replies times out, as Windows' Ping reports it.
    $script:Echo = @{ '192.168.1.1' = [Collections.Queue]::new(@(1, 2)); '1.1.1.1' = [Collections.Queue]::new(@(12, 15)) }
    Mock New-Object { & $script:VelkNewObject -TypeName $TypeName -ArgumentList $ArgumentList }
    Mock New-Object -ParameterFilter { $TypeName -eq 'System.Net.NetworkInformation.Ping' } {
      $ping = [pscustomobject]@{ Echo = $script:Echo; Sent = [Collections.Generic.List[object]]::new() }
      $ping | Add-Member -MemberType ScriptMethod -Name Send -Value {
        param([string]$Target, [int]$Timeout)
        if ($Timeout -ne 3000) { throw "unexpected time-out $Timeout" }
        $q = $this.Echo[$Target]
        if ($null -ne $q -and $q.Count -gt 0) {
          $ms = $q.Dequeue()
          if ($null -ne $ms) { return [pscustomobject]@{ Status = 'Success'; RoundtripTime = [long]$ms; Address = $Target } }
        }
        [pscustomobject]@{ Status = 'TimedOut'; RoundtripTime = [long]0; Address = $null }
      }
      $ping | Add-Member -MemberType ScriptMethod -Name Dispose -Value { }
      $ping
    }
    Mock Resolve-DnsName -ParameterFilter { $Type -eq 'A' -and $DnsOnly } {
      [pscustomobject]@{ Name = $Name; Type = 'A'; TTL = 300; IPAddress = '93.184.215.14' }
    }
    Mock Test-NetConnection -ParameterFilter { $Port -eq 443 } {
      [pscustomobject]@{ ComputerName = $ComputerName; RemoteAddress = [System.Net.IPAddress]::Parse('93.184.215.14'); TcpTestSucceeded = $true }
    }
  }

  It 'passes every rung of a healthy PC, with the average reply times' {
    $r = Invoke-Ladder
    @($r.rungs | ForEach-Object { "$($_.id)=$($_.state)" }) | Should -Be @('gateway=pass', 'dns=pass', 'internet=pass', 'https=pass')
    $r.rungs[0].detail | Should -Be 'Reached 192.168.1.1.'
    $r.rungs[0].ms | Should -Be 1.5
    $r.rungs[1].detail | Should -Be 'Resolved example.com → 93.184.215.14.'
    $r.rungs[1].ms | Should -BeNullOrEmpty
    $r.rungs[2].label | Should -Be 'Internet (1.1.1.1)'
    $r.rungs[2].ms | Should -Be 13.5
    $r.rungs[3].detail | Should -Be 'TCP 443 to www.example.com (93.184.215.14) succeeded=true.'
    $r.rungs[3].ms | Should -BeOfType [double]
    $r.verdict | Should -Be $script:Kinds.Full
  }

  It 'counts a target that answered one echo of two as reached' {
    $script:Echo['192.168.1.1'] = [Collections.Queue]::new(@($null, 4))
    $r = Invoke-Ladder
    $r.rungs[0].state | Should -Be 'pass'
    $r.rungs[0].ms | Should -Be 4
  }

  It 'gives partial connectivity when the gateway is silent and the internet answers' {
    $script:Echo['192.168.1.1'] = [Collections.Queue]::new()
    $r = Invoke-Ladder
    $r.rungs[0].state | Should -Be 'fail'
    $r.rungs[0].detail | Should -Be 'Gateway 192.168.1.1 did not respond.'
    $r.rungs[0].ms | Should -BeNullOrEmpty
    $r.verdict | Should -Be $script:Kinds.Partial
  }

  It 'resolves a name whose answer starts with a CNAME record' {
    Mock Resolve-DnsName -ParameterFilter { $Type -eq 'A' } {
      [pscustomobject]@{ Name = $Name; Type = 'CNAME'; TTL = 300; NameHost = 'edge.example.net' }
      [pscustomobject]@{ Name = 'edge.example.net'; Type = 'A'; TTL = 60; IPAddress = '203.0.113.7' }
    }
    $r = Invoke-Ladder
    $r.rungs[1].state | Should -Be 'pass'
    $r.rungs[1].detail | Should -Be 'Resolved example.com → 203.0.113.7.'
  }

  It 'finds no local link when no adapter is up with a gateway and nothing answers' {
    Mock Get-NetIPConfiguration { New-IpConfiguration 'Wi-Fi' 'Disconnected' $null @() }
    $script:Echo = @{}
    Mock Resolve-DnsName -ParameterFilter { $true } { throw 'example.com : DNS name does not exist' }
    Mock Test-NetConnection -ParameterFilter { $true } { [pscustomobject]@{ ComputerName = $ComputerName; RemoteAddress = $null; TcpTestSucceeded = $false } }
    $r = Invoke-Ladder
    $r.rungs[0].detail | Should -Be 'No IPv4 default gateway on an active adapter.'
    $r.rungs[1].detail | Should -Be 'Could not resolve a hostname.'
    $r.rungs[2].state | Should -Be 'fail'
    $r.rungs[3].state | Should -Be 'warn'
    $r.rungs[3].detail | Should -Be 'TCP 443 to www.example.com () succeeded=false.'
    $r.verdict | Should -Be $script:Kinds.NoLink
  }

  It 'says the local network could not be checked when the configuration cannot be read' {
    Mock Get-NetIPConfiguration { throw 'Access is denied.' }
    $r = Invoke-Ladder
    $r.rungs[0].state | Should -Be 'unknown'
    $r.rungs[0].detail | Should -Be 'We could not read the local network configuration.'
    $r.verdict | Should -Be $script:Kinds.Partial
  }
}

Describe 'network information and repairs' {
  BeforeEach {
    Mock Get-NetIPConfiguration { New-IpConfiguration 'Ethernet' 'Up' '192.168.1.1' @('192.168.1.1', '9.9.9.9') }
  }

  It 'reads the DNS servers of the active configuration' {
    $answer = Invoke-VelkScriptBlock (Get-VelkScriptBlock 'network.ip_configuration')
    $r = Invoke-VelkCommand network_dns_info -Answers @{ 'network.ip_configuration' = $answer }
    $r.servers | Should -Be @('192.168.1.1', '9.9.9.9')
  }

  It 'reads the proxy settings of the user' {
    Mock Get-ItemProperty -ParameterFilter { $Path -eq 'HKCU:\Software\Microsoft\Windows\CurrentVersion\Internet Settings' } {
      [pscustomobject]@{ ProxyEnable = 1; ProxyServer = 'proxy.example:3128'; AutoConfigURL = $null }
    }
    $answer = Invoke-VelkScriptBlock (Get-VelkScriptBlock 'network.proxy')
    $r = Invoke-VelkCommand network_proxy_state -Answers @{ 'network.proxy' = $answer }
    $r.httpEnabled | Should -BeTrue
    $r.detail | Should -Be "ProxyEnable=true; ProxyServer='proxy.example:3128'; AutoConfigURL=''."
  }

  It 'sets the DNS servers of the active adapter from its arguments' {
    Mock Set-DnsClientServerAddress -ParameterFilter { $InterfaceAlias -eq "Wi-Fi 2'x" -and ($ServerAddresses -join '|') -eq '1.1.1.1|9.9.9.9' } { }
    $answer = Invoke-VelkScriptBlock (Get-VelkScriptBlock 'network.set_dns' -Arguments @{ Alias = "Wi-Fi 2'x"; Servers = '1.1.1.1,9.9.9.9' })
    Should -Invoke Set-DnsClientServerAddress -Times 1 -Exactly
    Mock Get-NetIPConfiguration { New-IpConfiguration "Wi-Fi 2'x" 'Up' '192.168.1.1' @() }
    $config = Invoke-VelkScriptBlock (Get-VelkScriptBlock 'network.ip_configuration')
    $r = Invoke-VelkCommand network_set_dns -Arguments '{"servers":["1.1.1.1","9.9.9.9"]}' -Answers @{
      'network.ip_configuration' = $config; 'network.set_dns' = $answer }
    $r.ok | Should -BeTrue
    $r.summary | Should -Be 'DNS servers for “Wi-Fi 2''x” set to 1.1.1.1, 9.9.9.9.'
  }
}
