rule VELK_PowerShell_Download_Cradle
{
  meta:
    family = "Script.Downloader"
    severity = "high"
    author = "VELK"
    description = "PowerShell that downloads text and runs it at once."
  strings:
    $dl1 = "DownloadString(" nocase
    $dl2 = "DownloadData(" nocase
    $run1 = "IEX(" nocase
    $run2 = "IEX (" nocase
    $run3 = "Invoke-Expression" nocase
    $run4 = "| iex" nocase
    $pipe = /(Invoke-WebRequest|iwr|irm|Invoke-RestMethod)\s[^\n]{0,200}\|\s*(iex|Invoke-Expression)\b/ nocase
  condition:
    filesize < 2MB and ((any of ($dl*) and any of ($run*)) or $pipe)
}

rule VELK_PowerShell_Hidden_Encoded
{
  meta:
    family = "Script.Loader"
    severity = "high"
    author = "VELK"
    description = "A PowerShell command line started hidden with an encoded script."
  strings:
    $ps = "powershell" nocase
    $hidden1 = "-w hidden" nocase
    $hidden2 = "-windowstyle hidden" nocase
    $enc1 = "-enc " nocase
    $enc2 = "-encodedcommand " nocase
    $nop = "-nop" nocase
  condition:
    filesize < 2MB and $ps and any of ($hidden*) and any of ($enc*) and $nop
}

rule VELK_PowerShell_Reflective_Load
{
  meta:
    family = "Script.Loader"
    severity = "high"
    author = "VELK"
    description = "PowerShell that decodes Base64 and loads it as an assembly in memory."
  strings:
    $b64 = "FromBase64String" nocase
    $load = "[System.Reflection.Assembly]::Load(" nocase
    $load2 = "[Reflection.Assembly]::Load(" nocase
  condition:
    filesize < 4MB and $b64 and ($load or $load2)
}

rule VELK_VBScript_Dropper
{
  meta:
    family = "Script.Dropper"
    severity = "high"
    author = "VELK"
    description = "VBScript or JScript that fetches a file, saves it and runs it."
  strings:
    $http1 = "MSXML2.XMLHTTP" nocase
    $http2 = "WinHttp.WinHttpRequest" nocase
    $http3 = "MSXML2.ServerXMLHTTP" nocase
    $save = "ADODB.Stream" nocase
    $saveto = "SaveToFile" nocase
    $run1 = "WScript.Shell" nocase
    $run2 = "Shell.Application" nocase
  condition:
    filesize < 1MB and any of ($http*) and $save and $saveto and any of ($run*)
}

rule VELK_Batch_Certutil_Download
{
  meta:
    family = "Script.Downloader"
    severity = "high"
    author = "VELK"
    description = "A batch file that misuses certutil or bitsadmin to download and then start a program."
  strings:
    $cu = "certutil" nocase
    $cu_arg = "-urlcache" nocase
    $bits = "bitsadmin /transfer" nocase
    $start1 = "start \"\"" nocase
    $start2 = "start /b" nocase
    $start3 = "start %" nocase
  condition:
    filesize < 512KB and (($cu and $cu_arg) or $bits) and any of ($start*)
}

rule VELK_Mshta_Remote_Script
{
  meta:
    family = "Script.Downloader"
    severity = "high"
    author = "VELK"
    description = "mshta or regsvr32 asked to run a script from the network."
  strings:
    $mshta = /mshta(\.exe)?\s+"?https?:\/\// nocase
    $regsvr = /regsvr32(\.exe)?\s+\/s\s+\/n\s+\/u\s+\/i:https?:\/\// nocase
  condition:
    filesize < 1MB and any of them
}

rule VELK_Shell_Pipe_To_Interpreter
{
  meta:
    family = "Script.Downloader"
    severity = "medium"
    author = "VELK"
    description = "A shell script that downloads from a bare IP address, marks it executable and runs it from a temporary folder."
  strings:
    $fetch = /(curl|wget)[^\n]{0,40}https?:\/\/[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}/
    $chmod = /chmod\s+\+?[0-7]*x?\s+\/(tmp|dev\/shm)\//
    $run = /\/(tmp|dev\/shm)\/\.[a-z0-9]{2,}/
  condition:
    filesize < 256KB and $fetch and $chmod and $run
}

rule VELK_JS_Dropper_ActiveX
{
  meta:
    family = "Script.Dropper"
    severity = "high"
    author = "VELK"
    description = "JScript that builds ActiveX objects from strings to download and run a file."
  strings:
    $ax = "new ActiveXObject(" nocase
    $http = "XMLHTTP" nocase
    $stream = "ADODB.Stream" nocase
    $run = ".Run(" nocase
    $temp = "%TEMP%" nocase
  condition:
    filesize < 1MB and #ax >= 2 and $http and $stream and $run and $temp
}

rule VELK_Script_Defender_Tamper
{
  meta:
    family = "Script.Tamper"
    severity = "high"
    author = "VELK"
    description = "A script that turns off Windows Defender's real-time monitoring or excludes whole drives."
  strings:
    $a = "Set-MpPreference -DisableRealtimeMonitoring $true" nocase
    $b = "Add-MpPreference -ExclusionPath \"C:\\\"" nocase
    $c = "Add-MpPreference -ExclusionPath C:\\ " nocase
    $d = "DisableAntiSpyware /t REG_DWORD /d 1" nocase
  condition:
    filesize < 2MB and any of them
}

rule VELK_Office_Macro_AutoRun_Shell
{
  meta:
    family = "Macro.Downloader"
    severity = "high"
    author = "VELK"
    description = "Macro code that runs on opening and starts a shell or PowerShell."
  strings:
    $auto1 = "AutoOpen" nocase
    $auto2 = "Document_Open" nocase
    $auto3 = "Workbook_Open" nocase
    $shell1 = "Shell(" nocase
    $shell2 = "WScript.Shell" nocase
    $shell3 = "CreateObject(\"Wscript.Shell\")" nocase
    $ps = "powershell" nocase
    $cmd = "cmd.exe /c" nocase
  condition:
    filesize < 8MB and any of ($auto*) and any of ($shell*) and ($ps or $cmd)
}
