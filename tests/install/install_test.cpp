// parlox installed the ways its README gives: cmake --install and make
// install into temporary prefixes, whose programs run outside the build
// folder and whose setup finds the installed parloxd on PATH and the shipped
// udev rule; make uninstall, which takes back exactly what the install
// wrote; and the Debian package, whose contents, dependencies and unpacked
// programs are checked.
#include <elf.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "build_paths.hpp"
#include "install_paths.hpp"
#include "support/checks_machine.hpp"
#include "support/temp_dir.hpp"
#include "support/tmux.hpp"
#include "util/process.hpp"

extern char** environ;

namespace parlox::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kBuild = PARLOX_BUILD_DIR;
const fs::path kSource = PARLOX_SOURCE_DIR;

// Our environment with `changes` (NAME=value) put over it.
std::vector<std::string> environment_with(const std::vector<std::string>& changes) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        const bool replaced = std::any_of(changes.begin(), changes.end(),
                                          [&](const std::string& c) { return c.starts_with(name + "="); });
        if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), changes.begin(), changes.end());
    return env;
}

ProcessResult run(std::vector<std::string> argv, std::optional<std::vector<std::string>> env = std::nullopt,
                  std::optional<fs::path> cwd = std::nullopt, std::chrono::milliseconds limit = 120s) {
    ProcessOptions o;
    o.argv = std::move(argv);
    o.env = std::move(env);
    o.cwd = std::move(cwd);
    o.timeout = limit;
    auto r = run_process(o);
    if (!r) {
        ADD_FAILURE() << "cannot start " << o.argv.front() << ": " << r.error().full_text();
        return {};
    }
    return *r;
}

std::string described(const ProcessResult& r) { return r.describe() + "\n" + r.out + r.err; }

// Every entry below `root`, as relative paths, sorted.
std::set<std::string> listing(const fs::path& root) {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) out.insert(fs::relative(e.path(), root).string());
    return out;
}

// What both install ways must put into a prefix (more may come with them).
const std::vector<std::string> kShipped = {
    "bin/parlox",
    "bin/parloxd",
    "share/parlox/contrib/99-parlox.rules",
    "share/parlox/contrib/gnome-shell-extension/parlox-overlay@parlox/metadata.json",
    "share/parlox/contrib/gnome-shell-extension/parlox-overlay@parlox/extension.js",
    "share/man/man1/parlox.1.gz",
    "share/man/man1/parloxd.1.gz",
    "share/doc/parlox/README.md",
    "share/doc/parlox/copyright",
    "share/doc/parlox/docs/config-reference.md",
    "share/doc/parlox/docs/images/overlays.png",
};

// The name a shipped file has in the Debian package: a document over 4 kB
// gzipped, as Debian's policy has it (but the copyright file and pictures).
std::string packaged_name(const std::string& file) {
    const std::string docs = "share/doc/parlox/";
    if (!file.starts_with(docs) || file.ends_with("/copyright") || file.ends_with(".png")) return file;
    const std::string inside = file.substr(docs.size());
    return fs::file_size(kSource / inside) > 4096 ? file + ".gz" : file;
}

// The installed programs run with nothing of the build folder or of our
// environment: a plain PATH and a home of their own.
void expect_programs_run(const fs::path& bin, const fs::path& home) {
    const std::vector<std::string> plain = {"PATH=/usr/bin:/bin", "HOME=" + home.string()};
    for (const std::string name : {"parlox", "parloxd"}) {
        SCOPED_TRACE(name);
        const ProcessResult built = run({name == "parlox" ? PARLOX_PATH : PARLOXD_PATH, "--version"});
        const ProcessResult installed = run({(bin / name).string(), "--version"}, plain);
        ASSERT_TRUE(installed.success()) << described(installed);
        EXPECT_NE(installed.out.find(PARLOX_INSTALL_VERSION), std::string::npos) << installed.out;
        EXPECT_EQ(installed.out, built.out);
        EXPECT_EQ(installed.err, "");
    }
}

