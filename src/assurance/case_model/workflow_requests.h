// The requests of the final-verification start and of the certificate.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "velk/base/json/codec.h"

namespace velk::assurance {

// The `request` argument of the final-verification start.
struct FinalVerificationBeginRequest {
  std::string caseId;
  std::string operatorName;  // JSON key "operator"
  bool operator==(const FinalVerificationBeginRequest&) const = default;
};

// The `request` argument of the certificate command.
struct IssueCertificateRequest {
  std::string caseId;
  std::string operatorName;  // JSON key "operator"
  std::string inspectionDate;
  std::string pdfPath;  // kept exactly as given
  bool operator==(const IssueCertificateRequest&) const = default;
};

}  // namespace velk::assurance

template <>
struct velk::json::RecordShape<velk::assurance::FinalVerificationBeginRequest> {
  using T = velk::assurance::FinalVerificationBeginRequest;
  static constexpr std::string_view name = "FinalVerificationBeginRequest";
  static constexpr bool accepts_array = true;
  static constexpr auto fields = std::tuple{field("caseId", &T::caseId), default_field("operator", &T::operatorName)};
};

template <>
struct velk::json::RecordShape<velk::assurance::IssueCertificateRequest> {
  using T = velk::assurance::IssueCertificateRequest;
  static constexpr std::string_view name = "IssueCertificateRequest";
  static constexpr bool accepts_array = true;
  static constexpr auto fields =
      std::tuple{field("caseId", &T::caseId), default_field("operator", &T::operatorName),
                 default_field("inspectionDate", &T::inspectionDate), default_field("pdfPath", &T::pdfPath)};
};
