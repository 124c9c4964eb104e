#pragma once
// The filtering engine for unit tests: sessions that record every deletion (answered as "not
// found", as when nothing of ours is installed), or an open that fails with a scripted status.
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kivo/platform/wfp.hpp"

namespace kivo::platform::testing {

class FakeWfp {
 public:
  // The status FwpmEngineOpen0 answers; 0 opens a session.
  void set_open_status(std::uint32_t status) {
    std::lock_guard lock(mutex_);
    open_status_ = status;
  }
  // Each call in order: "open", "filter {GUID}", "sublayer {GUID}", "provider {GUID}", "close".
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  int sessions() const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& c : calls_) n += c == "open";
    return n;
  }

  std::function<std::expected<std::unique_ptr<WfpEngine>, std::uint32_t>()> opener() {
    return [this]() -> std::expected<std::unique_ptr<WfpEngine>, std::uint32_t> {
      std::lock_guard lock(mutex_);
      if (open_status_ != 0) return std::unexpected(open_status_);
      calls_.push_back("open");
      return std::make_unique<Session>(*this);
    };
  }

 private:
  class Session final : public WfpEngine {
   public:
    explicit Session(FakeWfp& owner) : owner_(owner) {}
    ~Session() override { owner_.note("close"); }
    std::uint32_t delete_filter_by_key(const Guid& key) override {
      owner_.note("filter " + guid_text(key));
      return kFwpFilterNotFound;
    }
    std::uint32_t delete_sublayer_by_key(const Guid& key) override {
      owner_.note("sublayer " + guid_text(key));
      return kFwpSublayerNotFound;
    }
    std::uint32_t delete_provider_by_key(const Guid& key) override {
      owner_.note("provider " + guid_text(key));
      return kFwpProviderNotFound;
    }

   private:
    FakeWfp& owner_;
  };

  void note(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }

  mutable std::mutex mutex_;
  std::uint32_t open_status_ = 0;
  std::vector<std::string> calls_;
};

}  // namespace kivo::platform::testing
