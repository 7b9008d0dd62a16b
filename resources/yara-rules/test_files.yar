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

rule VELK_FP_Harness_Benign_Marker
{
  meta:
    family = "VELK-FP-Harness-Marker"
    severity = "low"
    author = "VELK"
    description = "The false-positive harness's harmless marker file, so that the harness can prove the rules detect."
  strings:
    $marker = "VELK_FP_HARNESS_BENIGN_MARKER_v1"
  condition:
    $marker at 0 and filesize == 32
}
