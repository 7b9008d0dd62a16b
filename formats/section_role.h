// What a section of an executable image holds, as far as its entropy can
// tell anything: the one vocabulary of the per-format role tables
// (pe::section_role, elf::section_role).
#pragma once

namespace velk::bin {

enum class SectionRole {
  Code,          // instructions: an executable section
  WritableCode,  // executable and writable, as unpackers write their code
  Data,          // data the program reads or writes (read-only or writable)
  Table,         // what the loader, linker, debugger or shell reads: hash,
                 // symbol and string tables, notes, relocations, import and
                 // export tables, unwind and debug data, resources
};

// Code of either kind: high entropy there reads as packed or encrypted code.
constexpr bool holds_code(SectionRole r) { return r == SectionRole::Code || r == SectionRole::WritableCode; }

}  // namespace velk::bin
