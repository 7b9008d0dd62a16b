import "pe"

rule VELK_Packer_UPX_Sections
{
  meta:
    family = "Packed.UPX"
    severity = "medium"
    author = "VELK"
    description = "A Windows program whose sections carry the UPX packer's names; packed programs hide what they contain."
  condition:
    uint16(0) == 0x5A4D and pe.is_pe and pe.number_of_sections >= 2 and
    for 2 i in (0 .. pe.number_of_sections - 1) : (pe.sections[i].name == "UPX0" or pe.sections[i].name == "UPX1")
}

rule VELK_Packer_Writable_Executable_Entry
{
  meta:
    family = "Packed.Generic"
    severity = "medium"
    author = "VELK"
    description = "A Windows program that starts in a section it may write to and whose file holds almost no raw data for it."
  condition:
    uint16(0) == 0x5A4D and pe.is_pe and
    for any i in (0 .. pe.number_of_sections - 1) : (
      pe.entry_point >= pe.sections[i].raw_data_offset and
      pe.entry_point < pe.sections[i].raw_data_offset + pe.sections[i].raw_data_size and
      (pe.sections[i].characteristics & pe.SECTION_MEM_WRITE) != 0 and
      (pe.sections[i].characteristics & pe.SECTION_MEM_EXECUTE) != 0 and
      pe.sections[i].virtual_size > pe.sections[i].raw_data_size * 8
    )
}

rule VELK_Packer_Known_Protector_Marks
{
  meta:
    family = "Packed.Protector"
    severity = "medium"
    author = "VELK"
    description = "A Windows program carrying the section names of commercial protectors often used to hide harmful code."
  condition:
    uint16(0) == 0x5A4D and pe.is_pe and
    for any i in (0 .. pe.number_of_sections - 1) : (
      pe.sections[i].name == ".themida" or pe.sections[i].name == ".vmp0" or pe.sections[i].name == ".vmp1" or
      pe.sections[i].name == ".enigma1" or pe.sections[i].name == ".MPRESS1" or pe.sections[i].name == ".aspack"
    )
}

rule VELK_Packer_Tiny_Import_Table
{
  meta:
    family = "Packed.Generic"
    severity = "low"
    author = "VELK"
    description = "A Windows program importing only the loader functions a self-unpacking stub needs."
  condition:
    uint16(0) == 0x5A4D and pe.is_pe and pe.number_of_imports == 1 and
    pe.imports("kernel32.dll", "LoadLibraryA") and pe.imports("kernel32.dll", "GetProcAddress") and
    (pe.imports("kernel32.dll", "VirtualProtect") or pe.imports("kernel32.dll", "VirtualAlloc")) and
    filesize < 4MB
}

rule VELK_Dropper_Embedded_Second_Program
{
  meta:
    family = "Dropper.Embedded"
    severity = "medium"
    author = "VELK"
    description = "A script file that carries a whole Windows program as Base64 text and writes it to disk."
  strings:
    $mz64 = "TVqQAAMAAAAEAAAA"
    $w1 = "WriteAllBytes" nocase
    $w2 = "SaveToFile" nocase
    $w3 = "Set-Content" nocase
    $w4 = "certutil -decode" nocase
  condition:
    filesize < 16MB and uint16(0) != 0x5A4D and $mz64 and any of ($w*)
}
