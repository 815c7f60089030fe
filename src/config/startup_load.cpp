/*
 * Builds the start-up configuration in one pass and collects what went wrong instead of failing. A
 * Loader first reads the remembered profile name, then loads config.toml with or without that
 * profile, and last merges the vocabulary file into the result. Its steps share out_, which
 * gathers the configuration, the log lines and the kept warnings, and profile_, which decides the
 * path load_config takes.
 */
#include "config/startup_load.hpp"

#include <sys/stat.h>

#include <fmt/format.h>
#include <tomldoc/parse.hpp>

#include "config/decode.hpp"
#include "config/profile_names.hpp"
#include "config/round_trip.hpp"
#include "config/vocabulary.hpp"

namespace parlox::config {
namespace {

constexpr std::string_view kStartupLoadLog = "parlox::config";

// Good for one run() only, which moves the result out. It keeps references to its arguments, so
// they must outlive it.
class Loader {
public:
    Loader(const ProfilePaths& paths, const std::filesystem::path& vocabulary, const ActiveProfileLoader& load_profile)
        : paths_(paths), vocabulary_(vocabulary), load_profile_(load_profile) {}

    // The order is fixed: load_config looks at profile_, and it replaces out_.config as a whole,
    // so a vocabulary merged earlier would be lost.
    StartupConfig run() {
        if (load_profile_) read_active();
        load_config();
        merge_vocabulary_file();
        return std::move(out_);
    }

private:
    void say(log::Level level, std::string text) {
        log::write(level, kStartupLoadLog, text);
        out_.log.push_back(StartupLogLine{level, std::move(text)});
    }
    // For problems the user is to see; say() alone leaves a line in the log but out of the
    // start-up notice.
    void warn_kept(std::string text) {
        say(log::Level::Warn, text);
        out_.warnings.push_back(std::move(text));
    }

    void read_active() {
        auto active = read_active_profile(paths_.state);
        if (active) {
            profile_ = std::move(*active);
        } else {
            // profile_ stays empty, so load_config goes on as if no profile had been remembered.
            warn_kept("the active profile did not load, using base: " + active.error());
        }
    }

    // config.toml unreadable or not decodable: the defaults as a whole, and a
    // remembered profile is not applied.
    void fall_back(std::string message) {
        say(log::Level::Error, message);
        // Goes in front because read_active may already have added a warning, and the config.toml
        // failure has to come first. The log keeps the order of events.
        out_.warnings.insert(out_.warnings.begin(), std::move(message));
        out_.config = Config{};
        if (profile_) out_.profile_error = profile_load_warning(*profile_, "config.toml did not load");
    }

    void load_config() {
        const std::string path = paths_.config.string();
        std::string text;
        struct stat st {};
        if (::stat(paths_.config.c_str(), &st) != 0) {
            say(log::Level::Info, fmt::format("no config file found at {}; using defaults", path));
            // With a remembered profile a missing file is no reason to stop: the empty text is
            // decoded below into a base for the profile.
            if (!profile_) {
                out_.config = Config{};
                return;
            }
        } else {
            auto read = read_text_file(paths_.config);
            if (!read) {
                fall_back(fmt::format("Failed to read config at {}: {} \u2014 using defaults", path, read.error()));
                return;
            }
            // Gone between the look-up and the read: as good as empty.
            text = read->value_or(std::string());
        }

        // Ignored values are only collected here and reported later, so that the unknown-key
        // warnings come before them.
        auto decoded = decode_config_text(text, &ignored_);
        if (!decoded) {
            fall_back(fmt::format("Failed to parse config at {}: {} \u2014 using defaults", path,
                                  describe_decode_error(decoded.error(), text)));
            return;
        }

        if (!profile_) {
            say(log::Level::Info, fmt::format("loaded config from {}", path));
            if (auto warning = warn_unknown_config_keys(path, unknown_config_keys(text))) warn_kept(*warning);
            warn_ignored_values();
            out_.config = std::move(*decoded);
            return;
        }
        apply_profile(*profile_, std::move(*decoded));
    }

    // Reached only with a profile name, which read_active sets only when there is a loader, so
    // load_profile_ can be called without a test. The decoded base serves only when the loader
    // returns an error.
    void apply_profile(const std::string& name, Config base) {
        const std::string path = paths_.config.string();
        auto load = load_profile_(paths_, name);
        if (!load) {
            warn_ignored_values();
            std::string message = profile_load_warning(name, load.error());
            warn_kept(message);
            out_.config = std::move(base);
            out_.profile_error = std::move(message);
            return;
        }
        if (auto warning = warn_unknown_config_keys(path, load->base_unknown)) warn_kept(*warning);
        warn_ignored_values();
        for (const std::string& warning : load->warnings) say(log::Level::Warn, warning);
        out_.warnings.insert(out_.warnings.end(), load->warnings.begin(), load->warnings.end());
        // Taken even when profile_error is set; the loader then supplies the base configuration,
        // and active_profile stays unset.
        out_.config = std::move(load->config);
        if (!load->profile_error) {
            say(log::Level::Info,
                fmt::format("loaded config from {} with profile {} ({})", path, name, profile_file_label(name)));
            out_.active_profile = name;
        } else {
            std::string message = profile_load_warning(name, *load->profile_error);
            warn_kept(message);
            out_.profile_error = std::move(message);
        }
    }

    // config.toml's arrays with values beyond their record's keys, once each.
    void warn_ignored_values() {
        for (const IgnoredValues& values : ignored_) warn_kept(ignored_values_warning("config.toml", values));
    }

    void merge_vocabulary_file() {
        const std::string path = vocabulary_.string();
        VocabularyRead read = read_vocabulary_file(vocabulary_);
        if (const Error* error = std::get_if<Error>(&read)) {
            // Logged but not kept, so an unreadable vocabulary file does not show up in the
            // start-up notice.
            say(log::Level::Warn,
                fmt::format("failed to read vocabulary file at {}: {} \u2014 ignoring it", path, error->full_text()));
            return;
        }
        const auto* terms = std::get_if<std::vector<std::string>>(&read);
        // Without terms the configured vocabulary stays untouched and nothing is logged.
        if (!terms || terms->empty()) return;
        std::vector<std::string>& vocabulary = out_.config.general.vocabulary;
        // Also runs after fall_back, in which case the terms join the default vocabulary.
        vocabulary = merge_vocabulary(vocabulary, *terms);
        say(log::Level::Info, fmt::format("vocabulary: {} term(s) from {}, {} effective after merging with config.toml",
                                          terms->size(), path, vocabulary.size()));
    }

    const ProfilePaths& paths_;
    const std::filesystem::path& vocabulary_;
    const ActiveProfileLoader& load_profile_;
    std::optional<std::string> profile_;
    std::vector<IgnoredValues> ignored_;
    StartupConfig out_;
};

}  // namespace

std::optional<std::string> StartupConfig::startup_notice() const {
    if (warnings.empty()) return std::nullopt;
    std::string out;
    for (const std::string& warning : warnings) {
        if (!out.empty()) out += '\n';
        out += warning;
    }
    return out;
}

StartupConfig load_startup_config(const ProfilePaths& paths, const std::filesystem::path& vocabulary,
                                  const ActiveProfileLoader& load_profile) {
    return Loader(paths, vocabulary, load_profile).run();
}

StartupConfig load_startup_config(const EnvLookup& env, const ActiveProfileLoader& load_profile) {
    // Both path temporaries live until this full expression ends, which covers the references that
    // the Loader holds.
    return load_startup_config(profile_paths(env), vocabulary_path(env), load_profile);
}

}  // namespace parlox::config
