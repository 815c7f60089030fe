// The review before the wizard writes: what would go wrong, and what happens
// to the config.toml there.
#include "cli/tui/screens/setup/wizard.hpp"
#include "config/setup/model.hpp"
#include "config/validate.hpp"
#include "config/write.hpp"
#include "util/utf8.hpp"

namespace parlox::cli::tui {

using namespace setup_wizard;

// Gathers the notices for the review step and writes nothing itself. It looks first for a whisper
// model that is not on disk, then validates the config as the write would leave it, and last says
// what becomes of the file already there. Problems come back as notices in the list, so one failed
// check does not stop the next.
std::vector<Notice> setup_review(const SetupScreen& w) {
    std::vector<Notice> notes;
    if (is_local_whisper(backend(w))) {
        const auto models = config::setup::speech_model_catalogue();
        // The index is held to the last entry: with five models, 7 becomes 4. The catalogue must
        // not be empty, as size() - 1 would wrap round.
        const std::string_view name = models[std::min(w.model, models.size() - 1)].name;
        if (!model_on_disk(w, name)) {
            notes.push_back(warning_notice(config::setup::model_file_name(name) +
                                           " is not downloaded, and the daemon cannot start without it: backspace "
                                           "back to the model step, where enter downloads it"));
        }
    }
    // What the write leaves is what must work: a key the answers do not
    // touch keeps the file's value.
    const std::optional<ConfigDocument> written = setup_written_document(w);
    // If the written document cannot be built, the answers alone are validated, so the review
    // still has something to report.
    const config::Config& after = written ? written->config() : w.editor.document.config();
    auto checked = config::validate_config(after, true, snapshot_lookup(w.environment));
    if (checked) {
        for (std::string warning : *checked) {
            for (char& c : warning) {
                // Line breaks become spaces so that a warning stays on one line. The loop variable
                // is a copy, so the result of the check is left as it was.
                if (c == '\n') c = ' ';
            }
            notes.push_back(warning_notice(std::move(warning)));
        }
    } else {
        const std::string text = checked.error().full_text();
        // Keeps the first line of the error. Without a line break find gives npos, and substr then
        // returns the whole text.
        notes.push_back(error_notice("not written yet: " + text.substr(0, text.find('\n'))));
    }
    const std::string backup = home_shortened(w, config::config_backup_path(w.config_path));
    // Tested before existing, because a file that does not load is replaced as a whole and the
    // promise to keep its other contents would not hold.
    if (w.load_error) {
        notes.push_back(warning_notice("the file there does not load: it is kept as " + backup +
                                       " and written anew from these answers"));
    } else if (w.existing) {
        notes.push_back(info_notice("the file is kept as " + backup +
                                    " first; only the keys above change, and the rest of it, comments too, stays as "
                                    "it is"));
    }
    return notes;
}

}  // namespace parlox::cli::tui
