#include "publish/param_changed.hpp"

#include <string_view>

#include "log/log.hpp"
#include "utils/json_text.hpp"

namespace agent::publish {

namespace {

// Removes inner from the object held as JSON text in params[outer].
void RemoveNested(nlohmann::json& params, const std::string& outer, const std::string& inner) {
  auto it = params.find(outer);
  if (it == params.end() || !it->is_string()) return;
  auto nested = utils::ParseJsonObject(it->get<std::string>());
  if (!nested) {
    log::Error("fail to json Unmarshal", nested.error());
    return;
  }
  nested->erase(inner);
  *it = utils::JsonText(*nested);
}

}  // namespace

void makeValidParamMap(nlohmann::json& params, const std::string& ignore) {
  if (!params.is_object()) return;
  if (!ignore.empty()) {
    std::string_view rest = ignore;
    while (true) {
      std::size_t comma = rest.find(',');
      std::string item(rest.substr(0, comma));
      if (!item.empty()) {
        std::size_t dot = item.find('.');
        if (dot == std::string::npos)
          params.erase(item);
        else if (item.find('.', dot + 1) == std::string::npos)
          RemoveNested(params, item.substr(0, dot), item.substr(dot + 1));
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    params.erase("ignore_fields");
  } else {
    for (const char* name : kDefaultIgnoredParams) params.erase(name);
  }
  params.erase("signal");
}

bool isContainerChanged(const nlohmann::json& newContainers, const nlohmann::json& storedContainers) {
  if (!newContainers.is_array() || !storedContainers.is_array()) return false;
  std::size_t matched = 0;
  for (const auto& stored : storedContainers) {
    if (!stored.is_object()) continue;
    auto name = stored.find("name");
    if (name == stored.end() || !name->is_string()) continue;
    for (const auto& fresh : newContainers) {
      if (!fresh.is_object()) continue;
      auto other = fresh.find("name");
      if (other != fresh.end() && other->is_string() && *other == *name) {
        ++matched;
        break;
      }
    }
  }
  return matched < storedContainers.size();
}

std::pair<std::string, bool> paramChanged(const std::string& newParam, const std::string& storedParam) {
  if (storedParam.empty()) return {newParam, false};
  auto parsedNew = utils::ParseJsonObject(newParam);
  if (!parsedNew) {
    log::Error("fail to Unmarshal newParam", parsedNew.error());
    return {newParam, false};
  }
  auto parsedStored = utils::ParseJsonObject(storedParam);
  if (!parsedStored) {
    log::Error("fail to Unmarshal oldParam", parsedStored.error());
    return {newParam, false};
  }
  nlohmann::json& fresh = *parsedNew;
  nlohmann::json& stored = *parsedStored;
  const nlohmann::json none;
  bool containers = isContainerChanged(fresh.value("container", none), stored.value("container", none));

  std::string ignore;
  if (auto it = fresh.find("ignore_fields"); it != fresh.end() && it->is_string()) ignore = it->get<std::string>();
  makeValidParamMap(fresh, ignore);
  log::Info("newParamMap", utils::JsonText(fresh));
  makeValidParamMap(stored, ignore);
  log::Info("oldParamMap", utils::JsonText(stored));
  // nlohmann compares an integer and a float by value, as the platform's 1 and 1.0 must.
  if (fresh != stored) return {newParam, containers};

  nlohmann::json resync = nlohmann::json::parse(newParam);
  resync["signal"] = "pubsync";
  return {utils::JsonText(resync), containers};
}

}  // namespace agent::publish
