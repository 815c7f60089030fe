#pragma once

// The one prompt that applies an instruction to a text: command mode, named
// commands and the clean-up of dictations all send it.

#include <string>
#include <string_view>
#include <vector>

#include "config/types.hpp"
#include "llm/chat_client.hpp"
#include "runtime/task.hpp"
#include "util/env.hpp"
#include "util/error.hpp"

namespace parlox::llm {

// "Selected text:\n<selected>\n\nInstruction: <instruction>", unescaped.
std::string edit_request_text(std::string_view selected, std::string_view instruction);

// The system text, four example exchanges, then the request: ten messages.
std::vector<ChatMessage> edit_prompt_messages(std::string_view selected, std::string_view instruction);

// Sends the edit prompt through chat_completion with the key of `config` or
// `env`; the reply comes back as it is (no time limit, no trimming here).
runtime::Task<Result<std::string>> llm_edit(config::LlmConfig config, std::string selected, std::string instruction,
                                            EnvLookup env = process_env_lookup());

}  // namespace parlox::llm
