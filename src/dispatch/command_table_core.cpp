/*
 * Stores command rows and routes calls to them by name. Registration appends a row and records its
 * position; dispatch looks the name up and passes the call to that row's handler.
 */
#include "dispatch/command_table.h"

namespace velk::dispatch {

void CommandTable::add(std::string_view name, Subsystem owner, ExecKind kind, std::vector<ParamInfo> params,
                       json::Value (*answer)(json::TypeCatalogue&), Handler handler) {
  if (index_.contains(name)) throw std::logic_error("command registered twice: " + std::string(name));
  // Taken before the push, the size is the position the new row will get.
  index_.emplace(std::string(name), rows_.size());
  rows_.push_back(CommandRow{std::string(name), owner, kind, std::move(handler), std::move(params), answer});
}

const CommandRow* CommandTable::find(std::string_view name) const {
  auto it = index_.find(name);
  // The pointer aims into the vector, so a later add may invalidate it.
  return it == index_.end() ? nullptr : &rows_[it->second];
}

bool CommandTable::dispatch(Call&& call) const {
  const CommandRow* row = find(call.name);
  if (!row) return false;
  row->handler(std::move(call));
  return true;
}

std::string overdue_command_text(std::string_view name, std::chrono::milliseconds deadline) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(deadline).count();
  // Whole minutes only: 120000 ms gives "2 minutes", 90000 ms "90 seconds".
  const std::string span = seconds >= 60 && seconds % 60 == 0
                               ? std::to_string(seconds / 60) + (seconds == 60 ? " minute" : " minutes")
                               : std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
  std::string out("command ");
  out.append(name).append(" did not finish within ").append(span).append(" and was given up");
  return out;
}

std::string command_not_found_text(std::string_view name) {
  std::string out("Command ");
  out.append(name).append(" not found");
  return out;
}

void shell_deliver(const CommandTable& table, Call call) {
  // std::move is only a cast here; an unknown name leaves the call intact, so its reply and name
  // still serve below.
  if (table.dispatch(std::move(call))) return;
  call.reply.reject_text(command_not_found_text(call.name));
}

}  // namespace velk::dispatch
