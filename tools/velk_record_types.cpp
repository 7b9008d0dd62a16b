// velk-record-types [OUT-FILE]
//
// Prints (or writes to OUT-FILE), as one JSON document, the form of every command's answer and the
// definition of every record, enumeration and variant those answers reach,
// read from the product's command table and the records' own declarations
// (velk/base/json/type_catalogue.h gives the forms):
//
//   {"commands": {"NAME": FORM, ...}, "types": {"Name": DEFINITION, ...}}
//
// The pages' record types (ui/src/lib/records.ts) are generated from it by
// src/lib/tools/gen_record_types.mjs. Exit status 1, with the names on
// standard error, when two different types are declared under one name.
#include <cstdio>
#include <filesystem>
#include <string>

#include "dispatch/command_table.h"
#include "lib/composition.h"
#include "support/files.h"
#include "velk/base/json/type_catalogue.h"
#include "velk/base/json/value.h"
#include "velk/base/json/writer.h"

int main(int argc, char** argv) {
  velk::json::TypeCatalogue catalogue;
  velk::json::Object commands;
  for (const velk::dispatch::CommandRow& row : velk::app::command_table().rows()) {
    commands.emplace_back(row.name, row.answer ? row.answer(catalogue) : velk::json::Value("json"));
  }
  if (!catalogue.clashes().empty()) {
    for (const std::string& name : catalogue.clashes()) {
      std::fprintf(stderr, "velk-record-types: two different types are declared as %s\n", name.c_str());
    }
    return 1;
  }
  velk::json::Object types;
  for (const auto& [name, definition] : catalogue.definitions()) types.emplace_back(name, definition);
  velk::json::Writer w(velk::json::Writer::Style::Pretty);
  w.value(velk::json::Value::object({{"commands", velk::json::Value(std::move(commands))},
                                     {"types", velk::json::Value(std::move(types))}}));
  std::string text = w.take();
  text.push_back('\n');
  if (argc > 1) {
    velk::Status written = velk::atomic_write(std::filesystem::path(argv[1]), text);
    if (!written) std::fprintf(stderr, "velk-record-types: %s\n", written.error().c_str());
    return written ? 0 : 1;
  }
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() ? 0 : 1;
}