::testing::AssertionResult holds_what_is_shipped(const fs::path& prefix, bool packaged = false) {
    for (const std::string& file : kShipped) {
        const std::string name = packaged ? packaged_name(file) : file;
        if (!fs::is_regular_file(prefix / name)) return ::testing::AssertionFailure() << "no " << name;
    }
    for (const char* program : {"bin/parlox", "bin/parloxd"}) {
        if ((fs::status(prefix / program).permissions() & fs::perms::owner_exec) == fs::perms::none) {
            return ::testing::AssertionFailure() << program << " cannot be run";
        }
    }
    if (read_file(prefix / "share/parlox/contrib/99-parlox.rules") != read_file(kSource / "contrib/99-parlox.rules")) {
        return ::testing::AssertionFailure() << "the installed rule is not contrib/99-parlox.rules";
    }
    return ::testing::AssertionSuccess();
}

// Each case keeps its install record in its own folder: the build folder's
// is a real install's, which a test run must not replace.
std::vector<std::string> record_env(const TempDir& dir, std::vector<std::string> more = {}) {
    more.push_back("PARLOX_INSTALL_RECORD=" + (dir / "install-record.txt").string());
    return environment_with(more);
}

ProcessResult cmake_install(const TempDir& dir, const fs::path& prefix) {
    return run({"cmake", "--install", kBuild.string(), "--prefix", prefix.string()}, record_env(dir));
}

ProcessResult make_uninstall(const TempDir& dir) {
    return run({"make", "-C", kSource.string(), "--no-print-directory", "uninstall", "BUILD=" + kBuild.string()},
               record_env(dir));
}

// The build folder's own record as it is now (none: empty).
std::string build_record() {
    const fs::path record = kBuild / "parlox-install-record.txt";
    return fs::exists(record) ? read_file(record) : std::string();
}

TEST(Install, CmakeInstallRunsFromThePrefixAndUninstallEmptiesIt) {
    TempDir dir;
    const fs::path prefix = dir / "prefix";
    fs::create_directories(prefix);
    const std::string real_record = build_record();
    const ProcessResult installed = cmake_install(dir, prefix);
    ASSERT_TRUE(installed.success()) << described(installed);
    ASSERT_TRUE(holds_what_is_shipped(prefix)) << described(installed);
    expect_programs_run(prefix / "bin", dir.path());

    const ProcessResult removed = make_uninstall(dir);
    ASSERT_TRUE(removed.success()) << described(removed);
    EXPECT_EQ(listing(prefix), std::set<std::string>{});
    EXPECT_TRUE(fs::is_directory(prefix)) << "the prefix was there before the install";
    EXPECT_FALSE(fs::exists(dir / "install-record.txt"));
    EXPECT_EQ(build_record(), real_record);
    const ProcessResult again = make_uninstall(dir);
    EXPECT_FALSE(again.success()) << "nothing left to uninstall";
    EXPECT_NE(again.err.find("nothing to uninstall"), std::string::npos) << described(again);
}

// PREFIX=~/.local as the README writes it: no shell expands the ~ here, so
// make does. What was in the prefix before stays, and so do the folders that
// held it.
TEST(Install, MakeInstallIntoAHomePrefixTakesBackOnlyItsOwnFiles) {
    TempDir dir;
    const fs::path home = dir / "home";
    const fs::path prefix = home / ".local";
    fs::create_directories(prefix / "bin");
    fs::create_directories(prefix / "share/doc/other");
    write_file(prefix / "bin/other-tool", "#!/bin/sh\n");
    write_file(prefix / "share/doc/other/README", "not parlox's\n");
    const std::set<std::string> before = listing(prefix);

    const ProcessResult installed =
        run({"make", "-C", kSource.string(), "--no-print-directory", "install", "PREFIX=~/.local",
             "BUILD=" + kBuild.string()},
            record_env(dir, {"HOME=" + home.string()}));
    ASSERT_TRUE(installed.success()) << described(installed);
    ASSERT_TRUE(holds_what_is_shipped(prefix)) << described(installed);
    EXPECT_FALSE(fs::exists(kSource / "~")) << "the ~ was taken as a folder's name";
    expect_programs_run(prefix / "bin", home);

    const ProcessResult removed = make_uninstall(dir);
    ASSERT_TRUE(removed.success()) << described(removed);
    EXPECT_EQ(listing(prefix), before);
}

