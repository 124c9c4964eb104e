#pragma once
// Every command of the client.
#include "kivo/commands/command_context.hpp"
#include "kivo/commands/partner_attribution_claim.hpp"
#include "kivo/commands/problem_reports.hpp"
#include "kivo/commands/redaction.hpp"
#include "kivo/commands/session_commands.hpp"
#include "kivo/commands/split_tunnel_commands.hpp"
#include "kivo/commands/state_commands.hpp"
#include "kivo/commands/subscription_redemption.hpp"
#include "kivo/commands/telegram_proxy_list.hpp"
#include "kivo/commands/tunnel_commands.hpp"
