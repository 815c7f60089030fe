/*
 * Gives tests a host whose environment, programs and sleeps are held in memory. A test fills in
 * the fields, calls host() and passes the result to the code under test. The callbacks share the
 * program table and the sleep handler with the test, so both can be changed afterwards, while the
 * environment is copied at the call.
 */
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "xkbtype/host.hpp"

namespace xkbtype::testing {

// Programs answered from a table; every run is recorded. A program without an
// entry cannot be started.
struct FakePrograms {
    using Answer = std::function<Result<ProgramResult>(const ProgramRun&)>;
    // Keyed by argv[0], exactly as the caller wrote it.
    std::map<std::string, Answer> answers;
    std::vector<ProgramRun> runs;

    static Answer prints(std::string out, int code = 0, std::string err = {}) {
        return [=](const ProgramRun&) -> Result<ProgramResult> {
            ProgramResult r;
            r.exit_code = code;
            r.out = out;
            r.err = err;
            return r;
        };
    }

    std::vector<std::string> programs_run() const {
        std::vector<std::string> names;
        for (const auto& r : runs) names.push_back(r.argv.at(0));
        return names;
    }
};

// A host over a fixed environment and the fake programs; sleeps are recorded
// into `slept` instead of taken.
struct FakeHost {
    std::map<std::string, std::string> env;
    std::shared_ptr<FakePrograms> programs = std::make_shared<FakePrograms>();
    std::shared_ptr<std::function<void(std::chrono::nanoseconds)>> on_sleep =
        std::make_shared<std::function<void(std::chrono::nanoseconds)>>();

    Host host() const {
        Host h;
        // Later changes to env do not reach a Host already handed out.
        auto vars = env;
        h.env = [vars](const std::string& name) -> std::optional<std::string> {
            auto it = vars.find(name);
            if (it == vars.end()) return std::nullopt;
            return it->second;
        };
        auto p = programs;
        h.run = [p](const ProgramRun& run) -> Result<ProgramResult> {
            // Recorded before the lookup, so runs also lists programs that could not be started.
            p->runs.push_back(run);
            auto it = p->answers.find(run.argv.at(0));
            if (it == p->answers.end()) return fail("cannot start " + run.argv.at(0));
            return it->second(run);
        };
        auto s = on_sleep;
        h.sleep = [s](std::chrono::nanoseconds d) {
            // Without a handler a sleep returns at once.
            if (*s) (*s)(d);
        };
        return h;
    }
};

}  // namespace xkbtype::testing
