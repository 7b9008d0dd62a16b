# The peripheral overview's displays, audio, USB and battery scripts under
# mocked CIM answers, read by the peripheral worker.
BeforeAll {
  . (Join-Path $PSScriptRoot 'VelkScripts.ps1')
  New-WindowsStub Get-CimInstance @('ClassName', 'Namespace', 'Filter', 'Property')
  function Get-PeripheralAnswers {
    $a = @{}
    foreach ($n in 'peripherals.displays', 'peripherals.audio', 'peripherals.usb', 'peripherals.battery') { $a[$n] = Invoke-VelkScriptBlock (Get-VelkScriptBlock $n) }
    $a
  }
}

Describe 'peripheral overview' {
  BeforeEach {
    Mock Get-CimInstance -ParameterFilter { $ClassName -eq 'Win32_VideoController' } {
      [pscustomobject]@{ Name = 'NVIDIA GeForce RTX 3060'; DriverVersion = '31.0.15.5222'; Status = 'OK'; AdapterRAM = [uint32]4293918720 }
    }
    Mock Get-CimInstance -ParameterFilter { $ClassName -eq 'Win32_DesktopMonitor' } {
      [pscustomobject]@{ Name = 'Generic PnP Monitor'; ScreenWidth = [uint32]2560; ScreenHeight = [uint32]1440 }
      [pscustomobject]@{ Name = ''; ScreenWidth = $null; ScreenHeight = $null }
    }
    Mock Get-CimInstance -ParameterFilter { $ClassName -eq 'Win32_SoundDevice' } {
      [pscustomobject]@{ Name = 'Realtek High Definition Audio'; Status = 'OK'; Manufacturer = 'Realtek' }
    }
    Mock Get-CimInstance -ParameterFilter { $ClassName -eq 'Win32_PnPEntity' } {
      [pscustomobject]@{ Name = 'USB Root Hub (USB 3.0)'; Status = 'OK'; PNPClass = 'USB'; DeviceID = 'USB\ROOT_HUB30\4&1' }
      [pscustomobject]@{ Name = 'HID Keyboard Device'; Status = 'OK'; PNPClass = 'Keyboard'; DeviceID = 'HID\VID_046D' }
      [pscustomobject]@{ Name = 'Logitech USB Receiver'; Status = 'Error'; PNPClass = 'HIDClass'; DeviceID = 'USB\VID_046D&PID_C52B' }
    }
    Mock Get-CimInstance -ParameterFilter { $ClassName -eq 'Win32_Battery' } {
      [pscustomobject]@{ EstimatedChargeRemaining = [uint16]64; BatteryStatus = [uint16]2; Name = 'DELL 0Y1T2' }
    }
  }

  It 'lists the displays, audio and USB devices and reads the battery' {
    $r = Invoke-VelkCommand peripheral_overview -Answers (Get-PeripheralAnswers)
    @($r.displays | ForEach-Object { "$($_.label): $($_.value)" }) | Should -Be @('NVIDIA GeForce RTX 3060: Driver=31.0.15.5222; Status=OK', 'Generic PnP Monitor: 2560x1440')
    @($r.audio | ForEach-Object { "$($_.label): $($_.value)" }) | Should -Be @('Realtek High Definition Audio: Realtek; OK')
    @($r.usb | ForEach-Object { "$($_.label): $($_.value)" }) | Should -Be @('USB Root Hub (USB 3.0): USB; OK', 'Logitech USB Receiver: HIDClass; Error')
    $r.battery.present | Should -BeTrue
    $r.battery.percent | Should -Be '64%'
    $r.battery.condition | Should -Be 'BatteryStatus=2'
    $r.battery.detail | Should -BeLike '*EstimatedChargeRemaining*64*'
  }

  It 'says a section could not be read, and that a desktop has no battery' {
    Mock Get-CimInstance -ParameterFilter { $ClassName -eq 'Win32_SoundDevice' } { throw 'Invalid class' }
    Mock Get-CimInstance -ParameterFilter { $ClassName -eq 'Win32_PnPEntity' } { }
    Mock Get-CimInstance -ParameterFilter { $ClassName -eq 'Win32_Battery' } { }
    $r = Invoke-VelkCommand peripheral_overview -Answers (Get-PeripheralAnswers)
    @($r.audio)[0].value | Should -Be 'Unavailable: We could not read this information.'
    @($r.usb)[0].value | Should -Be 'No devices returned.'
    $r.battery.present | Should -BeFalse
  }
}
