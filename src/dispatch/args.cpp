/*
 * Builds the texts for arguments that cannot be decoded, and holds the two decoding steps that
 * need no template: finding a key in the call body and taking the application handle.
 */
#include "dispatch/args.h"

#include <ostream>

namespace velk::dispatch {

std::ostream& operator<<(std::ostream& out, const ParamInfo& p) {
  // A required path prints as "path: string", an optional limit as "limit?: u32".
  return out << p.key << (p.required ? ": " : "?: ") << p.type;
}

std::string bad_args_text(std::string_view key, std::string_view command, std::string_view reason) {
  std::string out;
  // The fixed pieces add up to 14 + 15 + 3 = 32 characters, so the appends fit without growing the
  // string.
  out.reserve(32 + key.size() + command.size() + reason.size());
  out.append("invalid args `").append(key).append("` for command `").append(command).append("`: ").append(reason);
  return out;
}

std::string missing_key_reason(std::string_view command, std::string_view key) {
  std::string out("command ");
  out.append(command).append(" missing required key ").append(key);
  return out;
}

std::string bytes_payload_reason(std::string_view command, std::string_view key) {
  std::string out("command ");
  out.append(command)
      .append(" expected a value for key ")
      .append(key)
      .append(" but the IPC call used a bytes payload");
  return out;
}

std::string unmanaged_state_text(std::string_view key, std::string_view command) {
  std::string out("state `");
  out.append(key).append("` is not registered for command `").append(command).append("`");
  return out;
}

namespace detail {

// An absent key is a success holding nullptr; the caller decides whether that is an error, as Arg
// does, or not given, as OptArg does.
Result<const json::Value*> lookup(const Call& call, std::string_view key) {
  if (std::holds_alternative<Bytes>(call.body))
    return err(bad_args_text(key, call.name, bytes_payload_reason(call.name, key)));
  // A body that is not an object has no keys; a key the page gave twice
  // counts with its last value.
  return std::get<json::Value>(call.body).find_last(key);
}

Result<App> ParamCodec<App>::decode(const Call& call) {
  if (!call.app) return err("command " + call.name + " was called without an application handle");
  return App{call.app};
}

}  // namespace detail
}  // namespace velk::dispatch
