#include "care/declutter/declutter.h"

namespace velk::care {

std::filesystem::path expand_home_path(std::string_view text) { return std::filesystem::path(std::string(text)); }

SpaceMapNode build_folder_tree(const std::filesystem::path& path, int /*level*/,
                               std::chrono::steady_clock::time_point /*deadline*/) {
  SpaceMapNode node;
  node.path = path.string();
  return node;
}

void serialize_space_map_node(const SpaceMapNode& node, json::Writer& w) { json::write(w, node); }

DeclutterReport declutter_worker(std::string_view root) {
  DeclutterReport report;
  report.root = build_folder_tree(expand_home_path(root), 0, {});
  report.note = std::string(kDeclutterNote);
  return report;
}

DeclutterReport declutter_failure_report() {
  DeclutterReport report;
  report.note = std::string(kDeclutterWorkerFailedNote);
  return report;
}

Result<std::string> serialize_declutter_report(const DeclutterReport& report) { return json::encode(report); }

}  // namespace velk::care
