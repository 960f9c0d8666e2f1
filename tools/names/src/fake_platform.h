// A platform layer for tests of lorquin-names' logic: what the service reports is set by the
// test, and each session answers from a table of prompts (echoing "instructions|prompt"
// otherwise) and records what it was asked. Single-threaded use.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform.h"

namespace names {

// One respond() call as the fake saw it.
struct FakeCall {
  std::string instructions;
  std::string prompt;
  GenerationOptions options;
  int session = 0;  // which session answered, counting from 1
};

struct FakeService {
  Availability availability{true, ""};
  std::optional<std::int64_t> context_size;
  std::string identifier = "fake/model";
  std::map<std::string, Response> responses;  // by prompt
  std::vector<FakeCall> calls;
  int sessions_made = 0;
  int models_made = 0;
};

class FakeSession : public LanguageModelSession {
 public:
  FakeSession(FakeService& service, std::string instructions, int number)
      : service_(service), instructions_(std::move(instructions)), number_(number) {}
  Response respond(std::string_view prompt, const GenerationOptions& options) override {
    service_.calls.push_back({instructions_, std::string(prompt), options, number_});
    const auto it = service_.responses.find(std::string(prompt));
    if (it != service_.responses.end()) return it->second;
    return instructions_ + "|" + std::string(prompt);
  }

 private:
  FakeService& service_;
  std::string instructions_;
  int number_;
};

class FakeModel : public SystemLanguageModel {
 public:
  explicit FakeModel(FakeService& service) : service_(service) {}
  Availability availability() override { return service_.availability; }
  std::optional<std::int64_t> context_size() override { return service_.context_size; }
  std::string identifier() override { return service_.identifier; }
  std::unique_ptr<LanguageModelSession> make_session(std::string_view instructions) override {
    return std::make_unique<FakeSession>(service_, std::string(instructions),
                                         ++service_.sessions_made);
  }

 private:
  FakeService& service_;
};

class FakePlatform : public Platform {
 public:
  explicit FakePlatform(FakeService& service) : service_(service) {}
  std::unique_ptr<SystemLanguageModel> default_model() override {
    ++service_.models_made;
    return std::make_unique<FakeModel>(service_);
  }

 private:
  FakeService& service_;
};

}  // namespace names
