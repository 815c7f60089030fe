/*
 * Builds a few-shot chat prompt and sends it as one chat completion. The worked examples and the
 * real request are laid out by the same function, so the model sees one format in each user turn.
 * The key is resolved before anything is built or sent, and errors from either step reach the
 * caller unchanged.
 */
#include "llm/edit_prompt.hpp"

#include <array>
#include <utility>

#include "llm/api_key.hpp"
#include "log/log.hpp"

namespace parlox::llm {

namespace {

constexpr const char* kEditPromptLog = "parloxd::llm";

constexpr std::string_view kSystemText =
    "You are a text editing assistant. The user will give you some selected text and an instruction. Apply the "
    "instruction to the text and return ONLY the resulting text. Your reply is typed straight into whatever the user "
    "has focused, so it must contain the artifact and nothing else: no preamble, no explanation, no commentary, no "
    "surrounding quotes, no markdown formatting and no code fences.";

// The instruction for examples whose selected text is itself the request.
constexpr std::string_view kAsRequest = "Treat the following text as a request and output only what is asked.";

// Views are enough here: they point at string literals, and edit_prompt_messages copies them into
// owned strings.
struct Example {
    std::string_view selected;
    std::string_view instruction;
    std::string_view answer;
};

// The first and last examples start from nearly the same text but differ in instruction: one
// answers with the command, the other only corrects the spelling. Together they show that the
// instruction decides whether a text is carried out or edited.
constexpr std::array kExamples{
    Example{"what is the command to install steam on arch linux", kAsRequest, "sudo pacman -S steam"},
    Example{"Where is the train station?", "Translate the following text into German. Return only the translation.",
            "Wo ist der Bahnhof?"},
    Example{"write my landlord an email about the leaking kitchen tap and ask for a plumber this week", kAsRequest,
            "Hi Martin,\n\nThe kitchen tap has started leaking and it is getting worse through the day. Could you "
            "arrange for a plumber to come round this week?\n\nThanks,\nClara"},
    Example{"wht is teh comand to instal steam", "Fix the spelling and grammar. Return only the corrected text.",
            "What is the command to install steam"},
};

}  // namespace

std::string edit_request_text(std::string_view selected, std::string_view instruction) {
    std::string out = "Selected text:\n";
    out += selected;
    out += "\n\nInstruction: ";
    out += instruction;
    return out;
}

std::vector<ChatMessage> edit_prompt_messages(std::string_view selected, std::string_view instruction) {
    std::vector<ChatMessage> out;
    // One system message, two per example and the final request: 2 + 2 * 4 = 10.
    out.reserve(2 + 2 * kExamples.size());
    out.push_back({"system", std::string(kSystemText)});
    for (const auto& ex : kExamples) {
        out.push_back({"user", edit_request_text(ex.selected, ex.instruction)});
        // Alternating roles make the examples read as earlier turns of the same conversation.
        out.push_back({"assistant", std::string(ex.answer)});
    }
    out.push_back({"user", edit_request_text(selected, instruction)});
    return out;
}

runtime::Task<Result<std::string>> llm_edit(config::LlmConfig config, std::string selected, std::string instruction,
                                            EnvLookup env) {
    // Must come before the call below, which moves config and env away.
    auto key = llm_api_key(config, env);
    if (!key) co_return std::unexpected(std::move(key.error()));
    log::info(kEditPromptLog, "llm: sending to LLM (model={})", config.model);
    // The user's own words are logged at debug level only; the info line names just the model.
    log::debug(kEditPromptLog, "instruction: {}", instruction);
    log::debug(kEditPromptLog, "selected text: {}", selected);

    auto messages = edit_prompt_messages(selected, instruction);
    auto request = chat_completion(std::move(config), std::move(*key), std::move(messages), std::move(env));
    Result<ChatReply> reply = co_await std::move(request);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    co_return std::move(reply->text);
}

}  // namespace parlox::llm
