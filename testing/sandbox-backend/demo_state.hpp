#pragma once
// The stateful part of a scenario (its "demo" object, see README.md): accounts, sessions and
// problem reports that live as long as the sandbox runs, for routes that name a handler in place
// of fixed answers. It lets a demonstration show a feature work: the configuration follows the
// device's transport and node preference, a redeemed code extends the subscription that later
// answers report, problem reports are kept.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kivo::sandbox {

// One request as a handler sees it.
struct Call {
  std::string method;
  std::string path;
  std::optional<std::string> query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of this name, compared without regard to letter case.
  std::optional<std::string> header(std::string_view name) const;
};

class DemoState {
 public:
  using Clock = std::function<std::time_t()>;

  // Throws std::runtime_error with the reason when `demo` is not a valid "demo" object.
  explicit DemoState(const nlohmann::json& demo, Clock clock = [] { return std::time(nullptr); });

  // Whether `name` is a handler this class answers.
  static bool knows(const std::string& name);

  // The answer body (always status 200) of the handler for this call.
  nlohmann::json handle(const std::string& name, const Call& call);

 private:
  struct Account {
    std::string subscription;
    std::time_t ends_at = 0;
    std::set<std::string> redeemed;  // normalised codes already applied
  };
  struct Session {
    std::string device;
    std::optional<std::string> prefer;       // the Prefer header as sent
    std::optional<std::string> prefer_node;  // the Prefer-Node header as sent
  };

  Account& account(const std::string& device);
  nlohmann::json user_of(const Account& account, const std::optional<std::string>& transport) const;
  bool active(const Account& account) const;
  const Session* session_of(const Call& call) const;

  nlohmann::json auth_device(const Call& call);
  nlohmann::json auth_session(const Call& call);
  nlohmann::json auth_renewal(const Call& call);
  nlohmann::json config(const Call& call);
  nlohmann::json connections(const Call& call) const;
  nlohmann::json redeem(const Call& call);
  nlohmann::json problem_report(const Call& call);
  nlohmann::json problem_reports() const;

  Clock clock_;
  nlohmann::json user_;           // the account's fixed user fields
  std::string subscription_;      // the plan of a new account
  std::time_t first_ends_at_ = 0;  // the subscription end of a new account
  int redeem_days_ = 31;
  nlohmann::json items_;    // the connection list, unhealthy entries included
  nlohmann::json configs_;  // one configuration per transport name

  mutable std::mutex mutex_;
  std::map<std::string, Account> accounts_;           // by device id
  std::map<std::string, Session> sessions_;           // by session token
  std::map<std::string, std::string> account_tokens_;  // account token -> device id
  std::size_t issued_ = 0;
  nlohmann::json reports_ = nlohmann::json::array();
};

}  // namespace kivo::sandbox
