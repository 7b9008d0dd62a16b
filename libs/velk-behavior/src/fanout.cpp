/*
 * Checks one behavior event against the decoys of the registered layer and reports the first touch
 * it finds. The event's paths are normalised once, then each decoy in turn is tested by touch_of
 * until one yields a touch class. That touch is recorded while the decoy state is locked, and a
 * resulting observation is classified after the unlock. The only state held here is an atomic
 * pointer to the layer; until one is registered, events are dropped.
 */
#include "velk/behavior/fanout.h"

#include <atomic>

#include "velk/base/strings.h"

namespace velk::behavior {
namespace {

// Not owned: a registered layer must outlive every fanout call that may have loaded the pointer,
// since storing null does not wait for running calls.
std::atomic<DecoyLayerAccess*> g_layer{nullptr};

bool contains(std::string_view text, std::string_view needle) { return text.find(needle) != std::string_view::npos; }

// Whole-string equality, with targets compared as stored, so they must already be in the form
// normalize_slashes gives.
bool is_target(const std::optional<std::string>& text, std::span<const std::string> targets) {
  if (!text) return false;
  for (const std::string& t : targets) {
    if (t == *text) return true;
  }
  return false;
}

// A loopback destination: empty, "127." first, or "localhost" first (at
// least nine bytes).
bool loopback_destination(std::string_view dest) {
  return dest.empty() || dest.starts_with("127.") || (dest.size() >= 9 && dest.starts_with("localhost"));
}

// The folder part of a decoy's location ("" when it has none).
std::string_view parent_folder(std::string_view location) {
  const std::size_t sep = location.find_last_of("/\\");
  return sep == std::string_view::npos ? std::string_view{} : location.substr(0, sep);
}

struct Normalised {
  std::optional<std::string> path, target_image, image;
};

// Empty text becomes absent, so an event without a path cannot equal an empty target.
std::optional<std::string> present(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// Gives the kind of touch event e makes on decoy d, or nullopt for none. write and enumerate are
// worked out once by the caller from the event's access text, as they are the same for every
// decoy.
std::optional<TouchClass> touch_of(const DecoyLayerAccess& layer, const DecoyView& d, const BehaviorEvent& e,
                                   const Normalised& n, bool write, bool enumerate) {
  switch (d.kind) {
    case DecoyKind::RegistryKey: {
      // An empty target would be found inside every string and make each registry event a hit, so
      // it is ruled out first.
      if (d.targets.empty() || d.targets.front().empty()) return std::nullopt;
      const std::string& target = d.targets.front();
      // A substring test, unlike the equality used for files: a longer key that contains the
      // target also hits.
      const bool hit = contains(layer.normalize_slashes(e.path), target) ||
                       contains(layer.normalize_slashes(e.registry_key), target);
      if (!hit) return std::nullopt;
      if (e.kind == EventKind::RegistryWrite) return TouchClass::Write;
      if (e.kind == EventKind::HandleOpen) return write ? TouchClass::Write : TouchClass::Read;
      return std::nullopt;
    }
    case DecoyKind::TempFile:
    case DecoyKind::SharedMemory:
      switch (e.kind) {
        case EventKind::ProcessStart:
          if (is_target(n.image, d.targets) || is_target(n.target_image, d.targets)) return TouchClass::Execute;
          return std::nullopt;
        case EventKind::ImageLoad:
          if (is_target(n.path, d.targets) || is_target(n.target_image, d.targets)) return TouchClass::Execute;
          return std::nullopt;
        case EventKind::FileWrite:
        case EventKind::FileRename:
        case EventKind::FileDelete:
          if (is_target(n.path, d.targets)) return TouchClass::Write;
          return std::nullopt;
        case EventKind::HandleOpen: {
          if (is_target(n.path, d.targets)) {
            if (write) return TouchClass::Write;
            // Judged by the decoy's own location, not by the event: a read of a decoy at
            // "tmp/Session.dat" is a CredentialRead.
            return credential_like_name(d.location) ? TouchClass::CredentialRead : TouchClass::Read;
          }
          // The open did not name the decoy itself; listing its parent folder still counts, but
          // only when the access text says so.
          if (!enumerate || !n.path) return std::nullopt;
          const std::string_view folder = parent_folder(d.location);
          if (*n.path == layer.normalize_slashes(folder)) return TouchClass::Enumerate;
          // The canonical form is asked for only after the folder as written has failed to match.
          if (auto canonical = layer.canonical_folder(folder)) {
            if (*n.path == layer.normalize_slashes(*canonical)) return TouchClass::Enumerate;
          }
          return std::nullopt;
        }
        default: return std::nullopt;
      }
    case DecoyKind::FakeRoute:
    case DecoyKind::EnvVar: return std::nullopt;
    case DecoyKind::LocalEndpoint: {
      if (e.kind != EventKind::NetworkConnect || !loopback_destination(e.path)) return std::nullopt;
      const std::string port = std::to_string(d.port);
      const std::size_t colon = e.path.rfind(':');
      const bool port_text = colon != std::string::npos && std::string_view(e.path).substr(colon + 1) == port;
      if (port_text || e.remote_port == d.port) return TouchClass::Connect;
      return std::nullopt;
    }
  }
  return std::nullopt;
}

}  // namespace

// The release store pairs with the acquire load below, so a thread that sees the pointer also sees
// the layer's setup done before this call.
void register_decoy_layer(DecoyLayerAccess* layer) { g_layer.store(layer, std::memory_order_release); }
DecoyLayerAccess* registered_decoy_layer() { return g_layer.load(std::memory_order_acquire); }

bool access_is_write(std::string_view access) {
  const std::string a = to_lower_ascii(access);
  if (contains(a, "write")) return true;
  // A single letter must be exactly "w"; longer text needs "write" or "rw" somewhere in it, so
  // "RW" passes and "r" does not.
  if (a.size() == 1) return a == "w";
  return contains(a, "rw");
}

bool access_is_enumerate(std::string_view access) {
  const std::string a = to_lower_ascii(access);
  return contains(a, "list") || contains(a, "enumerate") || contains(a, "readdir") || contains(a, "scandir");
}

// Only the last path component is searched, so a folder called "auth" does not make the files in
// it credential-like.
bool credential_like_name(std::string_view location) {
  const std::size_t sep = location.find_last_of("/\\");
  const std::string name = to_lower_ascii(sep == std::string_view::npos ? location : location.substr(sep + 1));
  for (std::string_view word : {"session", "auth", "token", "cred", "login"}) {
    if (contains(name, word)) return true;
  }
  return false;
}

void behavior_event_fanout(const BehaviorEvent& event) {
  DecoyLayerAccess* layer = registered_decoy_layer();
  if (layer == nullptr || !layer->active()) return;
  // Declared outside the locked scope so that it outlives the lock.
  std::optional<ResonanceObservation> observation;
  {
    std::unique_ptr<LockedDecoyState> state = layer->lock_state();
    if (!state) return;
    const bool write = access_is_write(event.access);
    const bool enumerate = access_is_enumerate(event.access);
    const Normalised n{present(layer->normalize_slashes(event.path)),
                       present(layer->normalize_slashes(event.target_image)),
                       present(layer->normalize_slashes(event.image))};
    const std::size_t count = state->decoy_count();
    for (std::size_t i = 0; i < count; ++i) {
      const DecoyView d = state->decoy(i);
      const std::optional<TouchClass> cls = touch_of(*layer, d, event, n, write, enumerate);
      if (!cls) continue;
      // The touch gets its own copy of the id, so it does not depend on the view d.
      DecoyTouch touch{std::string(d.id), event.image, event.ts_ms, event.pid, *cls};
      observation = state->record_resonance(std::move(touch), event.is_signed, event.signer);
      // One event records at most one touch: the lowest-indexed decoy wins, whether or not an
      // observation came back.
      break;
    }
  }  // the decoy state is unlocked here, before the classification locks it again
  if (observation) {
    std::vector<ResonanceObservation> list;
    list.push_back(std::move(*observation));
    layer->classify_resonance(std::move(list));
  }
}

}  // namespace velk::behavior
