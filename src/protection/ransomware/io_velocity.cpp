/*
 * Slides one window per process id over recent file changes and judges it afresh on each change.
 * The caller's tracker is changed in place without a lock, so threads sharing one must take turns.
 */
#include "protection/ransomware/io_velocity.h"

#include <set>

namespace velk::ransomware {

VelocityVerdict record_velocity_change(IoVelocityTracker& tracker, std::uint32_t pid, VelocityEvent event) {
  // Copied before the event is moved away, since recorded_at and the age trim need it.
  const auto now = event.at;
  std::deque<VelocityEvent>& window = tracker.events[pid];
  window.push_back(std::move(event));
  tracker.recorded_at = now;
  while (window.size() > kVelocityWindowEntries) window.pop_front();
  while (!window.empty() && now - window.front().at > kVelocityWindowLength) window.pop_front();
  VelocityVerdict v;
  std::set<std::filesystem::path> docs;
  for (const VelocityEvent& e : window) {
    if (e.extension_class == ExtensionClass::Document) docs.insert(e.path);
    if (e.extension_class == ExtensionClass::RansomwareExtension) ++v.ransom_ext_mutations;
  }
  v.distinct_doc_writes = docs.size();
  v.fired = v.distinct_doc_writes > tracker.doc_write_threshold || v.ransom_ext_mutations > tracker.ransom_ext_threshold;
  return v;
}

}  // namespace velk::ransomware