TEST(Install, MakeInstallRefusesABuildFolderWithNothingBuilt) {
    TempDir dir;
    const ProcessResult r = run({"make", "-C", kSource.string(), "--no-print-directory", "install",
                                 "PREFIX=" + (dir / "prefix").string(), "BUILD=" + (dir / "empty").string()});
    EXPECT_FALSE(r.success());
    EXPECT_NE(r.err.find("run make build first"), std::string::npos) << described(r);
    EXPECT_FALSE(fs::exists(dir / "prefix"));
}

// The installed `parlox setup`, its checks only, on a machine where
// /dev/uinput cannot be written and no service is installed. A contrib/
// folder above the prefix (as a clone would have) must not stand in for the
// files the install shipped.
TEST(Install, TheInstalledSetupFindsTheInstalledDaemonAndTheShippedRule) {
    if (!can_make_checks_machine()) GTEST_SKIP() << "unshare --mount with a tmpfs on /run is refused here";
    TempDir dir;
    const fs::path prefix = dir / "prefix";
    const ProcessResult installed = cmake_install(dir, prefix);
    ASSERT_TRUE(installed.success()) << described(installed);
    fs::create_directories(dir / "contrib");
    write_file(dir / "contrib/99-parlox.rules", "# a clone's copy, not the installed one\n");

    const fs::path fakes = checks_machine_programs(dir / "fakes", false);
    const fs::path script = dir / "machine.sh";
    write_file(script, checks_machine_script({fakes, prefix / "bin"}));
    const fs::path home = dir / "home";
    fs::create_directories(home / ".config/parlox");
    fs::create_directories(home / "run");
    write_file(home / ".config/parlox/config.toml", "[general]\nlanguage = \"en\"\n");
    const passwd* me = ::getpwuid(::getuid());
    ASSERT_NE(me, nullptr);

    TmuxServer::Options o;
    o.width = 110;
    o.height = 34;
    o.env = private_home_env(home);
    o.env.push_back("USER=" + std::string(me->pw_name));
    o.command = "cd '" + dir.path().string() + "'; unshare --mount sh '" + script.string() + "' parlox setup" +
                "; echo status=$?; echo RUN-DONE; exec sleep 3600";
    TmuxServer tmux(o);
    ASSERT_EQ(tmux.error(), "");
    ASSERT_TRUE(tmux.wait_for_text("A config is there")) << tmux.last_capture();
    tmux.send_keys({"Down", "Enter"});  // System checks only
    ASSERT_TRUE(tmux.wait_for_text("permission denied: space installs the udev rule")) << tmux.last_capture();
    ASSERT_TRUE(tmux.wait_for_text("not installed: space installs the systemd service")) << tmux.last_capture();

    // The uinput fix: sudo copies the installed rule.
    tmux.send_keys({"Space"});
    ASSERT_TRUE(tmux.wait_for_text("the rule is in: log out and back in", 30s)) << tmux.last_capture();
    const std::string sudo = read_file(fakes / "sudo.log");
    EXPECT_NE(sudo.find("sudo cp " + (prefix / "share/parlox/contrib/99-parlox.rules").string() +
                        " /etc/udev/rules.d/\n"),
              std::string::npos)
        << sudo;
    EXPECT_NE(sudo.find("sudo usermod -aG input " + std::string(me->pw_name) + "\n"), std::string::npos) << sudo;

    // The service: its unit starts the parloxd that PATH found in the prefix.
    tmux.send_keys({"Down", "Space"});
    const fs::path daemon = prefix / "bin/parloxd";
    ASSERT_TRUE(tmux.wait_for_text("running " + daemon.string())) << tmux.last_capture();
    const std::string unit = read_file(home / ".config/systemd/user/parlox.service");
    EXPECT_NE(unit.find("\nExecStart=\"" + daemon.string() + "\"\n"), std::string::npos) << unit;

    tmux.send_keys({"Enter"});
    EXPECT_TRUE(tmux.wait_for_text("RUN-DONE")) << tmux.last_capture();
    EXPECT_TRUE(tmux.wait_for_text("status=0")) << tmux.last_capture();
}

// ---- The Debian package ----

std::vector<std::string> split_list(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string item; std::getline(in, item, ',');) {
        item = std::regex_replace(item, std::regex(R"(^\s+|\s*(\(.*\))?\s*$)"), "");
        if (!item.empty()) out.push_back(item);
    }
    return out;
}

