// Why a process could not be suspended, resumed or killed. Both the mosk
// engine and the integrity engine write its display into journal details.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace velk::mosk {

class ProcessControlError {
 public:
  enum class Kind : unsigned char { Unsupported, Failed };

  // The platform cannot do this at all ("unsupported: <detail>").
  static ProcessControlError unsupported(std::string detail) {
    return ProcessControlError(Kind::Unsupported, std::move(detail));
  }
  // The platform tried and the operating system refused ("failed: <detail>").
  static ProcessControlError failed(std::string detail) {
    return ProcessControlError(Kind::Failed, std::move(detail));
  }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }

  std::string display() const {
    const std::string_view prefix = kind_ == Kind::Unsupported ? "unsupported: " : "failed: ";
    std::string out;
    out.reserve(prefix.size() + detail_.size());
    out.append(prefix);
    out.append(detail_);
    return out;
  }

  bool operator==(const ProcessControlError&) const = default;

 private:
  ProcessControlError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
};

}  // namespace velk::mosk
