rule VELK_Stealer_Browser_Credential_Files
{
  meta:
    family = "Stealer.Browser"
    severity = "high"
    author = "VELK"
    description = "Names the saved-password and cookie stores of several browsers together with the key that unlocks them."
  strings:
    $chrome = "\\Google\\Chrome\\User Data\\" nocase
    $edge = "\\Microsoft\\Edge\\User Data\\" nocase
    $brave = "\\BraveSoftware\\Brave-Browser\\User Data\\" nocase
    $opera = "\\Opera Software\\Opera Stable\\" nocase
    $login = "Login Data" nocase
    $cookies = "\\Network\\Cookies" nocase
    $key = "os_crypt" nocase
    $enckey = "encrypted_key" nocase
  condition:
    filesize < 16MB and 3 of ($chrome, $edge, $brave, $opera) and $login and $cookies and $key and $enckey
}

rule VELK_Stealer_Wallet_Harvest
{
  meta:
    family = "Stealer.Wallet"
    severity = "high"
    author = "VELK"
    description = "Collects several cryptocurrency wallet folders at once."
  strings:
    $w1 = "\\Exodus\\exodus.wallet" nocase
    $w2 = "\\Electrum\\wallets" nocase
    $w3 = "\\Ethereum\\keystore" nocase
    $w4 = "\\Atomic\\Local Storage\\leveldb" nocase
    $w5 = "\\Zcash\\wallet.dat" nocase
    $w6 = "\\Bitcoin\\wallets" nocase
    $w7 = "nkbihfbeogaeaoehlefnkodbefgpgknn" nocase
  condition:
    filesize < 16MB and 4 of them
}

rule VELK_Stealer_Messenger_Tokens
{
  meta:
    family = "Stealer.Token"
    severity = "high"
    author = "VELK"
    description = "Reads chat programs' session tokens and sends them to a web hook."
  strings:
    $discord = "\\discord\\Local Storage\\leveldb" nocase
    $tg = "\\Telegram Desktop\\tdata" nocase
    $re = "[\\w-]{24}\\.[\\w-]{6}\\.[\\w-]{27}" nocase
    $hook1 = "discord.com/api/webhooks/" nocase
    $hook2 = "api.telegram.org/bot" nocase
  condition:
    filesize < 16MB and any of ($discord, $tg) and any of ($hook*) and ($re or ($discord and $tg))
}

rule VELK_Stealer_Report_Layout
{
  meta:
    family = "Stealer.Generic"
    severity = "high"
    author = "VELK"
    description = "The layout of a stealer's loot report: passwords, cookies, cards and system facts in one archive."
  strings:
    $a = "Passwords.txt" nocase
    $b = "Cookies.txt" nocase
    $c = "CreditCards.txt" nocase
    $d = "Autofills.txt" nocase
    $e = "InstalledSoftware.txt" nocase
    $f = "ScreenShot.png" nocase
    $g = "UserInformation.txt" nocase
  condition:
    filesize < 32MB and 4 of them
}

rule VELK_Stealer_Lsass_Dump
{
  meta:
    family = "Stealer.CredentialDump"
    severity = "critical"
    author = "VELK"
    description = "Dumps the memory of the Windows logon process to read credentials."
  strings:
    $a = "comsvcs.dll, MiniDump" nocase
    $b = "comsvcs.dll,MiniDump" nocase
    $c = "procdump -ma lsass" nocase
    $d = "procdump64.exe -ma lsass" nocase
    $e = "sekurlsa::logonpasswords" nocase
  condition:
    filesize < 16MB and any of them
}

rule VELK_Stealer_Keylogger_Script
{
  meta:
    family = "Stealer.Keylogger"
    severity = "high"
    author = "VELK"
    description = "A script that polls the keyboard state and mails or posts what it records."
  strings:
    $key = "GetAsyncKeyState" nocase
    $dll = "user32.dll" nocase
    $send1 = "Send-MailMessage" nocase
    $send2 = "smtp.gmail.com" nocase
    $send3 = "UploadString(" nocase
    $loop = "while ($true)" nocase
  condition:
    filesize < 1MB and $key and $dll and any of ($send*) and $loop
}