// Where the lean link's binder keeps the sonames it opens on first use
// (src/link/lazy_stubs.py), NUL-separated.
constexpr const char* kLazySonamesSection = ".parlox_lazy_sonames";

// The sonames a program names: those the dynamic loader loads at start (its
// DT_NEEDED entries) and those the binder opens on first use. Only the
// headers and those sections are read, not the whole file. A program that
// cannot be read as 64-bit ELF is a failure, not an empty set.
std::set<std::string> named_libraries(const fs::path& program) {
    std::set<std::string> names;
    std::ifstream in(program, std::ios::binary);
    const std::uint64_t size = fs::file_size(program);
    auto read_at = [&](std::uint64_t offset, std::uint64_t length) {
        std::string out;
        if (offset > size || length > size - offset) {
            ADD_FAILURE() << program << ": a header points past the end of the file";
            return out;
        }
        out.resize(length);
        in.seekg(static_cast<std::streamoff>(offset));
        in.read(out.data(), static_cast<std::streamsize>(length));
        if (!in) ADD_FAILURE() << program << ": cannot read " << length << " bytes at " << offset;
        return out;
    };
    Elf64_Ehdr header{};
    const std::string head = read_at(0, sizeof header);
    if (head.size() != sizeof header || head.compare(0, SELFMAG, ELFMAG) != 0 || head[EI_CLASS] != ELFCLASS64) {
        ADD_FAILURE() << program << " is no 64-bit ELF file";
        return names;
    }
    std::memcpy(&header, head.data(), sizeof header);
    if (header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shstrndx >= header.e_shnum) {
        ADD_FAILURE() << program << " has no section table to read";
        return names;
    }
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    const std::string table = read_at(header.e_shoff, sections.size() * sizeof(Elf64_Shdr));
    if (table.size() != sections.size() * sizeof(Elf64_Shdr)) return names;
    std::memcpy(sections.data(), table.data(), table.size());
    auto contents = [&](const Elf64_Shdr& s) { return read_at(s.sh_offset, s.sh_size); };
    // A string of `strings` from `offset` to its NUL.
    auto string_at = [](const std::string& strings, std::uint64_t offset) {
        if (offset >= strings.size()) return std::string();
        return std::string(strings.c_str() + offset);
    };
    const std::string section_names = contents(sections[header.e_shstrndx]);
    bool has_dynamic = false;
    for (const Elf64_Shdr& s : sections) {
        if (s.sh_type == SHT_DYNAMIC && s.sh_link < sections.size()) {
            has_dynamic = true;
            const std::string strings = contents(sections[s.sh_link]);
            const std::string entries = contents(s);
            for (std::size_t at = 0; at + sizeof(Elf64_Dyn) <= entries.size(); at += sizeof(Elf64_Dyn)) {
                Elf64_Dyn entry;
                std::memcpy(&entry, entries.data() + at, sizeof entry);
                if (entry.d_tag == DT_NULL) break;
                if (entry.d_tag == DT_NEEDED) names.insert(string_at(strings, entry.d_un.d_val));
            }
        } else if (string_at(section_names, s.sh_name) == kLazySonamesSection && s.sh_type == SHT_PROGBITS) {
            const std::string lazy = contents(s);
            for (std::size_t at = 0; at < lazy.size(); at += std::strlen(lazy.c_str() + at) + 1) {
                if (lazy[at] != '\0') names.insert(lazy.c_str() + at);
            }
        }
    }
    if (!has_dynamic) ADD_FAILURE() << program << " has no dynamic section: it needs no library at all?";
    return names;
}

