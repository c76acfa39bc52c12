#include "bridge/presence.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "bridge/nats_link.h"
#include "bridge/settings.h"
#include "bridge/wire.h"
#include "common/registry.h"
#include "common/rookery.h"
#include "common/win_spawn.h"
#include "platform/platform.h"

namespace kiv {

namespace {

// A question for a person at a terminal: no longer than a send waits for the server.
constexpr std::chrono::milliseconds QUERY_TIMEOUT{3000};

}  // namespace

std::string presence_value(const std::string& identity) {
  nlohmann::json ids = nlohmann::json::array();
  // The presence stream takes no larger value: a home of very many perches names those that fit.
  std::size_t size = 64 + identity.size();
  for (const auto& row : list_agents(rookery_dir())) {
    if (!row.pid || !is_process_alive(*row.pid)) continue;
    const std::size_t id_size = nlohmann::json(row.id).dump().size() + 1;
    if (size + id_size > static_cast<std::size_t>(PRESENCE_MAX_BYTES)) break;
    size += id_size;
    ids.push_back(row.id);
  }
  nlohmann::ordered_json value{{"bridge", identity}, {"perches", ids}};
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string presence_owner(std::string_view value) {
  auto j = nlohmann::json::parse(value, nullptr, false);
  if (!j.is_object()) return "";
  auto it = j.find("bridge");
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

std::vector<std::string> presence_perches(std::string_view value) {
  auto j = nlohmann::json::parse(value, nullptr, false);
  if (j.is_object() && j.contains("perches")) j = j["perches"];
  std::vector<std::string> ids;
  if (!j.is_array()) return ids;
  for (const auto& id : j) {
    // Printed on a terminal: perch ids only.
    if (id.is_string() && is_valid_perch_id(id.get<std::string>())) {
      ids.push_back(id.get<std::string>());
    }
  }
  return ids;
}

Result<std::vector<MachinePerches>> all_machine_perches() {
  auto settings = client_settings();
  if (!settings) return settings.error();
  auto link = NatsLink::connect(*settings, NatsLink::Mode::kOneShot, QUERY_TIMEOUT);
  if (!link) return link.error();
  auto entries = link->presence_entries();
  if (!entries) return entries.error();
  std::vector<MachinePerches> machines;
  for (const auto& [key, value] : *entries) {
    if (!is_valid_machine_name(key)) continue;
    machines.push_back(MachinePerches{key, presence_perches(value)});
  }
  return machines;
}

}  // namespace kiv
