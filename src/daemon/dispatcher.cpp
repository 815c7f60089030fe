#include "daemon/dispatcher.hpp"

#include "daemon/commands/handlers.hpp"
#include "log/log.hpp"

namespace parlox::daemon {

namespace {

constexpr const char* kTarget = "parloxd::dispatch";

template <typename... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <typename... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

bool blocked_during_profile_switch(const ipc::Command& command) {
    using RA = ipc::RecordingAction;
    using AA = ipc::AgentAction;
    return std::visit(Overloaded{
                          [](const ipc::cmd::Toggle&) { return true; },
                          [](const ipc::cmd::CommandMode&) { return true; },
                          [](const ipc::cmd::LlmCommand&) { return true; },
                          [](const ipc::cmd::Speak&) { return true; },
                          [](const ipc::cmd::SpeakText&) { return true; },
                          [](const ipc::cmd::TranscribeRecovery&) { return true; },
                          [](const ipc::cmd::Agent& a) { return a.action == AA::Toggle || a.action == AA::Send; },
                          [](const ipc::cmd::Recording& r) {
                              switch (r.action) {
                                  case RA::Start:
                                  case RA::Toggle:
                                  case RA::Retry:
                                  case RA::Name:
                                  case RA::Summarize:
                                  case RA::Delete: return true;
                                  default: return false;
                              }
                          },
                          [](const auto&) { return false; },
                      },
                      command);
}

runtime::Task<ipc::Response> handle_command(ipc::Command command, SharedState state, SharedContext ctx) {
    commands::CommandEnv env{std::move(state), std::move(ctx), ipc::describe_command(command)};
    if (env.ctx->profile.profile_switching.load() && blocked_during_profile_switch(command)) {
        log::info(kTarget, "{} refused: {}", env.description, kSwitchingProfile);
        co_return ipc::error_reply(std::string(kSwitchingProfile));
    }
    // No catch-all: a command without a handler does not compile.
    co_return co_await std::visit([&](const auto& c) { return commands::handle(c, env); }, command);
}

}  // namespace parlox::daemon