// The Debian package of each library this machine loads for `sonames`,
// asked of dpkg at once (one dpkg -S per file takes seconds on a busy machine).
std::map<std::string, std::string> packages_of(const std::set<std::string>& sonames) {
    std::map<std::string, std::vector<std::string>> files;  // soname -> paths dpkg may know it by
    // Debian keeps ldconfig in /usr/sbin, which is not on an ordinary user's PATH.
    std::string ldconfig = "ldconfig";
    for (const char* at : {"/usr/sbin/ldconfig", "/sbin/ldconfig"}) {
        if (::access(at, X_OK) == 0) {
            ldconfig = at;
            break;
        }
    }
    std::istringstream cache(run({ldconfig, "-p"}).out);
    for (std::string line; std::getline(cache, line);) {
        const auto name_end = line.find(' ');
        const auto arrow = line.find(" => ");
        if (line.empty() || line[0] != '\t' || arrow == std::string::npos) continue;
        const std::string soname = line.substr(1, name_end - 1);
        if (!sonames.contains(soname) || files.contains(soname)) continue;
        if (line.find("x86-64") == std::string::npos) continue;
        // A file is known by the path its package gave it, which may be
        // either side of the /lib -> /usr/lib link.
        const std::string listed = line.substr(arrow + 4);
        const std::string real = fs::canonical(listed).string();
        auto& paths = files[soname];
        for (const std::string& p : {listed, real}) {
            paths.push_back(p);
            paths.push_back(p.starts_with("/usr/") ? p.substr(4) : "/usr" + p);
        }
    }
    std::vector<std::string> argv = {"dpkg", "-S"};
    for (const auto& [soname, paths] : files) argv.insert(argv.end(), paths.begin(), paths.end());
    std::map<std::string, std::string> owner_of_file;  // "pkg:arch: /path" lines
    std::istringstream found(run(argv).out);
    for (std::string line; std::getline(found, line);) {
        const auto colon = line.find(": ");
        if (colon == std::string::npos) continue;
        const std::string package = line.substr(0, line.find_first_of(":,"));
        owner_of_file[line.substr(colon + 2)] = package;
    }
    std::map<std::string, std::string> out;
    for (const auto& [soname, paths] : files) {
        for (const std::string& p : paths) {
            if (auto it = owner_of_file.find(p); it != owner_of_file.end()) {
                out[soname] = it->second;
                break;
            }
        }
    }
    return out;
}

