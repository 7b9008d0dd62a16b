rule VELK_Ransom_Note_Text
{
  meta:
    family = "Ransom.Note"
    severity = "high"
    author = "VELK"
    description = "A ransom note: the files are said to be encrypted and a payment in cryptocurrency is demanded."
  strings:
    $enc1 = "your files have been encrypted" nocase
    $enc2 = "all your files are encrypted" nocase
    $enc3 = "your important files are encrypted" nocase
    $enc4 = "your documents, photos, databases" nocase
    $pay1 = "bitcoin" nocase
    $pay2 = "BTC wallet" nocase
    $pay3 = "monero" nocase
    $key1 = "decryption key" nocase
    $key2 = "decrypt your files" nocase
    $key3 = "private key" nocase
  condition:
    filesize < 512KB and any of ($enc*) and any of ($pay*) and any of ($key*)
}

rule VELK_Ransom_Tor_Payment_Page
{
  meta:
    family = "Ransom.Note"
    severity = "high"
    author = "VELK"
    description = "A note sending the reader to a Tor payment site to recover files."
  strings:
    $tor1 = "Tor Browser" nocase
    $tor2 = "torproject.org" nocase
    $onion = /[a-z2-7]{16,56}\.onion/
    $files1 = "recover your files" nocase
    $files2 = "restore your files" nocase
    $files3 = "decrypt" nocase
  condition:
    filesize < 512KB and any of ($tor*) and $onion and any of ($files*)
}

rule VELK_Shadow_Copy_Removal
{
  meta:
    family = "Ransom.Preparation"
    severity = "high"
    author = "VELK"
    description = "Commands that delete the volume shadow copies and the backup catalogue, as ransomware does before it encrypts."
  strings:
    $vss1 = "vssadmin delete shadows /all /quiet" nocase
    $vss2 = "vssadmin.exe delete shadows /all /quiet" nocase
    $wmic = "wmic shadowcopy delete" nocase
    $bcd1 = "bcdedit /set {default} recoveryenabled no" nocase
    $bcd2 = "bcdedit /set {default} bootstatuspolicy ignoreallfailures" nocase
    $wb = "wbadmin delete catalog -quiet" nocase
  condition:
    filesize < 16MB and 2 of them
}

rule VELK_Ransom_Extension_Renamer_Script
{
  meta:
    family = "Ransom.Script"
    severity = "high"
    author = "VELK"
    description = "A script that walks the user's documents and rewrites each one encrypted under a new extension."
  strings:
    $walk1 = "Get-ChildItem" nocase
    $walk2 = "-Recurse" nocase
    $aes1 = "AesCryptoServiceProvider" nocase
    $aes2 = "RijndaelManaged" nocase
    $aes3 = "[Security.Cryptography.Aes]::Create()" nocase
    $enc = "CreateEncryptor" nocase
    $docs1 = "*.docx" nocase
    $docs2 = "*.xlsx" nocase
    $docs3 = "*.jpg" nocase
    $del = "Remove-Item" nocase
  condition:
    filesize < 1MB and all of ($walk*) and any of ($aes*) and $enc and 2 of ($docs*) and $del
}
