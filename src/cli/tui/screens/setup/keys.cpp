// What every key does in the wizard, first match wins: its own model
// picker, an edit open in the editor, a running download, then the step.
#include "cli/tui/screens/setup/wizard.hpp"
#include "config/setup/model.hpp"

namespace parlox::cli::tui::setup_wizard {

namespace {

namespace model = config::setup;

SetupOutcome notice_outcome(Notice notice) {
    SetupOutcome out;
    out.notice = std::move(notice);
    return out;
}

SetupOutcome model_picker_key(SetupScreen& w, Key key) {
    const PickerOutcome picked = picker_key(*w.picker, key);
    switch (picked.kind) {
    case PickerOutcomeKind::Item:
    case PickerOutcomeKind::Typed: {
        w.picker.reset();
        // Picked and typed text are handled alike and looked up in the catalogue. Text that
        // matches no model just closes the picker.
        const auto index = model::model_index(picked.text);
        if (!index) return {};
        const std::string_view name = model::speech_model_catalogue()[*index].name;
        // A model already on disk is used at once; for another one a download starts instead, and
        // w.model is not touched here.
        if (model_on_disk(w, name)) {
            w.model = *index;
            set_model_path_answer(w);
            // The verdict belonged to the former model, so it goes, and with it the sign of a test
            // still running.
            w.key_verdict.reset();
            w.key_test_running = false;
            SetupOutcome out = notice_outcome(success_notice("using " + model::model_file_name(name)));
            out.highlight = "model";
            return out;
        }
        return start_model_download(w, name, false);
    }
    // The picker stays open here, so another item can be chosen.
    case PickerOutcomeKind::Unusable: return notice_outcome(warning_notice(picked.text));
    case PickerOutcomeKind::Cancelled: w.picker.reset(); return {};
    default: return {};
    }
}

SetupOutcome cancel_download(SetupScreen& w) {
    // Moved out first, since the reset destroys the download while its job, name and kept values
    // are still needed. The model and path from before the download are then put back.
    RunningDownload running = std::move(*w.download);
    w.download.reset();
    w.model = running.kept_model;
    set_answer(w, "local-whisper.model_path", running.kept_path);
    SetupOutcome out;
    out.effects.push_back(effect::CancelDownload{running.job});
    out.notice = info_notice("cancelled " + model::model_file_name(running.name) + ": nothing is left behind");
    return out;
}

// There are two rows, so up and down go straight to 0 or 1. Space does the same as enter.
SetupOutcome choice_key(SetupScreen& w, Key key) {
    if (key == key::Up || key == key::First) {
        w.cursor = 0;
    } else if (key == key::Down || key == key::Last) {
        w.cursor = 1;
    } else if (key == key::Space) {
        return setup_enter(w);
    }
    return {};
}

// The review scrolls as the other long views do, within what its last draw
// found to be hidden.
SetupOutcome review_key(SetupScreen& w, Key key) {
    w.review_scroll = scrolled_to(w.review_scroll, w.review_max_scroll, w.review_page, key);
    return {};
}

SetupOutcome checks_key(SetupScreen& w, Key key) {
    const std::vector<CheckRow> rows = setup_system_checks(w);
    const std::size_t n = rows.size();
    std::size_t& cursor = w.checks_cursor;
    if (key == key::Up) {
        if (cursor > 0) --cursor;
    } else if (key == key::Down) {
        // An empty list is handled apart because n - 1 would wrap around to a huge index.
        cursor = n == 0 ? 0 : std::min(cursor + 1, n - 1);
    } else if (key == key::First) {
        cursor = 0;
    } else if (key == key::Last) {
        cursor = n == 0 ? 0 : n - 1;
    } else if (key == key::Space) {
        // The cursor is checked against the list before the row is read, so the order of the two
        // tests matters.
        if (cursor >= n || !rows[cursor].fix) return notice_outcome(info_notice("nothing to do on this row"));
        const CheckFix& fix = *rows[cursor].fix;
        SetupOutcome out;
        // Nothing is carried out here: the outcome hands the caller an effect to run or a dialog
        // to show.
        switch (fix.kind) {
        case CheckFix::Kind::InstallUdevRule: out.effects.push_back(effect::FixUinput{}); break;
        case CheckFix::Kind::RunSetupJob: out.effects.push_back(effect::SetupAction{fix.action}); break;
        case CheckFix::Kind::AppendKeybinding:
            // Asked first: the line goes into the person's own compositor file.
            out.dialog = dialog::AppendToFile{fix.lines.empty() ? std::string() : fix.lines.front(), fix.file.string()};
            break;
        }
        return out;
    }
    return {};
}

}  // namespace

SetupOutcome model_key(SetupScreen& w, Key key) {
    if (key == key::Left || key == key::Right) {
        const std::size_t n = model::kModelCount;
        // Goes round at both ends. Adding n before taking 1 away keeps the unsigned value from
        // dropping below zero: with 5 models, left from 0 gives 4 and right from 4 gives 0.
        w.model = key == key::Left ? (w.model + n - 1) % n : (w.model + 1) % n;
        set_model_path_answer(w);
        w.key_verdict.reset();
        w.key_test_running = false;
        SetupOutcome out;
        out.highlight = "model";
        return out;
    }
    if (key == key::Space) {
        const auto models = model::speech_model_catalogue();
        // The index is used without a clamp, so w.model must be a valid place in the catalogue.
        w.picker = picker_from_options("whisper model", model_picker_rows(w), std::string(models[w.model].name), false);
    }
    return {};
}

}  // namespace parlox::cli::tui::setup_wizard

namespace parlox::cli::tui {

using namespace setup_wizard;

// The order of the tests is what keeps keys apart: a letter typed into a picker or an edit must be
// taken there before it can count as test or skip.
SetupOutcome setup_handle_key(SetupScreen& w, Key key, bool /*mode0*/) {
    if (w.picker) return model_picker_key(w, key);
    if (w.editor.input || w.editor.picker || w.editor.capture) return setup_edit_key(w, key);
    // While a model downloads even enter is held back, so the step cannot change under it.
    if (w.download) {
        if (key == key::Esc) return cancel_download(w);
        return notice_outcome(info_notice("the model is still downloading: esc cancels it"));
    }
    if (key == key::Enter) return setup_enter(w);
    if (key == key::Esc) {
        SetupOutcome out;
        out.close = true;
        return out;
    }
    if (key == key::Test) return test_key(w);
    if (key == key::Skip) return skip_step(w);
    if (key == key::Previous || key == key::Backspace) return go_back(w);
    // Has to come before the tests by step, since an optional step that is still off shows choices
    // and not editor rows.
    if (w.step == st::Start || (is_optional(w.step) && !w.opted_in)) return choice_key(w, key);
    if (w.step == st::Review) return review_key(w, key);
    if (w.step == st::Checks) return checks_key(w, key);
    if (w.step == st::BackendDetails && is_local_whisper(backend(w))) return model_key(w, key);
    return setup_rows_key(w, key);
}

}  // namespace parlox::cli::tui
