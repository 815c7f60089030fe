// Tells a recogniser's echo of its prompt (what some answer silence or noise
// with) from real speech, so that the echo is dropped instead of typed.
#pragma once

#include <string>
#include <string_view>

namespace promptecho {

// Lower-case letters and digits (of every script) in words separated by
// single spaces, with no space at either end: "Kubernetes, PostgreSQL &
// Grafana." becomes "kubernetes postgresql grafana". Stray bytes separate
// words like punctuation.
std::string normalised_text(std::string_view text);

// True when the normalised transcript (8 characters or more) lies inside the
// normalised prompt, or when it has 6 words or more of which a run of at
// least 6, covering 70 % of it, appears in the prompt in the same order.
// Pure; never fails.
bool is_prompt_echo(std::string_view transcript, std::string_view prompt);

}  // namespace promptecho
