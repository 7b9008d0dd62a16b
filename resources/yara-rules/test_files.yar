rule VELK_EICAR_Test_File
{
  meta:
    family = "EICAR-Test-File"
    severity = "low"
    author = "VELK"
    description = "The EICAR anti-malware test file, harmless by design."
  strings:
    $eicar = "X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
  condition:
    $eicar at 0 and filesize < 129
}
