// Test helper: copies of a JSON request with one field set or removed, for tables of requests
// that differ from a good one in one place. Unit and end-to-end tests.
#pragma once

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

namespace p2p::testing {

inline nlohmann::json with(nlohmann::json request, const std::string& key, nlohmann::json value) {
  request[key] = std::move(value);
  return request;
}

inline nlohmann::json without(nlohmann::json request, const std::string& key) {
  request.erase(key);
  return request;
}

}  // namespace p2p::testing
