# The Authenticode check of a file under mocked signatures, read by the
# check that the threat scan and the persistence audit use.
BeforeAll {
  . (Join-Path $PSScriptRoot 'VelkScripts.ps1')
  New-WindowsStub Get-AuthenticodeSignature @('FilePath')
  $script:File = 'C:\Windows\explorer.exe'
  function Invoke-Check {
    $answer = Invoke-VelkScriptBlock (Get-VelkScriptBlock 'shell.authenticode' -Arguments @{ Target = $script:File })
    Invoke-VelkCommand authenticode_signature -Arguments (ConvertTo-Json -Compress @{ path = $script:File }) -Answers @{ 'shell.authenticode' = $answer }
  }
}

Describe 'Authenticode check' {
  It 'reads a valid Microsoft signature' {
    Mock Get-AuthenticodeSignature -ParameterFilter { $FilePath -eq $script:File } {
      [pscustomobject]@{ Status = 'Valid'; SignerCertificate = [pscustomobject]@{ Subject = 'CN=Microsoft Windows, O=Microsoft Corporation, L=Redmond, S=Washington, C=US' } }
    }
    $r = Invoke-Check
    $r.signed | Should -BeTrue
    $r.microsoft_signed | Should -BeTrue
    $r.publisher | Should -Be 'CN=Microsoft Windows, O=Microsoft Corporation, L=Redmond, S=Washington, C=US'
  }

  It 'reads an unsigned file as not signed, without a publisher' {
    Mock Get-AuthenticodeSignature { [pscustomobject]@{ Status = 'NotSigned'; SignerCertificate = $null } }
    $r = Invoke-Check
    $r.signed | Should -BeFalse
    $r.microsoft_signed | Should -BeFalse
    $r.PSObject.Properties.Name | Should -Not -Contain 'publisher'
  }

  It 'gives nothing when the check fails' {
    Mock Get-AuthenticodeSignature { throw "Cannot find path '$FilePath' because it does not exist." }
    Invoke-Check | Should -BeNullOrEmpty
  }
}
