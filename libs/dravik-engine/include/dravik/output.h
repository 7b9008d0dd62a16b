// Where the integrity command line writes its lines: standard output in the
// program, a text in tests.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "velk/base/result.h"

namespace velk::dravik {

class Output {
 public:
  virtual ~Output() = default;
  // A failure carries the system's text.
  virtual Status write(std::string_view text) = 0;
  virtual Status flush() = 0;
};

class StdioOutput final : public Output {
 public:
  explicit StdioOutput(std::FILE* file) : file_(file) {}
  Status write(std::string_view text) override;
  Status flush() override;

 private:
  std::FILE* file_;
};

class TextOutput final : public Output {
 public:
  Status write(std::string_view text) override {
    if (fail_writes) return err(std::string("No space left on device"));
    text_.append(text);
    return {};
  }
  Status flush() override { return {}; }
  const std::string& text() const { return text_; }
  bool fail_writes = false;

 private:
  std::string text_;
};

}  // namespace velk::dravik