TEST(Package, TheDebianPackageHoldsTheProgramsRuleAndDocsAndItsProgramsRun) {
    for (const char* tool : {"cpack", "dpkg-deb", "dpkg", "lintian"}) {
        if (!run({"sh", "-c", std::string("command -v ") + tool}).success()) GTEST_SKIP() << "no " << tool;
    }
    TempDir dir;
    const std::string real_record = build_record();
    const auto started = std::chrono::steady_clock::now();
    const ProcessResult packed = run({"cpack", "-G", "DEB", "-B", dir.path().string()}, std::nullopt, kBuild, 540s);
    ASSERT_TRUE(packed.success()) << described(packed);
    std::cout << "cpack -G DEB took "
              << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()
              << " ms\n";
    const std::string arch = run({"dpkg", "--print-architecture"}).out;
    const fs::path deb = dir / ("parlox_" + std::string(PARLOX_INSTALL_VERSION) + "_" + arch.substr(0, arch.find('\n')) + ".deb");
    ASSERT_TRUE(fs::is_regular_file(deb)) << described(packed);
    // Debian's own check of a package, beside the checks below (it takes
    // longest). Its spelling check of the programs' strings (a third of its
    // time, twice that on a sanitized build) can only tell, never fail.
    std::future<ProcessResult> lintian = std::async(std::launch::async, [&] {
        return run({"lintian", "--fail-on", "error", "--no-tag-display-limit", "--dont-check-part", "binaries/spelling",
                    deb.string()},
                   environment_with({"LC_ALL=C.UTF-8"}), std::nullopt, 300s);
    });
    EXPECT_EQ(build_record(), real_record) << "a cpack run is no install for make uninstall to undo";

    const ProcessResult contents = run({"dpkg-deb", "--contents", deb.string()});
    ASSERT_TRUE(contents.success()) << described(contents);
    for (const std::string& file : kShipped) {
        EXPECT_NE(contents.out.find(" ./usr/" + packaged_name(file) + "\n"), std::string::npos)
            << file << "\n" << contents.out;
    }

    const fs::path root = dir / "root";
    const ProcessResult unpacked = run({"dpkg-deb", "-x", deb.string(), root.string()});
    ASSERT_TRUE(unpacked.success()) << described(unpacked);
    ASSERT_TRUE(holds_what_is_shipped(root / "usr", true));
    expect_programs_run(root / "usr/bin", dir.path());

    // The documentation as Debian has it: the copyright file as it is, the
    // changelog and every text over 4 kB gzipped without name or time (and
    // whole), the rest as it is.
    const fs::path docs = root / "usr/share/doc/parlox";
    EXPECT_EQ(read_file(docs / "copyright"), read_file(kSource / "packaging/debian/copyright"));
    const std::string changelog = run({"gzip", "-dc", (docs / "changelog.gz").string()}).out;
    EXPECT_EQ(changelog, read_file(kSource / "packaging/debian/changelog"));
    EXPECT_TRUE(changelog.starts_with("parlox (" + std::string(PARLOX_INSTALL_VERSION) + ") "))
        << "the changelog's last entry is this version's:\n" << changelog;
    std::size_t gzipped = 0;
    for (const auto& e : fs::recursive_directory_iterator(docs)) {
        if (!e.is_regular_file()) continue;
        const std::string name = e.path().filename().string();
        SCOPED_TRACE(fs::relative(e.path(), docs).string());
        if (name.ends_with(".gz")) {
            const std::string bytes = read_file(e.path());
            ASSERT_GE(bytes.size(), 10u);
            EXPECT_EQ(bytes.substr(4, 4), std::string(4, '\0')) << "a time in the gzip header";
            EXPECT_EQ(static_cast<unsigned char>(bytes[3]) & 0x08, 0) << "a file name in the gzip header";
            const fs::path source = kSource / fs::relative(e.path(), docs).replace_extension("");
            if (name != "changelog.gz") {
                EXPECT_EQ(run({"gzip", "-dc", e.path().string()}).out, read_file(source));
            }
            ++gzipped;
        } else if (name != "copyright" && e.path().extension() != ".png") {
            EXPECT_LE(e.file_size(), 4096u) << "a text over 4 kB left uncompressed";
        }
    }
    EXPECT_GT(gzipped, 2u);

    // Every library the programs name comes with a package the .deb depends on.
    const ProcessResult fields = run({"dpkg-deb", "-f", deb.string(), "Depends"});
    ASSERT_TRUE(fields.success()) << described(fields);
    const std::vector<std::string> listed = split_list(fields.out);
    const std::set<std::string> depends(listed.begin(), listed.end());
    std::map<std::string, std::set<std::string>> named;  // program -> sonames
    std::set<std::string> all;
    for (const char* program : {"usr/bin/parlox", "usr/bin/parloxd"}) {
        named[program] = named_libraries(root / program);
        EXPECT_TRUE(named[program].contains("libc.so.6")) << program;
        EXPECT_TRUE(named[program].contains("libcurl.so.4")) << program << " loads it on first use";
        all.insert(named[program].begin(), named[program].end());
    }
    const std::map<std::string, std::string> packages = packages_of(all);
    for (const char* soname : {"libc.so.6", "libcurl.so.4", "libpulse.so.0"}) {
        EXPECT_TRUE(packages.contains(soname)) << soname << ": dpkg names no package for it";
    }
    std::set<std::string> needed;
    for (const auto& [program, sonames] : named) {
        for (const std::string& soname : sonames) {
            const auto package = packages.find(soname);
            if (package == packages.end()) continue;  // not a library here: bytes that look like a name
            needed.insert(package->second);
            EXPECT_TRUE(depends.contains(package->second))
                << program << " names " << soname << ", but its package " << package->second
                << " is not among Depends: " << fields.out;
        }
    }
    // Nor more: a dependency no program needs is one to drop.
    for (const std::string& package : depends) {
        EXPECT_TRUE(needed.contains(package)) << package << " is in Depends, but neither program loads a library of it";
    }

    // The README's `sudo apt install ./build/parlox_*_amd64.deb`, simulated:
    // apt takes the file and finds every dependency.
    if (run({"sh", "-c", "command -v apt-get"}).success()) {
        const ProcessResult apt = run({"apt-get", "install", "--simulate", "--no-install-recommends", deb.string()},
                                      environment_with({"LC_ALL=C"}));
        EXPECT_TRUE(apt.success()) << described(apt);
        EXPECT_NE(apt.out.find("Inst parlox (" + std::string(PARLOX_INSTALL_VERSION)), std::string::npos)
            << described(apt);
    }

    // lintian finds no error.
    const ProcessResult linted = lintian.get();
    EXPECT_TRUE(linted.success()) << described(linted);
    EXPECT_EQ(linted.out.find("E: "), std::string::npos) << linted.out;
    std::cout << "lintian:\n" << linted.out;
}

}  // namespace
}  // namespace parlox::testing
